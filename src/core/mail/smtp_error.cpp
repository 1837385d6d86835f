#include "core/mail/smtp_error.h"

#include <utility>

namespace quillpost {

SmtpError::SmtpError(const QString& message, bool temporary, bool rate_limited, bool sign_in_required,
                     QString no_reply_reason, bool mailbox_unknown)
    : Error(message), is_temporary(temporary), is_rate_limited(rate_limited), needs_sign_in(sign_in_required),
      unreachable(std::move(no_reply_reason)), no_mailbox(mailbox_unknown)
{
}

bool SmtpError::temporary() const
{
    return is_temporary;
}

bool SmtpError::rate_limited() const
{
    return is_rate_limited;
}

bool SmtpError::sign_in_required() const
{
    return needs_sign_in;
}

bool SmtpError::no_server_reply() const
{
    return !unreachable.isEmpty();
}

bool SmtpError::mailbox_unknown() const
{
    return no_mailbox;
}

const QString& SmtpError::no_reply_reason() const
{
    return unreachable;
}

} // namespace quillpost

#include "core/mail/smtp_error.h"

namespace quillpost {

SmtpError::SmtpError(const QString& message, bool temporary, bool rate_limited, bool sign_in_required)
    : Error(message), is_temporary(temporary), is_rate_limited(rate_limited), needs_sign_in(sign_in_required)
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

} // namespace quillpost

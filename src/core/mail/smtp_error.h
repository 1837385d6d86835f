#pragma once

#include "core/text/error.h"

namespace quillpost {

/// The transport's one error: a Russian message and what the caller may do about it.
class SmtpError final : public Error
{
public:
    explicit SmtpError(const QString& message, bool temporary = false, bool rate_limited = false,
                       bool sign_in_required = false);
    /// The same letter may go through if tried again later.
    bool temporary() const;
    /// The server signals that too much is being sent.
    bool rate_limited() const;
    /// The account's provider no longer honours its sign-in: no letter goes out until the user signs in again.
    bool sign_in_required() const;

private:
    bool is_temporary = false;
    bool is_rate_limited = false;
    bool needs_sign_in = false;
};

} // namespace quillpost

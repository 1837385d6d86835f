#pragma once

#include "core/text/error.h"

namespace quillpost {

/// The transport's one error: a Russian message and what the caller may do about it.
class SmtpError final : public Error
{
public:
    /// `no_reply_reason`: for a failure without any reply of the server, why it could not be reached.
    explicit SmtpError(const QString& message, bool temporary = false, bool rate_limited = false,
                       bool sign_in_required = false, QString no_reply_reason = {}, bool mailbox_unknown = false);
    /// The same letter may go through if tried again later.
    bool temporary() const;
    /// The server signals that too much is being sent.
    bool rate_limited() const;
    /// The account's provider no longer honours its sign-in: no letter goes out until the user signs in again.
    bool sign_in_required() const;
    /// The server was not reached at all (its name did not resolve, the connection was refused or timed
    /// out, TLS could not be set up, or it never said a word): nothing was said about the letter.
    bool no_server_reply() const;
    /// The server refused the recipient because that mailbox does not exist: the address is dead.
    bool mailbox_unknown() const;
    /// Why the server could not be reached, in a few words without the message's prefix; empty when it replied.
    const QString& no_reply_reason() const;

private:
    bool is_temporary = false;
    bool is_rate_limited = false;
    bool needs_sign_in = false;
    QString unreachable;
    bool no_mailbox = false;
};

} // namespace quillpost

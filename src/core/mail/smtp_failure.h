#pragma once

// A part of the transport: what a connection saw go wrong, turned into an SmtpError by
// SmtpService::_safe_error.

#include "core/mail/smtp_error.h"

#include <QByteArray>
#include <QString>

namespace quillpost {

/// A failure as the transport saw it, before it becomes an SmtpError.
struct SmtpFailure
{
    /// How the network failed while the connection was being opened (TLS handshakes included).
    enum class Network { none, timeout, refused, reset, aborted, broken_pipe };
    /// What the client was doing when a reply refused it; picks the sentence the message begins with.
    enum class Step { opening, login, letter };
    /// Why a sign-in login had no bearer token to offer (TokenError's kinds).
    enum class Token { none, failed, network, revoked };

    int code = 0;    // the code of the reply that caused the failure; 0 when no reply did
    QByteArray text; // that reply's text (the lines joined by LF), else a description
    Network network = Network::none;
    Step step = Step::opening;
    // A refused recipient: the server's reply to RCPT TO. The text above names the address as well,
    // and only what the server said may count as a sign of rate limiting.
    int refusal_code = 0;
    QByteArray refusal_text = {};
    Token token = Token::none;
    // Not a word of the server was read, or TLS could not be set up: the server was not reached, and
    // the failure says nothing about the letter or its recipient.
    bool no_reply = false;
    QString host = {}; // the server's host name as configured, for hints that name its provider
};

/// Whether a permanent refusal of a recipient says that its mailbox does not exist: the enhanced status
/// X.1.0, X.1.1 or X.1.10 (RFC 3463 section 3.2, RFC 7505 for X.1.10) or the usual words for it.
bool says_mailbox_unknown(int code, QStringView reply);

/// Turns a failure into the error shown to the user, with its flags; a pure function.
SmtpError smtp_error_for(const SmtpFailure& failure);

} // namespace quillpost

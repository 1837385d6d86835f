#pragma once

#include "utils/error.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <stdexcept>

namespace quillpost {

class AccessTokenSource;
class MailMessage;

/// Connection settings of the SMTP server an account sends through.
struct SmtpConfig
{
    QString host = QStringLiteral("smtp.mail.ru"); // the host of the "Mail.ru" preset
    int port = 465;
    bool use_ssl = true;                      // consulted only when `security` is empty
    int timeout = 30;                         // seconds, for connecting and for every single wait afterwards
    QString security = QStringLiteral("SSL"); // "SSL", "STARTTLS", anything else: unencrypted
    QString ca_file; // PEM authorities to trust instead of the system store; empty: the system store
};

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

/// Who logs in: with a password, or, when `token` is set, signed in with the provider (SASL XOAUTH2).
struct SmtpLogin
{
    QString user;
    QString password;                         // unused when `token` is set
    std::shared_ptr<AccessTokenSource> token; // asked for a bearer token at every login
};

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
};

class SmtpConnection;

/// The only path to a mail server: one connection per call, closed with QUIT.
class SmtpService final
{
public:
    explicit SmtpService(SmtpConfig config = {});

    /// Logs in and out again; throws SmtpError when the server does not accept the login.
    void check(const SmtpLogin& login) const;
    void check(const QString& user, const QString& password) const;
    /// Logs in and delivers one letter, enveloped by its "From" and "To"; throws SmtpError.
    void send(const SmtpLogin& login, const MailMessage& message) const;
    void send(const QString& user, const QString& password, const MailMessage& message) const;

    /// Turns a failure into the error shown to the user, with its flags; a pure function.
    static SmtpError _safe_error(const SmtpFailure& failure);

    const SmtpConfig config;

private:
    std::unique_ptr<SmtpConnection> _connect(const SmtpLogin& login) const;
};

} // namespace quillpost

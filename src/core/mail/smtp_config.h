#pragma once

#include <QString>

#include <memory>

namespace quillpost {

class AccessTokenSource;

/// Connection settings of the SMTP server an account sends through.
struct SmtpConfig
{
    QString host = QStringLiteral("smtp.mail.ru"); // the host of the "Mail.ru" preset
    int port = 465;
    bool use_ssl = true;                      // consulted only when `security` is empty
    int timeout = 30;                         // seconds, for connecting and for every single wait afterwards
    QString security = QStringLiteral("SSL"); // "SSL", "STARTTLS", anything else: unencrypted
    QString ca_file;                  // PEM authorities to trust instead of the system store; empty: the system store
    bool plain_login_allowed = false; // the user agreed that the login may cross the network unencrypted
};

/// How a connection is secured: by `security`, or by `use_ssl` when that is empty (never unencrypted then).
enum class SmtpSecurity { ssl, starttls, plain };
SmtpSecurity security_of(const SmtpConfig& config);

/// Whether `host` names this machine: "localhost" or a loopback address (127.0.0.0/8, ::1).
bool is_loopback_host(const QString& host);

/// Whether a login may go over a connection by `config`: encrypted always; unencrypted only to this
/// machine, or with the user's consent.
bool login_may_be_sent(const SmtpConfig& config);

/// Who logs in: with a password, or, when `token` is set, signed in with the provider (SASL XOAUTH2).
struct SmtpLogin
{
    QString user;
    QString password;                         // unused when `token` is set
    std::shared_ptr<AccessTokenSource> token; // asked for a bearer token at every login
};

} // namespace quillpost

#pragma once

#include "core/mail/smtp_config.h"
#include "core/mail/smtp_error.h"

#include <QString>

#include <memory>

namespace quillpost {

class MailMessage;
struct SmtpFailure;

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

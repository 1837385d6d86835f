#pragma once

#include "core/mail/mime_service.h"
#include "core/mail/smtp_service.h"
#include "support/scripted_smtp_server.h"
#include "support/test_certificates.h"

#include <QByteArrayList>

#include <functional>
#include <optional>

namespace quillpost::test {

/// The account the SMTP tests log in with, and the address they write to.
extern const QByteArray SMTP_USER;
extern const QByteArray SMTP_PASSWORD;
extern const QByteArray SMTP_RECIPIENT;

enum class CertificateKind { good, wrong_host, untrusted };

/// Certificates for one test program, and server and client settings that use them.
class SmtpFixture final
{
public:
    /// A server of that kind for SMTP_USER and SMTP_PASSWORD.
    ScriptedSmtpServer::Options server_options(SmtpServerTls tls, CertificateKind kind = CertificateKind::good) const;
    /// A client of a server on 127.0.0.1 that trusts the test authority only.
    SmtpConfig config_for(quint16 port, const QString& security = QStringLiteral("SSL"), int timeout = 5) const;
    const TestCertificates& certificates() const;

private:
    TestCertificates certs;
};

/// A short letter from SMTP_USER to `to`, every line ending in CR LF.
MailMessage plain_letter(const QByteArray& to = SMTP_RECIPIENT);
/// The SmtpError that `call` throws, if any.
std::optional<SmtpError> failure_of(const std::function<void()>& call);
/// A script that takes `action` at every step named in `verbs`.
SmtpScript act_at(const QByteArrayList& verbs, const SmtpAction& action);
/// Whether a line beginning with `verb` is among `commands`.
bool has_command(const QList<QByteArray>& commands, const QByteArray& verb);
/// The bearer token an XOAUTH2 login among `commands` carried, on the AUTH line or after it; empty if none.
QByteArray bearer_in(const QList<QByteArray>& commands);

} // namespace quillpost::test

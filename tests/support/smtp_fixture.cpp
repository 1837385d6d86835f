#include "support/smtp_fixture.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost::test {

const QByteArray SMTP_USER = "sender@example.test";
const QByteArray SMTP_PASSWORD = "Pa55-w0rd!secret";
const QByteArray SMTP_RECIPIENT = "reader@example.test";

ScriptedSmtpServer::Options SmtpFixture::server_options(SmtpServerTls tls, CertificateKind kind) const
{
    ScriptedSmtpServer::Options options;
    options.tls = tls;
    options.identity = kind == CertificateKind::good         ? certs.server()
                       : kind == CertificateKind::wrong_host ? certs.wrong_host()
                                                             : certs.untrusted();
    options.user = SMTP_USER;
    options.password = SMTP_PASSWORD;
    return options;
}

SmtpConfig SmtpFixture::config_for(quint16 port, const QString& security, int timeout) const
{
    SmtpConfig config;
    config.host = u"127.0.0.1"_s;
    config.port = port;
    config.security = security;
    config.timeout = timeout;
    config.ca_file = certs.ca_file();
    return config;
}

const TestCertificates& SmtpFixture::certificates() const
{
    return certs;
}

MailMessage plain_letter(const QByteArray& to)
{
    const QByteArray bytes = "From: " + SMTP_USER + "\r\nTo: " + to + "\r\nSubject: Hi\r\n\r\nHello.\r\n";
    return MailMessage(bytes, QString::fromUtf8(SMTP_USER), QString::fromUtf8(to));
}

std::optional<SmtpError> failure_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const SmtpError& error) {
        return error;
    }
    return std::nullopt;
}

SmtpScript act_at(const QByteArrayList& verbs, const SmtpAction& action)
{
    return [verbs, action](const SmtpStep& step) -> std::optional<SmtpAction> {
        if (verbs.contains(step.verb))
            return action;
        return std::nullopt;
    };
}

bool has_command(const QList<QByteArray>& commands, const QByteArray& verb)
{
    return std::any_of(commands.begin(), commands.end(), [&](const QByteArray& line) {
        return line.toUpper().startsWith(verb);
    });
}

QByteArray bearer_in(const QList<QByteArray>& commands)
{
    for (qsizetype i = 0; i < commands.size(); ++i) {
        const QByteArray& line = commands[i];
        if (!line.toUpper().startsWith("AUTH XOAUTH2"))
            continue;
        const QByteArray response = line.size() > 13 ? line.mid(13) : commands.value(i + 1);
        const QByteArray auth = QByteArray::fromBase64(response).split('\x01').value(1);
        return auth.startsWith("auth=Bearer ") ? auth.mid(12) : QByteArray();
    }
    return {};
}

} // namespace quillpost::test

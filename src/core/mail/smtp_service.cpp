#include "core/mail/smtp_service.h"

#include "core/auth/access_token.h"
#include "core/mail/mime_service.h"
#include "core/mail/smtp_connection.h"
#include "core/mail/smtp_failure.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// An address that could end the command it stands in, or add another, never reaches the wire.
bool is_safe_address(const QByteArray& address)
{
    return std::none_of(address.begin(), address.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>';
    });
}

// RFC 5321 section 4.5.2, with every line end made CR LF first (section 2.3.8: a bare CR or LF
// must not reach the server). The size is the letter's as RFC 1870 section 3 counts it: without
// the doubled dots and the final dot line.
SmtpPayload data_payload(const QByteArray& letter)
{
    SmtpPayload payload;
    QByteArray& bytes = payload.bytes;
    bytes.reserve(letter.size() + letter.size() / 50 + 8);
    qsizetype doubled = 0;
    bool line_start = true;
    for (qsizetype i = 0; i < letter.size(); ++i) {
        const char c = letter.at(i);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < letter.size() && letter.at(i + 1) == '\n')
                ++i;
            bytes += "\r\n";
            line_start = true;
            continue;
        }
        if (line_start && c == '.') {
            bytes += '.';
            ++doubled;
        }
        bytes += c;
        line_start = false;
    }
    if (!line_start)
        bytes += "\r\n";
    payload.size = bytes.size() - doubled;
    bytes += ".\r\n";
    return payload;
}

SmtpFailure plain_login_refused(const QString& host)
{
    const QString text = u"вход без шифрования на сервер %1 не разрешён: пароль был бы передан открытым текстом. "
                         u"Выберите защиту SSL или STARTTLS или разрешите вход без шифрования в настройках аккаунта."_s;
    return {0, text.arg(host).toUtf8(), SmtpFailure::Network::none, SmtpFailure::Step::login};
}

} // namespace

SmtpError SmtpService::_safe_error(const SmtpFailure& failure)
{
    return smtp_error_for(failure);
}

SmtpService::SmtpService(SmtpConfig config) : config(std::move(config))
{
}

std::unique_ptr<SmtpConnection> SmtpService::_connect(const SmtpLogin& login) const
{
    // Refused before any connection exists: a password or token in clear can be read anywhere on the way.
    if (!login_may_be_sent(config))
        throw _safe_error(plain_login_refused(config.host));
    for (int attempt = 0;; ++attempt) {
        auto connection = std::make_unique<SmtpConnection>(config, login);
        try {
            connection->open();
            return connection;
        } catch (const SmtpError&) {
            // A provider may revoke an access token before it expires: a refused token is never offered
            // again, and one fresh token gets one more login on a new connection.
            const std::optional<QString> refused = connection->refused_token();
            if (!refused)
                throw;
            login.token->invalidate(*refused);
            if (attempt > 0)
                throw;
        }
    }
}

void SmtpService::check(const SmtpLogin& login) const
{
    _connect(login)->quit();
}

void SmtpService::check(const QString& user, const QString& password) const
{
    check(SmtpLogin{user, password, nullptr});
}

void SmtpService::send(const QString& user, const QString& password, const MailMessage& message) const
{
    send(SmtpLogin{user, password, nullptr}, message);
}

void SmtpService::send(const SmtpLogin& login, const MailMessage& message) const
{
    const QByteArray from = message.from_address().toUtf8();
    const QByteArray to = message.to_address().toUtf8();
    if (!is_safe_address(from) || to.isEmpty() || !is_safe_address(to))
        throw _safe_error({0, "недопустимый адрес: " + (is_safe_address(from) ? to : from)});
    const SmtpPayload payload = data_payload(message.bytes());
    const std::unique_ptr<SmtpConnection> connection = _connect(login);
    connection->deliver(from, to, payload);
    connection->quit();
}

} // namespace quillpost

#include "services/smtp_service.h"

#include "services/mime_service.h"
#include "services/smtp_connection.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

SmtpError::SmtpError(const QString& message, bool temporary, bool rate_limited)
    : Error(message), is_temporary(temporary), is_rate_limited(rate_limited)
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

namespace {

constexpr qsizetype MAX_TEXT = 500;

// An address that could end the command it stands in, or add another, never reaches the wire.
bool is_safe_address(const QByteArray& address)
{
    return std::none_of(address.begin(), address.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>';
    });
}

// RFC 5321 section 4.5.2, with every line end made CR LF first (section 2.3.8: a bare CR or LF
// must not reach the server).
QByteArray data_payload(const QByteArray& letter)
{
    QByteArray payload;
    payload.reserve(letter.size() + letter.size() / 50 + 8);
    bool line_start = true;
    for (qsizetype i = 0; i < letter.size(); ++i) {
        const char c = letter.at(i);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < letter.size() && letter.at(i + 1) == '\n')
                ++i;
            payload += "\r\n";
            line_start = true;
            continue;
        }
        if (line_start && c == '.')
            payload += '.';
        payload += c;
        line_start = false;
    }
    if (!line_start)
        payload += "\r\n";
    return payload + ".\r\n";
}

} // namespace

SmtpError SmtpService::_safe_error(const SmtpFailure& failure)
{
    QString text = QString::fromUtf8(failure.text); // undecodable bytes become U+FFFD
    text.replace(u'\r', u' ').replace(u'\n', u' ');
    text = cut_code_points(text, MAX_TEXT);
    const bool temporary =
        (failure.code >= 400 && failure.code <= 499) || failure.network != SmtpFailure::Network::none;
    const QString lower = text.toLower();
    const bool rate_limited = failure.code == 421 || failure.code == 450 || failure.code == 451 ||
                              failure.code == 452 || lower.contains(u"rate"_s) || lower.contains(u"limit"_s) ||
                              lower.contains(u"too many"_s) || lower.contains(u"throttl"_s);
    const QString message = failure.code != 0 ? QString(u"SMTP "_s + QString::number(failure.code) + u": "_s + text)
                                              : QString(u"Ошибка соединения: "_s + text);
    return SmtpError(message, temporary, rate_limited);
}

SmtpService::SmtpService(SmtpConfig config) : config(std::move(config))
{
}

std::unique_ptr<SmtpConnection> SmtpService::_connect(const QString& user, const QString& password) const
{
    auto connection = std::make_unique<SmtpConnection>(config, user, password);
    connection->open();
    return connection;
}

void SmtpService::check(const QString& user, const QString& password) const
{
    _connect(user, password)->quit();
}

void SmtpService::send(const QString& user, const QString& password, const MailMessage& message) const
{
    const QByteArray from = message.from_address().toUtf8();
    const QByteArray to = message.to_address().toUtf8();
    if (!is_safe_address(from) || to.isEmpty() || !is_safe_address(to))
        throw _safe_error({0, "недопустимый адрес: " + (is_safe_address(from) ? to : from)});
    const QByteArray payload = data_payload(message.bytes());
    const std::unique_ptr<SmtpConnection> connection = _connect(user, password);
    connection->deliver(from, to, payload);
    connection->quit();
}

} // namespace quillpost

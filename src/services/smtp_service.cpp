#include "services/smtp_service.h"

#include "services/mime_service.h"
#include "services/smtp_connection.h"

#include <QRegularExpression>
#include <QStringDecoder>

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

// Undecodable bytes become U+FFFD; a leading U+FEFF is text the server sent, not a byte order mark.
QString one_line(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    text.replace(u'\r', u' ').replace(u'\n', u' ');
    return cut_code_points(text, MAX_TEXT);
}

bool has_rate_word(const QString& text)
{
    const QString lower = text.toLower();
    return lower.contains(u"rate"_s) || lower.contains(u"limit"_s) || lower.contains(u"too many"_s) ||
           lower.contains(u"throttl"_s);
}

// A letter too large for the server (RFC 5321 code 552, RFC 3463 statuses 5.3.4 and 5.2.3) fails the
// same way at every try, whatever words such as "limit" the reply uses.
bool is_too_large(int code, const QString& reply)
{
    static const QRegularExpression status(u"\\A5\\.(3\\.4|2\\.3)(\\s|\\z)"_s);
    return code == 552 || status.match(reply).hasMatch();
}

QString sentence_for(SmtpFailure::Step step, bool too_large)
{
    switch (step) {
    case SmtpFailure::Step::opening:
        return u"Сервер отказал в соединении."_s;
    case SmtpFailure::Step::login:
        return u"Сервер не принял вход."_s;
    case SmtpFailure::Step::letter:
        break;
    }
    return too_large ? u"Письмо слишком велико для этого сервера."_s : u"Сервер не принял письмо."_s;
}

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

} // namespace

SmtpError SmtpService::_safe_error(const SmtpFailure& failure)
{
    const QString text = one_line(failure.text);
    const bool own_reply = failure.code != 0;
    const int reply_code = own_reply ? failure.code : failure.refusal_code;
    const QString reply = own_reply ? text : one_line(failure.refusal_text);
    const bool temporary =
        (failure.code >= 400 && failure.code <= 499) || failure.network != SmtpFailure::Network::none;
    const bool too_large = reply_code != 0 && is_too_large(reply_code, reply);
    const bool rate_limited = failure.code == 421 || failure.code == 450 || failure.code == 451 ||
                              failure.code == 452 || (reply_code != 0 && !too_large && has_rate_word(reply));
    const QString message = own_reply ? QString(sentence_for(failure.step, too_large) + u" SMTP "_s +
                                                QString::number(failure.code) + u": "_s + text)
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
    const SmtpPayload payload = data_payload(message.bytes());
    const std::unique_ptr<SmtpConnection> connection = _connect(user, password);
    connection->deliver(from, to, payload);
    connection->quit();
}

} // namespace quillpost

#include "services/smtp_service.h"

#include "services/access_token.h"
#include "services/mime_service.h"
#include "services/smtp_connection.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

SmtpError::SmtpError(const QString& message, bool temporary, bool rate_limited, bool sign_in_required)
    : Error(message), is_temporary(temporary), is_rate_limited(rate_limited), needs_sign_in(sign_in_required)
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

bool SmtpError::sign_in_required() const
{
    return needs_sign_in;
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

// Providers that turned password logins off say so in the refusal; the user is told the way out. The
// bare status counts only as the answer to AUTH: elsewhere 5.7.30 is RFC 8689's "REQUIRETLS needed".
QString provider_hint(SmtpFailure::Step step, int code, const QString& reply)
{
    static const QRegularExpression microsoft_status(u"\\A5\\.7\\.30(\\s|\\z)"_s);
    static const QRegularExpression google_status(u"\\A5\\.7\\.9(\\s|\\z)"_s);
    const bool login = step == SmtpFailure::Step::login;
    if (reply.contains(u"Basic authentication is not supported"_s, Qt::CaseInsensitive) ||
        (login && microsoft_status.match(reply).hasMatch()))
        return u" — Microsoft не принимает пароль для отправки почты: войдите через Microsoft в настройках "
               u"учётной записи."_s;
    if (reply.contains(u"Application-specific password required"_s, Qt::CaseInsensitive) ||
        (login && code == 534 && google_status.match(reply).hasMatch()))
        return u" — Google не принимает пароль от аккаунта: войдите через Google в настройках учётной записи "
               u"или укажите пароль приложения, созданный в аккаунте Google."_s;
    return {};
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
    const bool temporary = (failure.code >= 400 && failure.code <= 499) ||
                           failure.network != SmtpFailure::Network::none ||
                           failure.token == SmtpFailure::Token::network;
    const bool too_large = reply_code != 0 && is_too_large(reply_code, reply);
    const bool rate_limited = failure.code == 421 || failure.code == 450 || failure.code == 451 ||
                              failure.code == 452 || (reply_code != 0 && !too_large && has_rate_word(reply));
    // The flags are settled before the hint is added: its words are ours, not the server's.
    const QString message =
        own_reply ? QString(sentence_for(failure.step, too_large) + u" SMTP "_s + QString::number(failure.code) +
                            u": "_s + text + provider_hint(failure.step, failure.code, text))
                  : QString(u"Ошибка соединения: "_s + text);
    return SmtpError(message, temporary, rate_limited, failure.token == SmtpFailure::Token::revoked);
}

SmtpService::SmtpService(SmtpConfig config) : config(std::move(config))
{
}

std::unique_ptr<SmtpConnection> SmtpService::_connect(const SmtpLogin& login) const
{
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

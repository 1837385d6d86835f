#include "core/mail/smtp_failure.h"

#include <QRegularExpression>
#include <QStringDecoder>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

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
           lower.contains(u"throttl"_s) || lower.contains(u"5.4.5"_s) ||
           // A sending quota, but not the recipient's mailbox over its quota (5.2.2), which is about one letter.
           (lower.contains(u"quota"_s) && !lower.contains(u"5.2.2"_s));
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
// The host is the provider's own or one of its subdomains.
bool host_of(const QString& host, QStringView domain)
{
    return host.compare(domain, Qt::CaseInsensitive) == 0 ||
           host.endsWith(u'.' + domain.toString(), Qt::CaseInsensitive);
}

QString provider_hint(SmtpFailure::Step step, int code, const QString& reply, const QString& host)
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
    // Mail.ru names the cause in its refusal; Yandex refuses the account's own password with a bare 535.
    if (reply.contains(u"Application password is REQUIRED"_s, Qt::CaseInsensitive) ||
        (login && code == 535 && host_of(host, u"mail.ru")))
        return u" — Mail.ru не принимает основной пароль почтовым программам: войдите через Mail.ru в настройках "
               u"учётной записи или создайте пароль для внешнего приложения в настройках Mail.ru («Безопасность» → "
               u"«Пароли для внешних приложений»)."_s;
    if (login && code == 535 &&
        (host_of(host, u"yandex.ru") || host_of(host, u"yandex.com") || host_of(host, u"yandex.net")))
        return u" — Яндекс не принимает основной пароль почтовым программам: войдите через Яндекс в настройках "
               u"учётной записи или создайте пароль приложения в Яндекс ID («Безопасность» → «Пароли приложений», "
               u"тип «Почта»)."_s;
    return {};
}

} // namespace

bool says_mailbox_unknown(int code, QStringView reply)
{
    if (code < 500 || code > 599)
        return false;
    static const QRegularExpression STATUS(u"^\\s*5\\.1\\.(0|1|10)(?![.\\d])"_s);
    if (STATUS.match(reply).hasMatch())
        return true;
    for (const QStringView words : {u"user unknown", u"unknown user", u"no such user", u"не существует"}) {
        if (reply.contains(words, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

SmtpError smtp_error_for(const SmtpFailure& failure)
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
                            u": "_s + text + provider_hint(failure.step, failure.code, text, failure.host))
                  : QString(u"Ошибка соединения: "_s + text);
    const bool dead = failure.refusal_code != 0 && says_mailbox_unknown(failure.refusal_code, reply);
    return SmtpError(message, temporary, rate_limited, failure.token == SmtpFailure::Token::revoked,
                     failure.no_reply ? text : QString(), dead);
}

} // namespace quillpost

#include "core/auth/access_token.h"
#include "core/mail/smtp_connection.h"

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// RFC 5321 section 4.5.3.1.4: a command line, CR LF included.
constexpr qsizetype MAX_COMMAND_LINE = 512;

SmtpFailure::Token token_failure_kind(const TokenError& error)
{
    if (error.revoked())
        return SmtpFailure::Token::revoked;
    return error.temporary() ? SmtpFailure::Token::network : SmtpFailure::Token::failed;
}

} // namespace

// RFC 4954. PLAIN and LOGIN, the mechanisms every submission server offers; the connection is
// encrypted unless the user chose otherwise. An account signed in with its provider uses XOAUTH2 only.
void SmtpConnection::login()
{
    if (token_source) {
        login_with_token();
        return;
    }
    if (!transcript.auth_announced())
        fail({0, u"сервер не поддерживает вход по паролю (нет расширения AUTH)"_s.toUtf8()}, true);
    const QByteArrayList& offered = transcript.mechanisms();
    if (offered.contains("PLAIN")) {
        login_step("AUTH PLAIN", 334);
        login_step(QByteArray('\0' + user + '\0' + password).toBase64(), 235);
    } else if (offered.contains("LOGIN")) {
        login_step("AUTH LOGIN", 334);
        login_step(user.toBase64(), 334);
        login_step(password.toBase64(), 235);
    } else {
        fail({0, no_mechanism_text()}, true);
    }
}

// SASL XOAUTH2 as Google and Microsoft define it. The token is asked for only now, so that it is as
// fresh as it can be and a server without XOAUTH2 is named as the fault before the provider is asked.
// A provider whose servers take XOAUTH2 without announcing it (Yandex) is tried all the same; every
// other server must announce it, so that no bearer token goes to a server that never asked for one.
void SmtpConnection::login_with_token()
{
    const bool announced = transcript.auth_announced() && transcript.mechanisms().contains("XOAUTH2");
    if (!announced && !token_source->xoauth2_unannounced())
        fail({0, no_xoauth2_text()}, true);
    fetch_token();
    const QByteArray response = xoauth2_response();
    const QByteArray initial = "AUTH XOAUTH2 " + response;
    // RFC 4954 section 4: the AUTH command keeps the line limit, so a longer initial response (Microsoft's
    // tokens are long) is sent as the answer to an empty challenge instead.
    int code = 0;
    if (initial.size() + 2 <= MAX_COMMAND_LINE) {
        code = login_send(initial);
    } else {
        login_step("AUTH XOAUTH2", 334);
        code = login_send(response);
    }
    // A refused token is explained in a challenge (base64 JSON); an empty answer brings the final reply.
    if (code == 334)
        code = login_send({});
    if (code == 235)
        return;
    token_refused = code >= 500 && code <= 599;
    fail_login();
}

void SmtpConnection::fetch_token()
{
    SmtpFailure failure{0, {}, SmtpFailure::Network::none, SmtpFailure::Step::login};
    try {
        token = token_source->access_token();
        return;
    } catch (const TokenError& error) {
        failure.text = error.text().toUtf8();
        failure.token = token_failure_kind(error);
    } catch (const std::exception& error) {
        failure.text = quillpost::error_text(error).toUtf8();
        failure.token = SmtpFailure::Token::failed;
    }
    fail(failure, true);
}

std::optional<QString> SmtpConnection::refused_token() const
{
    if (!token_refused)
        return std::nullopt;
    return token;
}

void SmtpConnection::login_step(const QByteArray& line, int expected)
{
    if (login_send(line) != expected)
        fail_login();
}

int SmtpConnection::login_send(const QByteArray& line)
{
    send_bytes(line + "\r\n");
    transcript.client_bytes(line + "\r\n"); // keeps "AUTH" and the mechanism, never the credentials
    await_reply();
    return transcript.last_reply()->code;
}

void SmtpConnection::fail_login()
{
    const SmtpTranscript::Reply& reply = *transcript.last_reply();
    // A refusal ends the exchange and leaves the server ready for QUIT; a further challenge where
    // none was due does not.
    fail({reply.code, reply.text, SmtpFailure::Network::none, SmtpFailure::Step::login}, reply.code != 334);
}

QByteArray SmtpConnection::xoauth2_response() const
{
    // Split literals: "\x01a…" would read as one hexadecimal escape.
    return QByteArray("user=" + user +
                      "\x01"
                      "auth=Bearer " +
                      token.toUtf8() + "\x01\x01")
        .toBase64();
}

// Longest first, so that an encoded form is hidden whole before a part of it could be.
QByteArrayList SmtpConnection::secrets() const
{
    QByteArrayList all;
    if (!password.isEmpty())
        all << QByteArray('\0' + user + '\0' + password).toBase64() << password.toBase64() << password;
    if (!token.isEmpty())
        all << xoauth2_response() << token.toUtf8().toBase64() << token.toUtf8();
    return all;
}

QByteArray SmtpConnection::no_mechanism_text() const
{
    return u"сервер не предлагает поддерживаемого способа входа (AUTH "_s.toUtf8() + transcript.mechanisms().join(' ') +
           ')';
}

QByteArray SmtpConnection::no_xoauth2_text() const
{
    if (!transcript.auth_announced())
        return u"сервер не предлагает входа через OAuth (XOAUTH2): нет расширения AUTH"_s.toUtf8();
    return u"сервер не предлагает входа через OAuth (XOAUTH2), только AUTH "_s.toUtf8() +
           transcript.mechanisms().join(' ');
}

} // namespace quillpost

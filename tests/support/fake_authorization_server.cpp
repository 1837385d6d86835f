#include "support/fake_authorization_server.h"

#include "support/memory_credential_backend.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <curl/curl.h>

#include <nlohmann/json.hpp>

using namespace Qt::Literals::StringLiterals;

namespace quillpost::test {
namespace {

QMap<QString, QString> form_fields(const QByteArray& text)
{
    QMap<QString, QString> fields;
    for (const QByteArray& part : text.split('&')) {
        if (part.isEmpty())
            continue;
        const qsizetype equals = part.indexOf('=');
        const auto decode = [](QByteArray bytes) {
            return QUrl::fromPercentEncoding(bytes.replace('+', ' '));
        };
        fields.insert(decode(part.left(equals < 0 ? part.size() : equals)),
                      equals < 0 ? QString() : decode(part.mid(equals + 1)));
    }
    return fields;
}

QString secret(const QString& kind)
{
    return test_password(kind + u'-' + QString::number(QRandomGenerator::global()->generate64(), 36));
}

HttpsAnswer json_answer(int status, const nlohmann::ordered_json& body)
{
    return HttpsAnswer{status, QByteArray::fromStdString(body.dump()), "application/json", false, {}};
}

HttpsAnswer oauth_error(int status, const char* error, const char* description)
{
    return json_answer(status, {{"error", error}, {"error_description", description}});
}

HttpsAnswer bad_request(const QByteArray& text)
{
    return HttpsAnswer{400, text, "text/plain; charset=utf-8", false, {}};
}

std::string utf8(const QString& text)
{
    return text.toStdString();
}

} // namespace

const QString FakeAuthorizationServer::CLIENT_ID = u"quillpost-test-client"_s;

FakeAuthorizationServer::FakeAuthorizationServer(const TestCertificates& certificates, const QString& client_secret)
    : client_secret(client_secret), ca_path(certificates.ca_file()),
      server(std::make_unique<ScriptedHttpsServer>(certificates.server(), [this](const HttpsRequest& request) {
          return handle(request);
      }))
{
}

FakeAuthorizationServer::~FakeAuthorizationServer() = default;

QString FakeAuthorizationServer::url(const QString& path) const
{
    return u"https://127.0.0.1:%1"_s.arg(server->port()) + path;
}

QString FakeAuthorizationServer::ca_file() const
{
    return ca_path;
}

OAuthProvider FakeAuthorizationServer::provider(const QString& name) const
{
    OAuthProvider provider;
    provider.name = name;
    provider.authorize_url = url(u"/authorize"_s);
    provider.token_url = url(u"/token"_s);
    provider.client_id = CLIENT_ID;
    provider.client_secret = client_secret;
    provider.scope = u"https://mail.example.test/send offline_access"_s;
    provider.ca_file = ca_path;
    provider.timeout = 10;
    return provider;
}

HttpsAnswer FakeAuthorizationServer::handle(const HttpsRequest& request)
{
    const qsizetype mark = request.target.indexOf('?');
    const QByteArray path = request.target.left(mark < 0 ? request.target.size() : mark);
    const std::lock_guard lock(mutex);
    if (request.method == "GET" && path == "/authorize") {
        const QMap<QString, QString> query = form_fields(mark < 0 ? QByteArray() : request.target.mid(mark + 1));
        received.append({u"authorize"_s, query});
        return authorize_endpoint(query);
    }
    if (request.method == "POST" && path == "/token") {
        const QMap<QString, QString> form = form_fields(request.body);
        received.append({u"token"_s, form});
        if (failure)
            return *failure;
        return token_endpoint(form);
    }
    return HttpsAnswer{404, "not found", "text/plain", false, {}};
}

HttpsAnswer FakeAuthorizationServer::authorize_endpoint(const QMap<QString, QString>& query)
{
    // Errors about the client or the redirect are shown to the user, never sent to the redirect
    // (RFC 6749 section 4.1.2.1).
    if (query.value(u"client_id"_s) != CLIENT_ID)
        return bad_request("unknown client_id");
    const QUrl redirect(query.value(u"redirect_uri"_s), QUrl::StrictMode);
    if (redirect.scheme() != u"http" || redirect.host() != u"127.0.0.1" || redirect.port() <= 0)
        return bad_request("redirect_uri is not a loopback address");
    if (query.value(u"response_type"_s) != u"code" || query.value(u"code_challenge_method"_s) != u"S256" ||
        query.value(u"code_challenge"_s).size() != 43)
        return bad_request("a code with an S256 challenge is required");

    QList<std::pair<QString, QString>> back;
    if (deny) {
        back = {{u"error"_s, u"access_denied"_s}, {u"error_description"_s, u"The user declined."_s}};
    } else {
        const QString code = secret(u"code"_s);
        codes[code] = {query.value(u"code_challenge"_s), query.value(u"redirect_uri"_s)};
        back = {{u"code"_s, code}};
    }
    if (query.contains(u"state"_s))
        back.append({u"state"_s, query.value(u"state"_s)});
    QByteArray location = redirect.toEncoded(QUrl::RemoveQuery) + '?';
    for (const auto& [key, value] : back)
        location += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value) + '&';
    location.chop(1);
    return HttpsAnswer{302, {}, "text/plain", false, {{"Location", location}}};
}

HttpsAnswer FakeAuthorizationServer::token_endpoint(const QMap<QString, QString>& form)
{
    if (form.value(u"client_id"_s) != CLIENT_ID || form.value(u"client_secret"_s) != client_secret)
        return oauth_error(401, "invalid_client", "Client authentication failed.");
    const QString grant_type = form.value(u"grant_type"_s);
    if (grant_type == u"authorization_code") {
        // A code serves once (RFC 6749 section 4.1.2), for the redirect it was issued to, and only with
        // the verifier of its challenge (RFC 7636 section 4.6).
        const auto code = codes.find(form.value(u"code"_s));
        if (code == codes.end())
            return oauth_error(400, "invalid_grant", "Unknown or used code.");
        const Code issued = code->second;
        codes.erase(code);
        const QByteArray challenge =
            QCryptographicHash::hash(form.value(u"code_verifier"_s).toLatin1(), QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
        if (form.value(u"redirect_uri"_s) != issued.redirect_uri)
            return oauth_error(400, "invalid_grant", "The redirect_uri differs from the authorization request.");
        if (QString::fromLatin1(challenge) != issued.challenge)
            return oauth_error(400, "invalid_grant", "The code_verifier does not match the challenge.");
        return issue(next_grant++, true);
    }
    if (grant_type == u"refresh_token") {
        const auto refresh = refresh_grants.find(form.value(u"refresh_token"_s));
        if (refresh == refresh_grants.end())
            return oauth_error(400, "invalid_grant", "The refresh token is invalid or revoked.");
        const int grant = refresh->second;
        if (rotate)
            refresh_grants.erase(refresh);
        return issue(grant, rotate);
    }
    return oauth_error(400, "unsupported_grant_type", "Unknown grant_type.");
}

HttpsAnswer FakeAuthorizationServer::issue(int grant, bool with_refresh)
{
    const QString access = secret(u"access"_s);
    access_tokens[access] = {grant, QDateTime::currentDateTimeUtc().addSecs(lifetime)};
    nlohmann::ordered_json body{{"access_token", utf8(access)}, {"token_type", "Bearer"}, {"expires_in", lifetime}};
    if (with_refresh) {
        const QString refresh = secret(u"refresh"_s);
        refresh_grants[refresh] = grant;
        body["refresh_token"] = utf8(refresh);
    }
    return json_answer(200, body);
}

QUrl FakeAuthorizationServer::authorize(const QUrl& consent_url) const
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    const QByteArray address = consent_url.toEncoded();
    const QByteArray ca = QFile::encodeName(ca_path);
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, address.constData());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.constData());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) {
            return size * count;
        });
    long status = 0;
    char* location = nullptr;
    if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
        status != 302 || curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
        return {};
    return QUrl::fromEncoded(location);
}

void FakeAuthorizationServer::deny_consent(bool deny_it)
{
    const std::lock_guard lock(mutex);
    deny = deny_it;
}

void FakeAuthorizationServer::set_lifetime(int seconds)
{
    const std::lock_guard lock(mutex);
    lifetime = seconds;
}

void FakeAuthorizationServer::set_rotation(bool rotate_it)
{
    const std::lock_guard lock(mutex);
    rotate = rotate_it;
}

void FakeAuthorizationServer::fail_token_requests(int status, const QByteArray& body)
{
    const std::lock_guard lock(mutex);
    if (status == 0)
        failure.reset();
    else
        failure = HttpsAnswer{status, body, "application/json", false, {}};
}

QString FakeAuthorizationServer::issue_refresh_token()
{
    const std::lock_guard lock(mutex);
    const QString refresh = secret(u"refresh"_s);
    refresh_grants[refresh] = next_grant++;
    return refresh;
}

void FakeAuthorizationServer::revoke(const QString& refresh_token)
{
    const std::lock_guard lock(mutex);
    const auto found = refresh_grants.find(refresh_token);
    if (found == refresh_grants.end())
        return;
    const int grant = found->second;
    revoked.insert(grant);
    std::erase_if(refresh_grants, [grant](const auto& entry) {
        return entry.second == grant;
    });
}

bool FakeAuthorizationServer::valid_access_token(const QString& token) const
{
    const std::lock_guard lock(mutex);
    const auto found = access_tokens.find(token);
    return found != access_tokens.end() && !revoked.contains(found->second.grant) &&
           QDateTime::currentDateTimeUtc() < found->second.expires;
}

QList<FakeAuthorizationServer::Received> FakeAuthorizationServer::requests() const
{
    const std::lock_guard lock(mutex);
    return received;
}

qsizetype FakeAuthorizationServer::token_requests(const QString& grant_type) const
{
    const std::lock_guard lock(mutex);
    return std::count_if(received.begin(), received.end(), [&](const Received& request) {
        return request.endpoint == u"token" && request.parameters.value(u"grant_type"_s) == grant_type;
    });
}

QByteArray browser_exchange(quint16 port, const QByteArray& request, int timeout_ms)
{
    QTcpSocket socket;
    QByteArray answer;
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::connected, &loop, [&] {
        socket.write(request);
    });
    QObject::connect(&socket, &QIODevice::readyRead, &loop, [&] {
        answer += socket.readAll();
    });
    QObject::connect(&socket, &QAbstractSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError)
            loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    loop.exec();
    return answer + socket.readAll();
}

QByteArray browser_get(const QUrl& url)
{
    const QByteArray request = "GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) +
                               " HTTP/1.1\r\nHost: " + url.authority().toLatin1() +
                               "\r\nUser-Agent: Quillpost test browser\r\nAccept: text/html\r\n\r\n";
    return browser_exchange(quint16(url.port()), request);
}

} // namespace quillpost::test

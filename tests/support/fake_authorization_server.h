#pragma once

#include "core/auth/oauth_service.h"
#include "support/scripted_https_server.h"
#include "support/test_certificates.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace quillpost::test {

/// An OAuth 2.0 authorization server for tests, over HTTPS on 127.0.0.1 with the test certificate:
/// "/authorize" (the consent page: checks the client, the loopback redirect and the S256 challenge, then
/// redirects back with a code, or with error=access_denied) and "/token" (codes with their PKCE verifier,
/// refresh tokens). Every code and token it issues starts with PASSWORD_MARK, so the scan of the test
/// session's files finds any that leaked. Safe to use from any thread.
class FakeAuthorizationServer final
{
public:
    /// The only client id the server knows.
    static const QString CLIENT_ID;

    /// One request as the server read it.
    struct Received
    {
        QString endpoint;                  // "authorize" or "token"
        QMap<QString, QString> parameters; // the query or form fields, decoded
    };

    /// With a non-empty `client_secret`, the token endpoint requires it.
    explicit FakeAuthorizationServer(const TestCertificates& certificates, const QString& client_secret = {});
    ~FakeAuthorizationServer();
    Q_DISABLE_COPY_MOVE(FakeAuthorizationServer)

    /// "https://127.0.0.1:<port>" followed by `path`.
    QString url(const QString& path) const;
    /// The authority that signed the server's certificate.
    QString ca_file() const;
    /// A provider that signs in here: CLIENT_ID, the secret, both endpoints and ca_file(); timeout 10 s.
    OAuthProvider provider(const QString& name = QStringLiteral("Microsoft")) const;

    /// What a browser does with the consent page when the user agrees (or declines, after deny_consent):
    /// fetches `consent_url` and gives the address the server redirects to, without following it. An
    /// empty address when the server refused the request itself (unknown client, bad redirect, no PKCE).
    QUrl authorize(const QUrl& consent_url) const;
    /// From now on the user declines at the consent page.
    void deny_consent(bool deny);

    /// expires_in of the access tokens issued from now on; 0 gives tokens that are expired at once.
    void set_lifetime(int seconds);
    /// From now on every refresh also issues a new refresh token and retires the one it was given.
    void set_rotation(bool rotate);
    /// From now on the token endpoint answers every request so; status 0 ends that.
    void fail_token_requests(int status, const QByteArray& body);

    /// A refresh token of a new grant, as if the user had just signed in.
    QString issue_refresh_token();
    /// The user withdrew the grant of `refresh_token`: its refresh tokens are refused with invalid_grant
    /// and its access tokens are no longer valid.
    void revoke(const QString& refresh_token);
    /// Whether `token` is an access token of this server that is neither expired nor revoked.
    bool valid_access_token(const QString& token) const;

    /// Every request received, in order.
    QList<Received> requests() const;
    /// How many token requests came with this grant_type.
    qsizetype token_requests(const QString& grant_type) const;

private:
    struct Code
    {
        QString challenge;
        QString redirect_uri;
    };
    struct Access
    {
        int grant = 0;
        QDateTime expires;
    };

    HttpsAnswer handle(const HttpsRequest& request);
    HttpsAnswer authorize_endpoint(const QMap<QString, QString>& query);
    HttpsAnswer token_endpoint(const QMap<QString, QString>& form);
    HttpsAnswer issue(int grant, bool with_refresh);

    const QString client_secret;
    const QString ca_path;
    mutable std::mutex mutex;
    std::map<QString, Code> codes;
    std::map<QString, int> refresh_grants; // live refresh tokens and their grant
    std::map<QString, Access> access_tokens;
    std::set<int> revoked;
    int next_grant = 1;
    int lifetime = 3600;
    bool rotate = false;
    bool deny = false;
    std::optional<HttpsAnswer> failure;
    QList<Received> received;
    std::unique_ptr<ScriptedHttpsServer> server; // last, so that its threads end before the state goes
};

/// The whole answer of a plain HTTP server (the program's loopback listener) to `request`, sent to
/// 127.0.0.1:`port` as a browser would; the local event loop runs meanwhile. Empty when nobody listens.
QByteArray browser_exchange(quint16 port, const QByteArray& request, int timeout_ms = 10000);
/// A browser's GET of `url` on 127.0.0.1: the whole answer, head and body.
QByteArray browser_get(const QUrl& url);

} // namespace quillpost::test

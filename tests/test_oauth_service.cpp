#include "core/auth/oauth_service.h"
#include "support/fake_authorization_server.h"
#include "support/memory_credential_backend.h"
#include "support/scripted_https_server.h"
#include "support/test_certificates.h"

#include "core/build_config.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>

#include <latch>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

// Tokens and codes are compared with QVERIFY, which prints no values: a failing test must not write
// them to its output.

namespace {

const QString REVOKED = u"Вход через Microsoft больше не действует: войдите снова в настройках аккаунта."_s;
const QString DECLINED = u"Вход через Microsoft отменён: доступ к отправке почты не разрешён."_s;

// The kind and text of the OAuthError that `call` throws.
std::pair<OAuthError::Kind, QString> failure_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const OAuthError& error) {
        return {error.kind(), error.text()};
    }
    return {OAuthError::Kind::failed, u"no error"_s};
}

QString query_value(const QUrl& url, const QString& key)
{
    return QUrlQuery(url).queryItemValue(key, QUrl::FullyDecoded);
}

// The address of the redirect with one parameter replaced (or removed, for an empty value).
// A loopback port nobody holds now, for a provider that registers one.
int free_port()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

QUrl with_parameter(const QUrl& url, const QString& key, const QString& value)
{
    QUrlQuery query(url);
    query.removeAllQueryItems(key);
    if (!value.isEmpty())
        query.addQueryItem(key, value);
    QUrl changed = url;
    changed.setQuery(query);
    return changed;
}

int status_of(const QByteArray& answer)
{
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

enum class Browser { agrees, declines, brings_provider_error };

} // namespace

class TestOAuthService : public QObject
{
    Q_OBJECT

    TestCertificates certificates;

private Q_SLOTS:
    // First, before any test installs a provider of its own.
    void presets_sign_in_with_their_provider()
    {
        const std::optional<OAuthProvider> microsoft = oauth_provider_for(u"Outlook / Microsoft 365"_s);
        QVERIFY(microsoft);
        QCOMPARE(microsoft->authorize_url, u"https://login.microsoftonline.com/common/oauth2/v2.0/authorize"_s);
        QCOMPARE(microsoft->token_url, u"https://login.microsoftonline.com/common/oauth2/v2.0/token"_s);
        QCOMPARE(
            microsoft->scope,
            u"https://outlook.office.com/SMTP.Send https://outlook.office.com/IMAP.AccessAsUser.All offline_access"_s);
        QCOMPARE(microsoft->available(), !QByteArray(QUILLPOST_MICROSOFT_CLIENT_ID).isEmpty());

        const std::optional<OAuthProvider> google = oauth_provider_for(u"Gmail"_s);
        QVERIFY(google);
        QCOMPARE(google->authorize_url, u"https://accounts.google.com/o/oauth2/v2/auth"_s);
        QCOMPARE(google->token_url, u"https://oauth2.googleapis.com/token"_s);
        QCOMPARE(google->scope, u"https://mail.google.com/"_s);
        QCOMPARE(google->client_secret, QString::fromUtf8(QUILLPOST_GOOGLE_CLIENT_SECRET));
        QCOMPARE(google->available(), !QByteArray(QUILLPOST_GOOGLE_CLIENT_ID).isEmpty());

        const std::optional<OAuthProvider> yandex = oauth_provider_for(u"Яндекс"_s);
        QVERIFY(yandex);
        QCOMPARE(yandex->authorize_url, u"https://oauth.yandex.ru/authorize"_s);
        QCOMPARE(yandex->token_url, u"https://oauth.yandex.ru/token"_s);
        QCOMPARE(yandex->scope, u"mail:smtp mail:imap_ro"_s);
        QCOMPARE(yandex->redirect_port, QUILLPOST_YANDEX_REDIRECT_PORT);
        QVERIFY(yandex->xoauth2_unannounced);
        QCOMPARE(yandex->available(), !QByteArray(QUILLPOST_YANDEX_CLIENT_ID).isEmpty());

        const std::optional<OAuthProvider> mailru = oauth_provider_for(u"Mail.ru"_s);
        QVERIFY(mailru);
        QCOMPARE(mailru->authorize_url, u"https://oauth.mail.ru/login"_s);
        QCOMPARE(mailru->token_url, u"https://oauth.mail.ru/token"_s);
        QCOMPARE(mailru->scope, u"userinfo mail.imap"_s);
        QCOMPARE(mailru->redirect_port, QUILLPOST_MAILRU_REDIRECT_PORT);
        QCOMPARE(mailru->available(), !QByteArray(QUILLPOST_MAILRU_CLIENT_ID).isEmpty());

        // Microsoft and Google announce XOAUTH2 and take any loopback port.
        QVERIFY(!microsoft->xoauth2_unannounced && !google->xoauth2_unannounced);
        QCOMPARE(microsoft->redirect_port, 0);
        QCOMPARE(google->redirect_port, 0);
        QCOMPARE(oauth_provider_for(u"Другой SMTP"_s), std::nullopt);
        // A mailbox of the other kind signs in with the same provider; a relay does not sign in.
        QCOMPARE(oauth_provider_for(u"Outlook.com"_s)->token_url, microsoft->token_url);
        QCOMPARE(oauth_provider_for(u"Google Workspace"_s)->token_url, google->token_url);
        QCOMPARE(oauth_provider_for(u"SendGrid"_s), std::nullopt);

        // A build without a client id offers the provider, but cannot sign in with it.
        OAuthProvider unregistered = *google;
        unregistered.client_id.clear();
        QVERIFY(!unregistered.available());
        const auto [kind, text] = failure_of([&] {
            OAuthSignIn sign_in(unregistered, {});
        });
        QCOMPARE(kind, OAuthError::Kind::failed);
        QCOMPARE(text, u"Вход через Google недоступен в этой сборке Quillpost."_s);

        FakeAuthorizationServer server(certificates);
        install_oauth_provider(u"Gmail"_s, server.provider(u"Google"_s));
        QCOMPARE(oauth_provider_for(u"Gmail"_s)->token_url, server.url(u"/token"_s));
        QCOMPARE(oauth_provider_for(u"Outlook / Microsoft 365"_s)->token_url, microsoft->token_url);
    }

    void pkce_pairs()
    {
        // RFC 7636 appendix B.
        QCOMPARE(Pkce::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
                 QByteArray("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
        static const QByteArray unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
        QSet<QByteArray> verifiers;
        for (int i = 0; i < 50; ++i) {
            const Pkce pkce = Pkce::make();
            QVERIFY(pkce.verifier.size() >= 43 && pkce.verifier.size() <= 128);
            for (const char c : pkce.verifier)
                QVERIFY2(unreserved.contains(c), pkce.verifier.constData());
            QCOMPARE(pkce.challenge, Pkce::challenge_of(pkce.verifier));
            verifiers.insert(pkce.verifier);
        }
        QCOMPARE(verifiers.size(), 50);
    }

    void consent_page_address()
    {
        FakeAuthorizationServer server(certificates);
        OAuthProvider provider = server.provider();
        provider.authorize_url += u"?tenant=one"_s;
        provider.consent_parameters = {{u"prompt"_s, u"consent"_s}};
        OAuthSignIn first(provider, u"first+tag@example.test"_s);
        OAuthSignIn second(provider, {});
        const QUrl url = first.url();

        QCOMPARE(url.toString(QUrl::RemoveQuery), server.url(u"/authorize"_s));
        const QUrlQuery query(url);
        QCOMPARE(query.queryItemValue(u"tenant"_s), u"one"_s);
        QCOMPARE(query.queryItemValue(u"response_type"_s), u"code"_s);
        QCOMPARE(query.queryItemValue(u"client_id"_s), FakeAuthorizationServer::CLIENT_ID);
        QCOMPARE(query.queryItemValue(u"scope"_s, QUrl::FullyDecoded), provider.scope);
        QCOMPARE(query.queryItemValue(u"code_challenge_method"_s), u"S256"_s);
        QCOMPARE(query.queryItemValue(u"prompt"_s), u"consent"_s);
        // A "+" of the address must not reach the provider as a space.
        QVERIFY(url.toEncoded().contains("login_hint=first%2Btag%40example.test"));
        QCOMPARE(query_value(url, u"login_hint"_s), u"first+tag@example.test"_s);
        QVERIFY(!second.url().toEncoded().contains("login_hint"));

        const QUrl redirect(query_value(url, u"redirect_uri"_s));
        QCOMPARE(redirect.toString(QUrl::RemovePort), u"http://127.0.0.1/"_s);
        QVERIFY(redirect.port() > 0);
        QVERIFY(query_value(url, u"state"_s).size() >= 32);
        QVERIFY(query_value(url, u"code_challenge"_s).size() == 43);
        // Each sign-in has its own port, state and challenge.
        for (const QString& key : {u"redirect_uri"_s, u"state"_s, u"code_challenge"_s})
            QVERIFY(query_value(url, key) != query_value(second.url(), key));
    }

    // Yandex and Mail.ru take only the redirect registered with them, port included: the sign-in
    // listens there, the exchange names the same address, and a refreshed or revoked grant behaves as
    // with the other providers.
    void registered_redirect_port_data()
    {
        QTest::addColumn<QString>("preset");
        QTest::newRow("Yandex") << u"Яндекс"_s;
        QTest::newRow("Mail.ru") << u"Mail.ru"_s;
    }

    void registered_redirect_port()
    {
        QFETCH(QString, preset);
        const std::optional<OAuthProvider> real = oauth_provider_for(preset);
        QVERIFY(real);
        FakeAuthorizationServer server(certificates, u"registered-secret"_s);
        OAuthProvider provider = server.provider(real->name);
        provider.scope = real->scope;
        provider.xoauth2_unannounced = real->xoauth2_unannounced;
        provider.redirect_port = free_port();

        OAuthSignIn sign_in(provider, u"user@example.test"_s);
        QSignalSpy succeeded(&sign_in, &OAuthSignIn::succeeded);
        const QString redirect = u"http://127.0.0.1:%1/"_s.arg(provider.redirect_port);
        QCOMPARE(query_value(sign_in.url(), u"redirect_uri"_s), redirect);
        // A second sign-in cannot wait on the same port, and says which.
        const auto [busy_kind, busy_text] = failure_of([&] {
            OAuthSignIn second(provider, {});
        });
        QCOMPARE(busy_kind, OAuthError::Kind::failed);
        QVERIFY2(busy_text.startsWith(u"Не удалось начать вход через "_s + real->name +
                                      u": программе не удалось открыть порт "_s +
                                      QString::number(provider.redirect_port)),
                 qPrintable(busy_text));

        const QUrl back = server.authorize(sign_in.url());
        QCOMPARE(back.toString(QUrl::RemoveQuery), redirect);
        QCOMPARE(status_of(browser_get(back)), 200);
        QCOMPARE(succeeded.size(), 1);
        const auto tokens = succeeded.first().first().value<OAuthTokens>();
        const QList<FakeAuthorizationServer::Received> requests = server.requests();
        const auto exchange = *std::find_if(requests.begin(), requests.end(), [](const auto& request) {
            return request.parameters.value(u"grant_type"_s) == u"authorization_code";
        });
        QCOMPARE(exchange.parameters.value(u"redirect_uri"_s), redirect);
        QCOMPARE(exchange.parameters.value(u"client_secret"_s), u"registered-secret"_s);

        OAuthTokenSource source(provider, tokens.refresh_token);
        QVERIFY(source.xoauth2_unannounced() == real->xoauth2_unannounced);
        QVERIFY(server.valid_access_token(source.access_token()));
        server.revoke(tokens.refresh_token);
        const auto [kind, text] = failure_of([&] {
            refresh_tokens(provider, tokens.refresh_token);
        });
        QCOMPARE(kind, OAuthError::Kind::revoked);
        QCOMPARE(text, u"Вход через "_s + real->name + u" больше не действует: войдите снова в настройках аккаунта."_s);
    }

    void sign_in_outcomes_data()
    {
        QTest::addColumn<Browser>("browser");
        QTest::addColumn<int>("token_status"); // 0: the token endpoint answers as it should
        QTest::addColumn<QByteArray>("token_body");
        QTest::addColumn<int>("kind"); // -1: success
        QTest::addColumn<QString>("text");

        QTest::newRow("agreed") << Browser::agrees << 0 << QByteArray() << -1 << QString();
        QTest::newRow("declined") << Browser::declines << 0 << QByteArray() << int(OAuthError::Kind::cancelled)
                                  << DECLINED;
        QTest::newRow("provider error")
            << Browser::brings_provider_error << 0 << QByteArray() << int(OAuthError::Kind::failed)
            << u"Вход через Microsoft не выполнен: invalid_scope: The scope is not valid."_s;
        QTest::newRow("exchange refused")
            << Browser::agrees << 401
            << QByteArray(R"({"error": "invalid_client", "error_description": "AADSTS7000218: no client secret."})")
            << int(OAuthError::Kind::failed)
            << u"Сервер входа Microsoft отказал: invalid_client: AADSTS7000218: no client secret."_s;
        QTest::newRow("token endpoint down")
            << Browser::agrees << 503 << QByteArray("busy") << int(OAuthError::Kind::network)
            << u"Сервер входа Microsoft временно недоступен (код 503)."_s;
        QTest::newRow("no refresh token")
            << Browser::agrees << 200 << QByteArray(R"({"access_token": "x", "token_type": "Bearer"})")
            << int(OAuthError::Kind::failed)
            << u"Microsoft не выдал разрешение на постоянный доступ к отправке почты. Попробуйте войти ещё раз."_s;
    }

    void sign_in_outcomes()
    {
        QFETCH(Browser, browser);
        QFETCH(int, token_status);
        QFETCH(QByteArray, token_body);
        QFETCH(int, kind);
        QFETCH(QString, text);
        FakeAuthorizationServer server(certificates, u"not-so-secret"_s);
        server.deny_consent(browser == Browser::declines);
        server.fail_token_requests(token_status, token_body);
        OAuthSignIn sign_in(server.provider(), u"user@example.test"_s);
        QSignalSpy succeeded(&sign_in, &OAuthSignIn::succeeded);
        QSignalSpy failed(&sign_in, &OAuthSignIn::failed);

        QUrl back = server.authorize(sign_in.url());
        QVERIFY(back.isValid());
        QCOMPARE(back.toString(QUrl::RemoveQuery), query_value(sign_in.url(), u"redirect_uri"_s));
        if (browser == Browser::brings_provider_error) {
            back = with_parameter(with_parameter(back, u"code"_s, {}), u"error"_s, u"invalid_scope"_s);
            back = with_parameter(back, u"error_description"_s, u"The scope is not valid."_s);
        }
        const QByteArray page = browser_get(back);

        QCOMPARE(status_of(page), 200);
        QVERIFY(page.contains("Content-Type: text/html; charset=utf-8"));
        QCOMPARE(succeeded.size() + failed.size(), 1);
        const bool exchanged = browser == Browser::agrees;
        QCOMPARE(server.token_requests(u"authorization_code"_s), exchanged ? 1 : 0);
        if (kind < 0) {
            QCOMPARE(succeeded.size(), 1);
            QVERIFY(page.contains(u"Вход выполнен"_s.toUtf8()));
            const auto tokens = succeeded.first().first().value<OAuthTokens>();
            QVERIFY(server.valid_access_token(tokens.access_token));
            QVERIFY(!tokens.refresh_token.isEmpty());
            QVERIFY(qAbs(QDateTime::currentDateTimeUtc().secsTo(tokens.expires_at) - 3600) < 60);
            // The refresh token is one the server honours.
            QVERIFY(server.valid_access_token(refresh_tokens(server.provider(), tokens.refresh_token).access_token));
        } else {
            QCOMPARE(failed.size(), 1);
            QCOMPARE(failed.first().at(0).toString(), text);
            QCOMPARE(int(failed.first().at(1).value<OAuthError::Kind>()), kind);
            QVERIFY(page.contains(u"Вход не выполнен"_s.toUtf8()));
            QVERIFY(page.contains(text.toHtmlEscaped().toUtf8()));
            QVERIFY(!text.contains(PASSWORD_MARK));
            for (const FakeAuthorizationServer::Received& request : server.requests()) {
                for (const QString& value : request.parameters)
                    QVERIFY(value.size() < 8 || !text.contains(value));
            }
        }
        if (exchanged) {
            const QList<FakeAuthorizationServer::Received> requests = server.requests();
            const auto exchange = *std::find_if(requests.begin(), requests.end(), [](const auto& request) {
                return request.parameters.value(u"grant_type"_s) == u"authorization_code";
            });
            QCOMPARE(exchange.parameters.value(u"redirect_uri"_s), query_value(sign_in.url(), u"redirect_uri"_s));
            QCOMPARE(exchange.parameters.value(u"client_secret"_s), u"not-so-secret"_s);
            QVERIFY(exchange.parameters.value(u"code"_s) == query_value(back, u"code"_s));
        }
        // One result only: the listener is gone.
        QCOMPARE(browser_get(back), QByteArray());
        QCOMPARE(succeeded.size() + failed.size(), 1);
    }

    void stray_requests_leave_the_sign_in_waiting_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::newRow("icon") << QByteArray("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 404;
        QTest::newRow("root without a code") << QByteArray("GET /?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 404;
        QTest::newRow("other path with a code")
            << QByteArray("GET /other?code=1&state=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 404;
        QTest::newRow("post") << QByteArray("POST /?code=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n") << 405;
        QTest::newRow("endless head, dropped") << QByteArray("GET /?code=") + QByteArray(40000, 'a') << 0;
    }

    void stray_requests_leave_the_sign_in_waiting()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        FakeAuthorizationServer server(certificates);
        OAuthSignIn sign_in(server.provider(), {});
        QSignalSpy succeeded(&sign_in, &OAuthSignIn::succeeded);
        QSignalSpy failed(&sign_in, &OAuthSignIn::failed);
        const QUrl back = server.authorize(sign_in.url());

        // A connection that never says a word stays open meanwhile.
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, quint16(back.port()));
        QVERIFY(silent.waitForConnected(5000));

        QCOMPARE(status_of(browser_exchange(quint16(back.port()), request)), status);
        QCOMPARE(succeeded.size() + failed.size(), 0);
        QCOMPARE(status_of(browser_get(back)), 200);
        QCOMPARE(succeeded.size(), 1);
        QTRY_COMPARE(silent.state(), QAbstractSocket::UnconnectedState);
    }

    // Anyone on the machine can reach the listener: a redirect that is not this sign-in's, however often it
    // comes, is refused, and the sign-in goes on waiting for its own.
    void foreign_redirects_leave_the_sign_in_waiting()
    {
        FakeAuthorizationServer server(certificates);
        OAuthSignIn sign_in(server.provider(), {});
        QSignalSpy succeeded(&sign_in, &OAuthSignIn::succeeded);
        QSignalSpy failed(&sign_in, &OAuthSignIn::failed);
        const QUrl back = server.authorize(sign_in.url());
        QUrlQuery twice(back);
        twice.addQueryItem(u"state"_s, query_value(back, u"state"_s));
        QUrl state_twice = back;
        state_twice.setQuery(twice);
        const QList<QUrl> foreign = {
            with_parameter(back, u"state"_s, u"another-sign-in"_s),
            with_parameter(back, u"state"_s, {}),
            state_twice,
            with_parameter(with_parameter(with_parameter(back, u"code"_s, {}), u"error"_s, u"access_denied"_s),
                           u"state"_s, u"guessed"_s),
        };
        for (int round = 0; round < 3; ++round) {
            for (const QUrl& url : foreign) {
                const QByteArray page = browser_get(url);
                QCOMPARE(status_of(page), 400);
                QVERIFY(page.contains(u"Ответ не принят"_s.toUtf8()));
                QCOMPARE(succeeded.size() + failed.size(), 0);
            }
        }
        QCOMPARE(server.token_requests(u"authorization_code"_s), 0);

        QCOMPARE(status_of(browser_get(back)), 200);
        QCOMPARE(succeeded.size(), 1);
        QCOMPARE(failed.size(), 0);
        QCOMPARE(server.token_requests(u"authorization_code"_s), 1);
    }

    // The browser still gets its page when the window drops the sign-in as soon as it has the result.
    void sign_in_deleted_on_its_result()
    {
        FakeAuthorizationServer server(certificates);
        auto sign_in = std::make_unique<OAuthSignIn>(server.provider(), QString());
        bool result = false;
        connect(sign_in.get(), &OAuthSignIn::succeeded, this, [&] {
            result = true;
            sign_in.reset();
        });
        const QByteArray page = browser_get(server.authorize(sign_in->url()));
        QVERIFY(result);
        QCOMPARE(status_of(page), 200);
        QVERIFY(page.contains(u"Вход выполнен"_s.toUtf8()));
    }

    void cancelled_sign_in_stops_listening()
    {
        FakeAuthorizationServer server(certificates);
        OAuthSignIn sign_in(server.provider(), {});
        QSignalSpy succeeded(&sign_in, &OAuthSignIn::succeeded);
        QSignalSpy failed(&sign_in, &OAuthSignIn::failed);
        const QUrl back = server.authorize(sign_in.url());
        sign_in.cancel();
        QCOMPARE(browser_get(back), QByteArray());
        QCOMPARE(succeeded.size() + failed.size(), 0);
        QCOMPARE(server.token_requests(u"authorization_code"_s), 0);
    }

    void refresh_failures_data()
    {
        QTest::addColumn<int>("status"); // 0: the grant is revoked
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("revoked") << 0 << QByteArray() << int(OAuthError::Kind::revoked) << REVOKED;
        QTest::newRow("consent needed again")
            << 400 << QByteArray(R"({"error": "interaction_required"})") << int(OAuthError::Kind::revoked) << REVOKED;
        QTest::newRow("refused, quoting the token")
            << 400 << QByteArray(R"({"error": "invalid_request", "error_description": "Bad token TOKEN\nsee docs"})")
            << int(OAuthError::Kind::failed)
            << u"Сервер входа Microsoft отказал: invalid_request: Bad token … see docs"_s;
        QTest::newRow("refused without words") << 400 << QByteArray("<html>") << int(OAuthError::Kind::failed)
                                               << u"Сервер входа Microsoft отказал (код 400)."_s;
        QTest::newRow("rate limited") << 429 << QByteArray(R"({"error": "slow_down"})")
                                      << int(OAuthError::Kind::network)
                                      << u"Сервер входа Microsoft временно недоступен (код 429)."_s;
        const QString malformed = u"Сервер входа Microsoft прислал ответ, который не удалось разобрать."_s;
        QTest::newRow("not JSON") << 200 << QByteArray("<html>") << int(OAuthError::Kind::failed) << malformed;
        QTest::newRow("no access token") << 200 << QByteArray(R"({"token_type": "Bearer"})")
                                         << int(OAuthError::Kind::failed) << malformed;
        QTest::newRow("not a bearer token") << 200 << QByteArray(R"({"access_token": "x", "token_type": "mac"})")
                                            << int(OAuthError::Kind::failed) << malformed;
        QTest::newRow("endless answer") << 200 << QByteArray(100000, ' ') << int(OAuthError::Kind::failed)
                                        << u"Сервер входа Microsoft прислал слишком большой ответ."_s;
    }

    void refresh_failures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, kind);
        QFETCH(QString, text);
        FakeAuthorizationServer server(certificates);
        const QString token = server.issue_refresh_token();
        if (status == 0)
            server.revoke(token);
        server.fail_token_requests(status, body.replace("TOKEN", token.toUtf8()));
        const auto [error_kind, error_text] = failure_of([&] {
            refresh_tokens(server.provider(), token);
        });
        QCOMPARE(error_text, text);
        QCOMPARE(int(error_kind), kind);
        QCOMPARE(server.token_requests(u"refresh_token"_s), 1);
    }

    void unreachable_token_endpoint()
    {
        OAuthProvider provider;
        provider.name = u"Google"_s;
        provider.client_id = u"id"_s;
        provider.ca_file = certificates.ca_file();
        provider.timeout = 1;

        ScriptedHttpsServer silent(certificates.server(), HttpsAnswer{200, {}, "application/json", true, {}});
        provider.token_url = silent.base_url() + u"/token"_s;
        QCOMPARE(failure_of([&] {
                     refresh_tokens(provider, test_password(u"r"_s));
                 }),
                 std::pair(OAuthError::Kind::network,
                           u"Не удалось связаться с сервером входа Google: сервер не ответил вовремя."_s));

        ScriptedHttpsServer impostor(certificates.untrusted(), HttpsAnswer{});
        provider.token_url = impostor.base_url() + u"/token"_s;
        QCOMPARE(failure_of([&] {
                     refresh_tokens(provider, test_password(u"r"_s));
                 }),
                 std::pair(OAuthError::Kind::failed,
                           u"Не удалось связаться с сервером входа Google: сертификат сервера не прошёл проверку."_s));
        QVERIFY(impostor.requests().isEmpty());

        provider.token_url = u"http://127.0.0.1:%1/token"_s.arg(silent.port());
        QCOMPARE(failure_of([&] {
                     refresh_tokens(provider, test_password(u"r"_s));
                 }).second,
                 u"Не удалось связаться с сервером входа Google: адрес сервера входа не является адресом https."_s);

        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        provider.token_url = u"https://127.0.0.1:%1/token"_s.arg(closed.serverPort());
        closed.close();
        QCOMPARE(failure_of([&] {
                     refresh_tokens(provider, test_password(u"r"_s));
                 }).first,
                 OAuthError::Kind::network);
    }

    void token_source_refreshes_data()
    {
        QTest::addColumn<int>("lifetime");
        QTest::addColumn<bool>("rotation");
        QTest::addColumn<int>("refreshes"); // for three calls
        QTest::newRow("hour-long token is kept") << 3600 << false << 1;
        QTest::newRow("token ending within a minute") << 50 << false << 3;
        QTest::newRow("expired token") << 0 << false << 3;
        QTest::newRow("rotated refresh tokens") << 0 << true << 3;
        QTest::newRow("rotation, token kept") << 3600 << true << 1;
    }

    void token_source_refreshes()
    {
        QFETCH(int, lifetime);
        QFETCH(bool, rotation);
        QFETCH(int, refreshes);
        FakeAuthorizationServer server(certificates);
        server.set_lifetime(lifetime);
        server.set_rotation(rotation);
        const QString first_refresh = server.issue_refresh_token();
        OAuthTokenSource source(server.provider(), first_refresh);

        QSet<QString> tokens;
        for (int call = 0; call < 3; ++call) {
            const QString token = source.access_token();
            QCOMPARE(server.valid_access_token(token), lifetime > 0);
            tokens.insert(token);
        }
        QCOMPARE(server.token_requests(u"refresh_token"_s), refreshes);
        QCOMPARE(tokens.size(), refreshes);
        // A rotated refresh token replaces the one before, which the server no longer takes.
        QCOMPARE(source.refresh_token() != first_refresh, rotation);
        refresh_tokens(server.provider(), source.refresh_token());
    }

    void token_source_invalidation()
    {
        FakeAuthorizationServer server(certificates);
        OAuthTokenSource source(server.provider(), server.issue_refresh_token());
        const QString first = source.access_token();
        source.invalidate(u"some other token"_s);
        QVERIFY(source.access_token() == first);
        QCOMPARE(server.token_requests(u"refresh_token"_s), 1);

        source.invalidate(first);
        const QString second = source.access_token();
        QVERIFY(second != first);
        // A refusal of the older token, reported late, leaves the newer one alone.
        source.invalidate(first);
        QVERIFY(source.access_token() == second);
        QCOMPARE(server.token_requests(u"refresh_token"_s), 2);
    }

    void token_source_revoked()
    {
        FakeAuthorizationServer server(certificates);
        const QString refresh = server.issue_refresh_token();
        OAuthTokenSource source(server.provider(), refresh);
        const QString token = source.access_token();
        server.revoke(refresh);
        QVERIFY(!server.valid_access_token(token));
        source.invalidate(token);
        QCOMPARE(failure_of([&] {
                     source.access_token();
                 }),
                 std::pair(OAuthError::Kind::revoked, REVOKED));
        QCOMPARE(failure_of([&] {
                     OAuthTokenSource(server.provider(), QString()).access_token();
                 }),
                 std::pair(OAuthError::Kind::revoked, REVOKED));
        QCOMPARE(server.token_requests(u"refresh_token"_s), 2);
    }

    // The window and the worker ask at once: one refresh serves both.
    void token_source_shared_by_threads()
    {
        FakeAuthorizationServer server(certificates);
        for (int round = 1; round <= 5; ++round) {
            OAuthTokenSource source(server.provider(), server.issue_refresh_token());
            QString tokens[2];
            std::latch start(2);
            const auto ask = [&](int index) {
                start.arrive_and_wait();
                tokens[index] = source.access_token();
            };
            std::thread one(ask, 0);
            std::thread two(ask, 1);
            one.join();
            two.join();
            QVERIFY(!tokens[0].isEmpty());
            QVERIFY(tokens[0] == tokens[1]);
            QCOMPARE(server.token_requests(u"refresh_token"_s), round);
        }
    }
};

QTEST_GUILESS_MAIN(TestOAuthService)
#include "test_oauth_service.moc"

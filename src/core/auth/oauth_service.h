#pragma once

#include "core/auth/access_token.h"
#include "core/text/error.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class QTcpServer;

namespace quillpost {

/// An identity provider an account can sign in with instead of a password (OAuth 2.0, RFC 6749).
struct OAuthProvider
{
    QString name;          // shown to the user: "Microsoft", "Google", "Яндекс", "Mail.ru"
    QString authorize_url; // the consent page the browser opens
    QString token_url;     // where codes and refresh tokens are exchanged for access tokens
    QString client_id;     // empty: this build cannot sign in with the provider
    QString client_secret; // Google's installed-app clients have one; it is no secret in a desktop program
    QString scope;         // what the token may do: send mail over SMTP, and be refreshed
    QString ca_file;       // PEM authorities to trust instead of the system store; empty: the system store
    int timeout = 30;      // seconds for one exchange with the token endpoint
    // The port of the registered loopback redirect for a provider that matches the redirect address in
    // full (Yandex, Mail.ru); 0: any port the system gives, as RFC 8252 section 7.3 lets a client choose.
    int redirect_port = 0;
    // The provider's mail servers take XOAUTH2 without announcing it in EHLO (Yandex documents this).
    bool xoauth2_unannounced = false;
    // Further parameters of the consent page (Google: what makes it issue a refresh token).
    QList<std::pair<QString, QString>> consent_parameters;

    /// Whether this build can sign in with the provider at all.
    bool available() const
    {
        return !client_id.isEmpty();
    }
};

/// The provider a settings preset signs in with ("Outlook / Microsoft 365" and "Outlook.com": Microsoft,
/// "Gmail" and "Google Workspace": Google, "Яндекс": Yandex, "Mail.ru": Mail.ru), or nothing for a preset without sign-in. Built from the build's client ids
/// unless a test installed one.
std::optional<OAuthProvider> oauth_provider_for(const QString& preset);
/// Replaces the provider of `preset` for the rest of the process (tests point it at a local server);
/// nothing restores the build's one.
void install_oauth_provider(const QString& preset, const OAuthProvider& provider);

/// A failed sign-in or token exchange, with a Russian text fit to show as it is.
class OAuthError final : public TokenError
{
public:
    enum class Kind {
        failed,   // anything else: a refused request, a malformed answer, a bad certificate
        network,  // no answer: the provider may be reachable again later
        revoked,  // the provider refused the refresh token ("invalid_grant"): the user must sign in again
        cancelled // the user declined consent or closed the sign-in
    };
    explicit OAuthError(const QString& text, Kind kind = Kind::failed);
    Kind kind() const;

private:
    Kind error_kind;
};

/// What a successful exchange gives.
struct OAuthTokens
{
    QString access_token;
    QString refresh_token; // empty when the provider sent none (a refresh that does not rotate it)
    QDateTime expires_at;  // UTC; invalid when the provider named no lifetime
};

/// A PKCE pair (RFC 7636): a random verifier and its S256 challenge.
struct Pkce
{
    QByteArray verifier;
    QByteArray challenge;
    static Pkce make();
    /// The S256 challenge of `verifier`.
    static QByteArray challenge_of(const QByteArray& verifier);
};

/// One sign-in with the authorization code flow and PKCE, the answer coming back to a loopback redirect
/// on 127.0.0.1 and a port the system picks (RFC 8252). The caller opens `url()` in the browser.
class OAuthSignIn final : public QObject
{
    Q_OBJECT

public:
    /// Starts listening; throws OAuthError when no loopback port can be had.
    OAuthSignIn(OAuthProvider provider, const QString& login_hint, QObject* parent = nullptr);
    ~OAuthSignIn() override;
    Q_DISABLE_COPY_MOVE(OAuthSignIn)

    /// The consent page's address with client id, redirect, scope, state and code challenge.
    QUrl url() const;
    /// Ends the sign-in without a result; `failed` is not emitted.
    void cancel();

Q_SIGNALS:
    /// The browser came back with a code and it was exchanged (blocking, on this object's thread).
    void succeeded(const quillpost::OAuthTokens& tokens);
    /// The browser came back with an error, a wrong state, or the exchange failed.
    void failed(const QString& text, quillpost::OAuthError::Kind kind);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

/// Trades the code the browser brought back for tokens at the provider's token endpoint (blocking).
OAuthTokens exchange_code(const OAuthProvider& provider, const QString& code, const QString& redirect_uri,
                          const QByteArray& verifier);
/// Trades a refresh token for an access token at the provider's token endpoint (blocking).
OAuthTokens refresh_tokens(const OAuthProvider& provider, const QString& refresh_token);

/// Keeps one account's access token fresh for the window and the worker thread alike.
class OAuthTokenSource final : public AccessTokenSource
{
public:
    OAuthTokenSource(OAuthProvider provider, QString refresh_token);

    QString access_token() override;
    void invalidate(const QString& token) override;
    /// The newest refresh token: providers may hand out a new one with every refresh.
    QString refresh_token() const;
    bool xoauth2_unannounced() const override;

private:
    const OAuthProvider provider;
    mutable std::mutex mutex;
    QString current_refresh;
    QString current_access;
    QDateTime expires_at;
};

} // namespace quillpost

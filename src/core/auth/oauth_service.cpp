#include "core/auth/oauth_service.h"

#include "core/config.h"
#include "core/net/https_exchange.h"
#include "core/text/json.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <map>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

const QString MICROSOFT_PRESET = u"Outlook / Microsoft 365"_s;
const QString GOOGLE_PRESET = u"Gmail"_s;
const QString OUTLOOK_COM_PRESET = u"Outlook.com"_s;
const QString WORKSPACE_PRESET = u"Google Workspace"_s;
const QString YANDEX_PRESET = u"Яндекс"_s;
const QString MAILRU_PRESET = u"Mail.ru"_s;

// A token endpoint answers in a few hundred bytes; anything far larger is not one.
constexpr qint64 MAX_TOKEN_ANSWER = 64 * 1024;
// A provider's own words in an error text: enough to name the cause, never a page of it.
constexpr qsizetype MAX_DETAIL = 300;
// An access token this close to its end is not handed out: a letter may take that long to send.
constexpr qint64 EXPIRY_MARGIN = 60;

OAuthProvider microsoft()
{
    OAuthProvider provider;
    provider.name = u"Microsoft"_s;
    provider.authorize_url = u"https://login.microsoftonline.com/common/oauth2/v2.0/authorize"_s;
    provider.token_url = u"https://login.microsoftonline.com/common/oauth2/v2.0/token"_s;
    provider.client_id = MICROSOFT_CLIENT_ID.toString();
    // offline_access is what makes Microsoft issue a refresh token; IMAP.AccessAsUser.All lets the same
    // sign-in read the answers and copy letters to "Sent". A refresh token granted before keeps its old
    // rights: its IMAP login is refused, and only then is the user asked to sign in again.
    provider.scope = u"https://outlook.office.com/SMTP.Send https://outlook.office.com/IMAP.AccessAsUser.All "
                     u"offline_access"_s;
    return provider;
}

OAuthProvider google()
{
    OAuthProvider provider;
    provider.name = u"Google"_s;
    provider.authorize_url = u"https://accounts.google.com/o/oauth2/v2/auth"_s;
    provider.token_url = u"https://oauth2.googleapis.com/token"_s;
    provider.client_id = GOOGLE_CLIENT_ID.toString();
    provider.client_secret = GOOGLE_CLIENT_SECRET.toString();
    provider.scope = u"https://mail.google.com/"_s;
    // Google issues a refresh token only for offline access, and only on a consent actually shown.
    provider.consent_parameters = {{u"access_type"_s, u"offline"_s}, {u"prompt"_s, u"consent"_s}};
    return provider;
}

// Yandex ID: the rights an application may ask for are chosen when it is registered; the scope asks for
// sending over SMTP and reading over IMAP. Its mail servers accept XOAUTH2 without announcing it.
OAuthProvider yandex()
{
    OAuthProvider provider;
    provider.name = u"Яндекс"_s;
    provider.authorize_url = u"https://oauth.yandex.ru/authorize"_s;
    provider.token_url = u"https://oauth.yandex.ru/token"_s;
    provider.client_id = YANDEX_CLIENT_ID.toString();
    provider.client_secret = YANDEX_CLIENT_SECRET.toString();
    provider.scope = u"mail:smtp mail:imap_ro"_s;
    provider.redirect_port = YANDEX_REDIRECT_PORT;
    provider.xoauth2_unannounced = true;
    // Shows the consent page even to a user who agreed before, so that the account chosen there is the
    // one the settings name.
    provider.consent_parameters = {{u"force_confirm"_s, u"yes"_s}};
    return provider;
}

// Mail.ru OAuth: "mail.imap" is the right its mail servers take for XOAUTH2 and is granted only
// together with "userinfo".
OAuthProvider mailru()
{
    OAuthProvider provider;
    provider.name = u"Mail.ru"_s;
    provider.authorize_url = u"https://oauth.mail.ru/login"_s;
    provider.token_url = u"https://oauth.mail.ru/token"_s;
    provider.client_id = MAILRU_CLIENT_ID.toString();
    provider.client_secret = MAILRU_CLIENT_SECRET.toString();
    provider.scope = u"userinfo mail.imap"_s;
    provider.redirect_port = MAILRU_REDIRECT_PORT;
    provider.xoauth2_unannounced = true;
    return provider;
}

struct Registry
{
    std::mutex mutex;
    std::map<QString, OAuthProvider> installed;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

using Form = QList<std::pair<QString, QString>>;

// application/x-www-form-urlencoded (RFC 6749 appendix B), every reserved character escaped.
QByteArray form_body(const Form& fields)
{
    QByteArray body;
    for (const auto& [key, value] : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

struct Reply
{
    long status = 0;
    QByteArray body;
};

// One POST to the token endpoint. libcurl's own description of a failure is left out of every text: it
// may quote the request.
Reply post_form(const OAuthProvider& provider, const Form& fields)
{
    HttpsRequest request;
    request.url = provider.token_url.toUtf8();
    request.ca_file = provider.ca_file;
    request.timeout = provider.timeout;
    request.max_answer = MAX_TOKEN_ANSWER;
    request.post = true;
    request.body = form_body(fields);
    request.headers = {"Accept: application/json"};
    try {
        const HttpsReply reply = https_exchange(request);
        return {reply.status, reply.body};
    } catch (const HttpsFailure& failure) {
        if (failure.too_large)
            throw OAuthError(u"Сервер входа "_s + provider.name + u" прислал слишком большой ответ."_s);
        QString text = transfer_text(failure, u"адрес сервера входа не является адресом https"_s);
        if (text.isEmpty())
            text = u"ошибка сети ("_s + library_text(failure) + u')';
        throw OAuthError(u"Не удалось связаться с сервером входа "_s + provider.name + u": "_s + text + u'.',
                         network_failure(failure) ? OAuthError::Kind::network : OAuthError::Kind::failed);
    }
}

// The provider's own words, fit to show: one line, cut short, and without any secret of the request,
// which a server may quote back.
QString provider_words(const QString& words, const QStringList& secrets)
{
    QString text = words;
    for (const QString& secret : secrets) {
        if (!secret.isEmpty())
            text.replace(secret, u"…"_s);
    }
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = u' ';
    }
    text = text.simplified();
    const QString cut = cut_code_points(text, MAX_DETAIL);
    return cut.size() < text.size() ? cut + u'…' : cut;
}

QString json_text(const Json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? json_to_qstring(*found) : QString();
}

QString revoked_text(const OAuthProvider& provider)
{
    return u"Вход через "_s + provider.name + u" больше не действует: войдите снова в настройках аккаунта."_s;
}

// RFC 6749 section 5.2: the error answer names its cause in "error".
[[noreturn]] void refused(const OAuthProvider& provider, const Reply& reply, bool refreshing,
                          const QStringList& secrets)
{
    Json answer;
    try {
        answer = Json::parse(reply.body.begin(), reply.body.end());
    } catch (const Json::exception&) {
    }
    const QString error = answer.is_object() ? json_text(answer, "error") : QString();
    // A refresh token the provider no longer honours, or one that needs the user at the consent page
    // again (Microsoft's "interaction_required"): only a new sign-in helps.
    if (refreshing && (error == u"invalid_grant" || error == u"interaction_required"))
        throw OAuthError(revoked_text(provider), OAuthError::Kind::revoked);
    const QString code = u"код "_s + QString::number(reply.status);
    if (reply.status >= 500 || reply.status == 429) {
        throw OAuthError(u"Сервер входа "_s + provider.name + u" временно недоступен ("_s + code + u")."_s,
                         OAuthError::Kind::network);
    }
    if (error.isEmpty())
        throw OAuthError(u"Сервер входа "_s + provider.name + u" отказал ("_s + code + u")."_s);
    QString detail = provider_words(error, secrets);
    const QString description = provider_words(json_text(answer, "error_description"), secrets);
    if (!description.isEmpty())
        detail += u": "_s + description;
    throw OAuthError(u"Сервер входа "_s + provider.name + u" отказал: "_s + detail);
}

QDateTime expiry_of(const Json& answer)
{
    const auto found = answer.find("expires_in");
    if (found == answer.end())
        return {};
    qint64 seconds = -1;
    if (found->is_number_integer() || found->is_number_unsigned())
        seconds = found->get<qint64>();
    else if (found->is_number_float())
        seconds = qint64(found->get<double>());
    else if (found->is_string()) // some servers send the number as text
        seconds = json_to_qstring(*found).toLongLong();
    if (seconds < 0 || seconds > 10LL * 365 * 24 * 3600)
        return {};
    return QDateTime::currentDateTimeUtc().addSecs(seconds);
}

OAuthTokens tokens_from(const OAuthProvider& provider, const Reply& reply, bool refreshing, const QStringList& secrets)
{
    if (reply.status != 200)
        refused(provider, reply, refreshing, secrets);
    const QString malformed = u"Сервер входа "_s + provider.name + u" прислал ответ, который не удалось разобрать."_s;
    Json answer;
    try {
        answer = Json::parse(reply.body.begin(), reply.body.end());
    } catch (const Json::exception&) {
        throw OAuthError(malformed);
    }
    if (!answer.is_object())
        throw OAuthError(malformed);
    OAuthTokens tokens;
    tokens.access_token = json_text(answer, "access_token");
    tokens.refresh_token = json_text(answer, "refresh_token");
    tokens.expires_at = expiry_of(answer);
    const QString type = json_text(answer, "token_type");
    if (tokens.access_token.isEmpty() || (!type.isEmpty() && type.compare(u"Bearer"_s, Qt::CaseInsensitive) != 0))
        throw OAuthError(malformed);
    return tokens;
}

Form client_fields(const OAuthProvider& provider)
{
    Form fields{{u"client_id"_s, provider.client_id}};
    if (!provider.client_secret.isEmpty())
        fields.append({u"client_secret"_s, provider.client_secret});
    return fields;
}

} // namespace

std::optional<OAuthProvider> oauth_provider_for(const QString& preset)
{
    {
        Registry& r = registry();
        const std::lock_guard lock(r.mutex);
        const auto found = r.installed.find(preset);
        if (found != r.installed.end())
            return found->second;
    }
    // A mailbox of either kind signs in with its provider alike.
    if (preset == MICROSOFT_PRESET || preset == OUTLOOK_COM_PRESET)
        return microsoft();
    if (preset == GOOGLE_PRESET || preset == WORKSPACE_PRESET)
        return google();
    if (preset == YANDEX_PRESET)
        return yandex();
    if (preset == MAILRU_PRESET)
        return mailru();
    return std::nullopt;
}

void install_oauth_provider(const QString& preset, const OAuthProvider& provider)
{
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    r.installed.insert_or_assign(preset, provider);
}

namespace {

// What a failed sign-in or refresh means for sending: a declined consent sends nothing either.
TokenError::Kind sending_kind(OAuthError::Kind kind)
{
    switch (kind) {
    case OAuthError::Kind::network:
        return TokenError::Kind::network;
    case OAuthError::Kind::revoked:
        return TokenError::Kind::revoked;
    case OAuthError::Kind::failed:
    case OAuthError::Kind::cancelled:
        break;
    }
    return TokenError::Kind::failed;
}

} // namespace

OAuthError::OAuthError(const QString& text, Kind kind) : TokenError(text, sending_kind(kind)), error_kind(kind)
{
}

OAuthError::Kind OAuthError::kind() const
{
    return error_kind;
}

Pkce Pkce::make()
{
    // RFC 7636 section 4.1: 43 to 128 unreserved characters; 64 of 66 give 386 bits, drawn from the
    // system's cryptographic source.
    static constexpr char UNRESERVED[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    constexpr quint32 count = sizeof UNRESERVED - 1;
    Pkce pkce;
    pkce.verifier.resize(64);
    for (char& c : pkce.verifier)
        c = UNRESERVED[QRandomGenerator::system()->bounded(count)];
    pkce.challenge = challenge_of(pkce.verifier);
    return pkce;
}

QByteArray Pkce::challenge_of(const QByteArray& verifier)
{
    // RFC 7636 section 4.2: S256, BASE64URL(SHA256(ASCII(verifier))) without padding.
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

OAuthTokens exchange_code(const OAuthProvider& provider, const QString& code, const QString& redirect_uri,
                          const QByteArray& verifier)
{
    // RFC 6749 section 4.1.3 with the verifier of RFC 7636 section 4.5.
    Form fields{{u"grant_type"_s, u"authorization_code"_s},
                {u"code"_s, code},
                {u"redirect_uri"_s, redirect_uri},
                {u"code_verifier"_s, QString::fromLatin1(verifier)}};
    fields.append(client_fields(provider));
    const QStringList secrets{code, QString::fromLatin1(verifier), provider.client_secret};
    OAuthTokens tokens = tokens_from(provider, post_form(provider, fields), false, secrets);
    // Without a refresh token the account could send only for the next hour.
    if (tokens.refresh_token.isEmpty()) {
        throw OAuthError(provider.name + u" не выдал разрешение на постоянный доступ к отправке почты. "_s
                                         u"Попробуйте войти ещё раз."_s);
    }
    return tokens;
}

OAuthTokens refresh_tokens(const OAuthProvider& provider, const QString& refresh_token)
{
    if (refresh_token.isEmpty())
        throw OAuthError(revoked_text(provider), OAuthError::Kind::revoked);
    // RFC 6749 section 6.
    Form fields{{u"grant_type"_s, u"refresh_token"_s}, {u"refresh_token"_s, refresh_token}};
    fields.append(client_fields(provider));
    return tokens_from(provider, post_form(provider, fields), true, {refresh_token, provider.client_secret});
}

OAuthTokenSource::OAuthTokenSource(OAuthProvider provider, QString refresh_token)
    : provider(std::move(provider)), current_refresh(std::move(refresh_token))
{
}

QString OAuthTokenSource::access_token()
{
    // The lock is held across the exchange, so that threads asking together share one refresh.
    const std::lock_guard lock(mutex);
    const bool fresh = !current_access.isEmpty() && expires_at.isValid() &&
                       QDateTime::currentDateTimeUtc().secsTo(expires_at) > EXPIRY_MARGIN;
    if (fresh)
        return current_access;
    current_access.clear();
    const OAuthTokens tokens = refresh_tokens(provider, current_refresh);
    current_access = tokens.access_token;
    expires_at = tokens.expires_at;
    if (!tokens.refresh_token.isEmpty())
        current_refresh = tokens.refresh_token;
    return current_access;
}

void OAuthTokenSource::invalidate(const QString& token)
{
    const std::lock_guard lock(mutex);
    if (!token.isEmpty() && token == current_access) {
        current_access.clear();
        expires_at = QDateTime();
    }
}

QString OAuthTokenSource::refresh_token() const
{
    const std::lock_guard lock(mutex);
    return current_refresh;
}

bool OAuthTokenSource::xoauth2_unannounced() const
{
    return provider.xoauth2_unannounced;
}

} // namespace quillpost

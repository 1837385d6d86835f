// The loopback half of OAuthSignIn: a one-shot HTTP listener on 127.0.0.1 that waits for the browser
// to come back from the consent page (RFC 8252 section 7.3).

#include "core/auth/oauth_service.h"

#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// The redirect carries a code, a state and at most an error text: a few kilobytes at the very most.
constexpr qint64 MAX_REQUEST = 16 * 1024;
// A browser may open connections it never uses; they are dropped after this long.
constexpr int REQUEST_TIMEOUT_MS = 10000;
// More connections at once than a browser opens are no browser.
constexpr qsizetype MAX_CONNECTIONS = 8;

QString random_state()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The parameters of a query, each decoded as a form field; a name given twice counts as not given,
// as RFC 6749 section 3.1 allows no repetition.
struct Parameters
{
    QList<std::pair<QString, QString>> items;

    explicit Parameters(const QByteArray& query)
    {
        for (const QByteArray& part : query.split('&')) {
            if (part.isEmpty())
                continue;
            const qsizetype equals = part.indexOf('=');
            const auto decode = [](QByteArray bytes) {
                return QUrl::fromPercentEncoding(bytes.replace('+', ' '));
            };
            items.append({decode(part.left(equals < 0 ? part.size() : equals)),
                          equals < 0 ? QString() : decode(part.mid(equals + 1))});
        }
    }

    std::optional<QString> value(const QString& name) const
    {
        std::optional<QString> found;
        for (const auto& [key, text] : items) {
            if (key != name)
                continue;
            if (found)
                return std::nullopt;
            found = text;
        }
        return found;
    }
};

QByteArray http_answer(int status, const QByteArray& reason, const QString& heading, const QString& text)
{
    const QByteArray page =
        (u"<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Quillpost</title>"
         u"</head>\n<body style=\"font-family: sans-serif; margin: 3em\"><h1>"_s +
         heading.toHtmlEscaped() + u"</h1>\n<p>"_s + text.toHtmlEscaped() + u"</p></body></html>\n"_s)
            .toUtf8();
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + QByteArray::number(page.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + page;
}

// (Re)starts the one deadline of a connection: when it passes, the connection is dropped.
void arm_deadline(QTcpSocket* socket)
{
    auto* deadline = socket->findChild<QTimer*>(u"deadline"_s, Qt::FindDirectChildrenOnly);
    if (!deadline) {
        deadline = new QTimer(socket);
        deadline->setObjectName(u"deadline"_s);
        deadline->setSingleShot(true);
        QObject::connect(deadline, &QTimer::timeout, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
    }
    deadline->start(REQUEST_TIMEOUT_MS);
}

// Sends the answer and lets the connection close on its own, apart from the sign-in, which its owner
// may delete as soon as it has its result.
void answer_and_close(QTcpSocket* socket, const QByteArray& answer)
{
    socket->setParent(nullptr);
    arm_deadline(socket);
    socket->write(answer);
    socket->flush();
    socket->disconnectFromHost();
}

} // namespace

struct OAuthSignIn::Private
{
    OAuthSignIn* q = nullptr;
    OAuthProvider provider;
    QString login_hint;
    Pkce pkce = Pkce::make();
    QString state = random_state();
    QString redirect_uri;
    QTcpServer* server = nullptr;
    bool finished = false;

    void accept();
    void read(QTcpSocket* socket);
    void redirected(QTcpSocket* socket, const Parameters& parameters);
    void stop(QTcpSocket* answering = nullptr);
    void fail(QTcpSocket* socket, const QString& text, OAuthError::Kind kind);
};

void OAuthSignIn::Private::accept()
{
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        if (finished || q->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly).size() >= MAX_CONNECTIONS) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setParent(q);
        socket->setReadBufferSize(MAX_REQUEST);
        QObject::connect(socket, &QIODevice::readyRead, q, [this, socket] {
            read(socket);
        });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        arm_deadline(socket);
    }
}

void OAuthSignIn::Private::read(QTcpSocket* socket)
{
    if (finished || socket->parent() != q)
        return;
    const QByteArray head = socket->peek(MAX_REQUEST);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        // No browser sends a redirect this long; the rest of it is not worth reading.
        if (socket->bytesAvailable() >= MAX_REQUEST) {
            socket->abort();
            socket->deleteLater();
        }
        return;
    }
    socket->read(end + 4);
    const QList<QByteArray> line = head.left(head.indexOf("\r\n")).split(' ');
    if (line.size() != 3 || line[0] != "GET" || !line[1].startsWith('/')) {
        answer_and_close(socket, http_answer(405, "Method Not Allowed", u"Ошибка"_s, u"Неверный запрос."_s));
        return;
    }
    const qsizetype mark = line[1].indexOf('?');
    const QByteArray path = line[1].left(mark < 0 ? line[1].size() : mark);
    const Parameters parameters(mark < 0 ? QByteArray() : line[1].mid(mark + 1));
    // Anything else the browser asks for (its icon, a second look) leaves the sign-in waiting.
    if (path != "/" || (!parameters.value(u"code"_s) && !parameters.value(u"error"_s))) {
        answer_and_close(socket, http_answer(404, "Not Found", u"Страница не найдена"_s,
                                             u"Здесь Quillpost ждёт только ответа на вход."_s));
        return;
    }
    redirected(socket, parameters);
}

void OAuthSignIn::Private::redirected(QTcpSocket* socket, const Parameters& parameters)
{
    const QString name = provider.name;
    // RFC 6749 section 10.12: a redirect without this sign-in's state may come from anyone (another user of
    // the machine, a web page trying the loopback ports), so it neither ends nor disturbs the sign-in.
    if (parameters.value(u"state"_s) != state) {
        answer_and_close(socket, http_answer(400, "Bad Request", u"Ответ не принят"_s,
                                             u"Этот ответ не относится к входу, который сейчас ждёт Quillpost."_s));
        return;
    }
    if (const std::optional<QString> error = parameters.value(u"error"_s)) {
        if (*error == u"access_denied") {
            fail(socket, u"Вход через "_s + name + u" отменён: доступ к отправке почты не разрешён."_s,
                 OAuthError::Kind::cancelled);
            return;
        }
        QString detail = error->simplified().left(100);
        const QString description = parameters.value(u"error_description"_s).value_or(QString()).simplified();
        if (!description.isEmpty())
            detail += u": "_s + cut_code_points(description, 300);
        fail(socket, u"Вход через "_s + name + u" не выполнен: "_s + detail, OAuthError::Kind::failed);
        return;
    }
    stop(socket);
    OAuthTokens tokens;
    try {
        tokens = exchange_code(provider, parameters.value(u"code"_s).value_or(QString()), redirect_uri, pkce.verifier);
    } catch (const OAuthError& error) {
        fail(socket, error.text(), error.kind());
        return;
    } catch (const std::exception& error) {
        fail(socket, error_text(error), OAuthError::Kind::failed);
        return;
    }
    answer_and_close(
        socket, http_answer(200, "OK", u"Вход выполнен"_s,
                            u"Вход через "_s + name + u" выполнен. Закройте эту вкладку и вернитесь в Quillpost."_s));
    Q_EMIT q->succeeded(tokens); // last: the receiver may delete the sign-in
}

void OAuthSignIn::Private::fail(QTcpSocket* socket, const QString& text, OAuthError::Kind kind)
{
    stop(socket);
    answer_and_close(socket, http_answer(200, "OK", u"Вход не выполнен"_s,
                                         text + u" Вернитесь в Quillpost, чтобы попробовать снова."_s));
    Q_EMIT q->failed(text, kind); // last: the receiver may delete the sign-in
}

void OAuthSignIn::Private::stop(QTcpSocket* answering)
{
    finished = true;
    server->close();
    for (QTcpSocket* other : q->findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
        if (other == answering)
            continue;
        other->abort();
        other->deleteLater();
    }
}

OAuthSignIn::OAuthSignIn(OAuthProvider provider, const QString& login_hint, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>())
{
    d->q = this;
    d->provider = std::move(provider);
    d->login_hint = login_hint;
    if (!d->provider.available())
        throw OAuthError(u"Вход через "_s + d->provider.name + u" недоступен в этой сборке Quillpost."_s);
    d->server = new QTcpServer(this);
    if (!d->server->listen(QHostAddress::LocalHost, quint16(d->provider.redirect_port))) {
        // A provider that takes only its registered port cannot wait elsewhere: most likely a second
        // sign-in, or another program, holds it.
        const QString port =
            d->provider.redirect_port != 0 ? u" "_s + QString::number(d->provider.redirect_port) : QString();
        throw OAuthError(u"Не удалось начать вход через "_s + d->provider.name +
                         u": программе не удалось открыть порт"_s + port + u" на этом компьютере ("_s +
                         d->server->errorString() + u")."_s);
    }
    // The loopback address: any port for providers that follow RFC 8252, the registered one for the rest.
    d->redirect_uri = u"http://127.0.0.1:%1/"_s.arg(d->server->serverPort());
    connect(d->server, &QTcpServer::newConnection, this, [this] {
        d->accept();
    });
}

OAuthSignIn::~OAuthSignIn() = default;

QUrl OAuthSignIn::url() const
{
    QList<std::pair<QString, QString>> parameters{{u"response_type"_s, u"code"_s},
                                                  {u"client_id"_s, d->provider.client_id},
                                                  {u"redirect_uri"_s, d->redirect_uri},
                                                  {u"scope"_s, d->provider.scope},
                                                  {u"state"_s, d->state},
                                                  {u"code_challenge"_s, QString::fromLatin1(d->pkce.challenge)},
                                                  {u"code_challenge_method"_s, u"S256"_s}};
    if (!d->login_hint.isEmpty())
        parameters.append({u"login_hint"_s, d->login_hint});
    parameters.append(d->provider.consent_parameters);
    QUrl url(d->provider.authorize_url);
    // Every reserved character escaped, so that a "+" of an address does not arrive as a space.
    QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
    for (const auto& [key, value] : parameters) {
        if (!query.isEmpty())
            query += '&';
        query += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

void OAuthSignIn::cancel()
{
    d->stop();
}

} // namespace quillpost

#include "support/scripted_https_server.h"

#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <stdexcept>

namespace quillpost::test {
namespace {

std::shared_ptr<void> make_context(const TlsIdentity& identity)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        throw std::runtime_error("https test server: SSL_CTX_new");
    std::shared_ptr<void> owner(ctx, [](void* p) {
        SSL_CTX_free(static_cast<SSL_CTX*>(p));
    });
    if (SSL_CTX_use_certificate_chain_file(ctx, QFile::encodeName(identity.cert_file).constData()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, QFile::encodeName(identity.key_file).constData(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("https test server: cannot load the certificate");
    return owner;
}

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// A request body: at most this much is read.
constexpr qsizetype MAX_BODY = 1024 * 1024;

qsizetype content_length(const QByteArray& head)
{
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
            return std::min(line.mid(colon + 1).trimmed().toLongLong(), qint64(MAX_BODY));
    }
    return 0;
}

HttpsRequest parse(const QByteArray& received)
{
    HttpsRequest request;
    const qsizetype end = received.indexOf("\r\n\r\n");
    request.head = end < 0 ? received : received.left(end + 4);
    request.body = end < 0 ? QByteArray() : received.mid(end + 4);
    const QList<QByteArray> line = request.head.left(request.head.indexOf("\r\n")).split(' ');
    request.method = line.value(0);
    request.target = line.value(1);
    return request;
}

} // namespace

ScriptedHttpsServer::ScriptedHttpsServer(const TlsIdentity& identity, HttpsAnswer answer)
    : ScriptedHttpsServer(identity, [answer = std::move(answer)](const HttpsRequest&) {
          return answer;
      })
{
}

ScriptedHttpsServer::ScriptedHttpsServer(const TlsIdentity& identity, HttpsHandler handler)
    : handler(std::move(handler)), tls_context(make_context(identity))
{
    std::signal(SIGPIPE, SIG_IGN);
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd, 16) != 0)
        throw std::runtime_error("https test server: cannot listen on 127.0.0.1");
    socklen_t size = sizeof address;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size);
    bound_port = ntohs(address.sin_port);
    acceptor = std::thread([this] {
        accept_loop();
    });
}

ScriptedHttpsServer::~ScriptedHttpsServer()
{
    {
        const std::lock_guard lock(mutex);
        stopping = true;
        for (const int fd : open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    stopped.notify_all();
    ::shutdown(listen_fd, SHUT_RDWR);
    acceptor.join();
    for (std::thread& worker : workers)
        worker.join();
    ::close(listen_fd);
}

quint16 ScriptedHttpsServer::port() const
{
    return bound_port;
}

QString ScriptedHttpsServer::base_url(const QString& host) const
{
    return QStringLiteral("https://%1:%2/api/v1").arg(host).arg(bound_port);
}

QList<QByteArray> ScriptedHttpsServer::requests() const
{
    const std::lock_guard lock(mutex);
    return heads;
}

void ScriptedHttpsServer::accept_loop()
{
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (stopping) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        if (fd < 0)
            continue;
        const std::lock_guard lock(mutex);
        open_fds.push_back(fd);
        workers.emplace_back([this, fd] {
            serve(fd);
        });
    }
}

void ScriptedHttpsServer::serve(int fd)
{
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(static_cast<SSL_CTX*>(tls_context.get())), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    QByteArray received;
    bool complete = false;
    if (SSL_accept(ssl.get()) == 1) {
        char buffer[4096];
        while (!complete) {
            const int got = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            received.append(buffer, got);
            const qsizetype end = received.indexOf("\r\n\r\n");
            complete = end >= 0 && received.size() - end - 4 >= content_length(received.left(end));
        }
    }
    const HttpsRequest request = parse(received);
    const HttpsAnswer answer = complete ? handler(request) : HttpsAnswer{};
    {
        std::unique_lock lock(mutex);
        if (!request.head.isEmpty())
            heads.append(request.head);
        if (complete && answer.hang)
            stopped.wait(lock, [this] {
                return stopping.load();
            });
    }
    if (complete && !answer.hang) {
        QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reason(answer.status) +
                           "\r\nContent-Type: " + answer.content_type +
                           "\r\nContent-Length: " + QByteArray::number(answer.body.size());
        for (const auto& [name, value] : answer.headers)
            reply += "\r\n" + name + ": " + value;
        reply += "\r\nConnection: close\r\n\r\n" + answer.body;
        qsizetype written = 0;
        while (written < reply.size()) {
            const int sent = SSL_write(ssl.get(), reply.constData() + written, int(reply.size() - written));
            if (sent <= 0)
                break;
            written += sent;
        }
        SSL_shutdown(ssl.get());
    }
    const std::lock_guard lock(mutex);
    std::erase(open_fds, fd);
    ::close(fd);
}

} // namespace quillpost::test

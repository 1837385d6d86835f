#pragma once

#include "support/test_certificates.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillpost::test {

/// What the server answers to every request.
struct HttpsAnswer
{
    int status = 200;
    QByteArray body;
    QByteArray content_type = "application/json";
    bool hang = false; // after the TLS handshake, read the request and never answer
    // Further header lines ("Location", …).
    QList<std::pair<QByteArray, QByteArray>> headers{};
};

/// One request as the server read it.
struct HttpsRequest
{
    QByteArray method;
    QByteArray target; // path and query, as sent
    QByteArray head;   // request line and header lines
    QByteArray body;   // as long as Content-Length says
};

/// Computes the answer to each request; called on the connection's own thread.
using HttpsHandler = std::function<HttpsAnswer(const HttpsRequest&)>;

/// An HTTPS server on 127.0.0.1 for tests, with a certificate made at test time. One thread per
/// connection; stops in its destructor.
class ScriptedHttpsServer final
{
public:
    ScriptedHttpsServer(const TlsIdentity& identity, HttpsAnswer answer);
    /// Answers each request as `handler` says.
    ScriptedHttpsServer(const TlsIdentity& identity, HttpsHandler handler);
    ~ScriptedHttpsServer();
    Q_DISABLE_COPY_MOVE(ScriptedHttpsServer)

    quint16 port() const;
    /// "https://<host>:<port>/api/v1", the form of the maker's API base address.
    QString base_url(const QString& host = QStringLiteral("127.0.0.1")) const;
    /// The request heads received (request line and header lines, CR LF kept), in order.
    QList<QByteArray> requests() const;

private:
    void accept_loop();
    void serve(int fd);

    HttpsHandler handler;
    std::shared_ptr<void> tls_context;
    int listen_fd = -1;
    quint16 bound_port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    mutable std::mutex mutex;
    std::condition_variable stopped;
    std::vector<std::thread> workers;
    std::vector<int> open_fds;
    QList<QByteArray> heads;
};

} // namespace quillpost::test

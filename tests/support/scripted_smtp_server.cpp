#include "support/scripted_smtp_server.h"

#include "support/scripted_smtp_session.h"

#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace quillpost::test {
namespace {

std::shared_ptr<void> make_tls_context(const TlsIdentity& identity)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx)
        throw std::runtime_error("test server: SSL_CTX_new");
    std::shared_ptr<void> owner(ctx, [](void* p) {
        SSL_CTX_free(static_cast<SSL_CTX*>(p));
    });
    const QByteArray cert = QFile::encodeName(identity.cert_file);
    const QByteArray key = QFile::encodeName(identity.key_file);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.constData()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.constData(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("test server: cannot load the certificate");
    return owner;
}

sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int listen_on(quint16 port, int backlog, quint16* bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    *bound = ntohs(address.sin_port);
    return fd;
}

} // namespace

ScriptedSmtpServer::ScriptedSmtpServer(Options options, SmtpScript script)
    : options(std::move(options)), script(std::move(script))
{
    // A client that goes away while the server writes must not end the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    if (this->options.tls != SmtpServerTls::plain)
        tls_context = make_tls_context(this->options.identity);
    listen_fd = listen_on(this->options.port, 64, &bound_port);
    acceptor = std::thread([this] {
        accept_loop();
    });
}

ScriptedSmtpServer::~ScriptedSmtpServer()
{
    {
        const std::lock_guard lock(mutex); // so that no sleeper misses the wake-up below
        stopping = true;
    }
    ::shutdown(listen_fd, SHUT_RDWR);
    acceptor.join();
    std::vector<std::thread> running;
    {
        const std::lock_guard lock(mutex);
        // Wakes every session blocked in a read, a write or a handshake.
        for (const int fd : open_fds)
            ::shutdown(fd, SHUT_RDWR);
        running.swap(workers);
    }
    changed.notify_all();
    for (std::thread& worker : running)
        worker.join();
    ::close(listen_fd);
}

void ScriptedSmtpServer::accept_loop()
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
        // Replies go out at once instead of waiting for the client's ACK, unless the test wants a
        // server that leaves Nagle's algorithm on (Postfix's smtpd does).
        const int yes = 1;
        if (!options.nagle)
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        const std::lock_guard lock(mutex);
        const int number = ++connections;
        open_fds.push_back(fd);
        workers.emplace_back([this, fd, number] {
            ScriptedSmtpSession(*this, fd, number).run();
            session_ended(fd);
        });
        changed.notify_all();
    }
}

void ScriptedSmtpServer::session_ended(int fd)
{
    {
        const std::lock_guard lock(mutex);
        std::erase(open_fds, fd);
        ++finished;
    }
    ::close(fd);
    changed.notify_all();
}

bool ScriptedSmtpServer::sleep_ms(int ms)
{
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, std::chrono::milliseconds(ms), [this] {
        return stopping.load();
    });
}

void ScriptedSmtpServer::record_command(int connection, const QByteArray& line)
{
    {
        const std::lock_guard lock(mutex);
        command_log[connection].append(line);
    }
    changed.notify_all();
}

void ScriptedSmtpServer::record_letter(ReceivedLetter letter)
{
    {
        const std::lock_guard lock(mutex);
        for (const QByteArray& address : letter.recipients)
            ++accepted_count[address];
        if (options.keep_letters)
            accepted.append(std::move(letter));
    }
    changed.notify_all();
}

quint16 ScriptedSmtpServer::port() const
{
    return bound_port;
}

int ScriptedSmtpServer::connection_count() const
{
    const std::lock_guard lock(mutex);
    return connections;
}

QList<QByteArray> ScriptedSmtpServer::commands(int connection) const
{
    const std::lock_guard lock(mutex);
    const auto found = command_log.find(connection);
    return found == command_log.end() ? QList<QByteArray>() : found->second;
}

QList<QByteArray> ScriptedSmtpServer::all_commands() const
{
    const std::lock_guard lock(mutex);
    QList<QByteArray> all;
    for (const auto& [connection, lines] : command_log)
        all += lines;
    return all;
}

QList<ReceivedLetter> ScriptedSmtpServer::letters() const
{
    const std::lock_guard lock(mutex);
    return accepted;
}

int ScriptedSmtpServer::accepted_for(const QByteArray& address) const
{
    const std::lock_guard lock(mutex);
    return accepted_count.value(address);
}

int ScriptedSmtpServer::finished_sessions() const
{
    const std::lock_guard lock(mutex);
    return finished;
}

bool ScriptedSmtpServer::wait_until(const std::function<bool()>& condition, int timeout_ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Polls as well: the condition may depend on more than the server signals.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

BlackholePort::BlackholePort()
{
    // Linux keeps backlog + 1 finished handshakes waiting for accept and drops further SYNs, so
    // once a few connections fill the queue, a new connect waits until its own time-out.
    listen_fd = listen_on(0, 0, &bound_port);
    for (int i = 0; i < 3; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in address = loopback(bound_port);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

BlackholePort::~BlackholePort()
{
    for (const int fd : fillers)
        ::close(fd);
    ::close(listen_fd);
}

quint16 BlackholePort::port() const
{
    return bound_port;
}

quint16 closed_port()
{
    quint16 port = 0;
    ::close(listen_on(0, 1, &port));
    return port;
}

} // namespace quillpost::test

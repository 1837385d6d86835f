#pragma once

#include "support/test_certificates.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillpost::test {

/// How a test server talks TLS.
enum class SmtpServerTls {
    implicit, // TLS from the first byte, as on port 465
    starttls, // plain, announces STARTTLS and upgrades on it
    plain,    // plain, never announces STARTTLS
};

/// One moment of a session at which the script may decide what the server does.
struct SmtpStep
{
    int connection = 0; // numbered from 1 in order of acceptance
    /// "ACCEPT" (TCP accepted, before any TLS), "GREETING", "BODY" (the letter has arrived) or the
    /// command word in upper case: "EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"…
    QByteArray verb;
    QByteArray line;      // the command line as sent, without CR LF
    QByteArray address;   // MAIL and RCPT: the address between the angle brackets
    QByteArray mail_from; // the envelope so far
    QList<QByteArray> recipients;
    bool tls = false;
};

/// What the server does at a step instead of its own behaviour.
struct SmtpAction
{
    enum class Kind { reply, pause, close, reset, hang };
    Kind kind = Kind::reply;
    QByteArray reply;        // whole reply without the final CR LF; lines of a multi-line reply joined by CR LF
    int delay_ms = 0;        // before acting
    Kind then = Kind::reply; // after a reply: carry on (reply), or close, reset or hang

    /// Sends `reply` (e.g. "450 Try later", or "450-first\r\n450 second").
    static SmtpAction send(const QByteArray& reply, int delay_ms = 0);
    /// Waits, then goes on as the server would have without a script.
    static SmtpAction pause(int delay_ms);
    /// Closes the connection in an orderly way without a word.
    static SmtpAction close(int delay_ms = 0);
    /// Aborts the connection with a TCP reset.
    static SmtpAction reset(int delay_ms = 0);
    /// Says nothing more and waits until the client gives up.
    static SmtpAction hang();
    /// This reply, followed by `next` instead of carrying on.
    SmtpAction followed_by(Kind next) const;
};

/// Answers a step, or leaves it to the server's own behaviour with no value. Runs on the server's
/// connection threads, possibly on several at once.
using SmtpScript = std::function<std::optional<SmtpAction>(const SmtpStep&)>;

/// A letter the server accepted.
struct ReceivedLetter
{
    int connection = 0;
    QByteArray mail_from;
    QList<QByteArray> recipients;
    QByteArray wire;    // the DATA payload as transmitted, dot-stuffed, without the final "." line
    QByteArray content; // the letter after removing the dot-stuffing
};

/// An SMTP server on 127.0.0.1 for tests: real TLS, the greeting, EHLO with its extensions, AUTH
/// PLAIN and LOGIN against one account, XOAUTH2 against its bearer tokens, and a mail transaction that accepts every
/// letter, unless the script decides otherwise at a step. One thread per connection; stops in its destructor.
class ScriptedSmtpServer final
{
public:
    struct Options
    {
        SmtpServerTls tls = SmtpServerTls::implicit;
        TlsIdentity identity;                      // certificate and key; needed unless tls is plain
        QByteArray auth_line = "AUTH PLAIN LOGIN"; // the EHLO line announcing AUTH; empty for none
        QByteArray user = "sender@example.test";
        QByteArray password = "test-password";
        quint16 port = 0;                       // 0 for any free port
        bool keep_letters = true;               // false: count accepted letters only (long runs)
        QByteArray size_line = "SIZE 35882577"; // the EHLO line announcing SIZE; empty for none
        bool nagle = false; // true: Nagle's algorithm stays on, as in servers that never turn it off
        /// Whether AUTH XOAUTH2 for `user` may log in with this bearer token (called on the connection
        /// threads); unset: no token is accepted. Announce XOAUTH2 in `auth_line` as well.
        std::function<bool(const QByteArray& token)> bearer_valid = {};
    };

    explicit ScriptedSmtpServer(Options options, SmtpScript script = {});
    ~ScriptedSmtpServer();
    Q_DISABLE_COPY_MOVE(ScriptedSmtpServer)

    quint16 port() const;

    /// Connections accepted so far.
    int connection_count() const;
    /// Every command line the client sent on one connection, as sent (credentials included),
    /// without CR LF; the letter itself is in letters().
    QList<QByteArray> commands(int connection) const;
    /// Every command line of every connection.
    QList<QByteArray> all_commands() const;
    /// The letters accepted, in order.
    QList<ReceivedLetter> letters() const;
    /// How many accepted letters named this address at RCPT TO.
    int accepted_for(const QByteArray& address) const;
    /// How many sessions have ended (the client quit or went away, or the server closed).
    int finished_sessions() const;
    /// Waits until `condition` (called under no lock) holds or `timeout_ms` pass; answers whether it held.
    bool wait_until(const std::function<bool()>& condition, int timeout_ms = 5000) const;

private:
    friend class ScriptedSmtpSession;

    void accept_loop();
    void record_command(int connection, const QByteArray& line);
    void record_letter(ReceivedLetter letter);
    void session_ended(int fd);
    bool sleep_ms(int ms);

    Options options;
    SmtpScript script;
    std::shared_ptr<void> tls_context; // SSL_CTX, null for plain
    int listen_fd = -1;
    quint16 bound_port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::thread> workers;
    std::vector<int> open_fds;
    std::map<int, QList<QByteArray>> command_log;
    QList<ReceivedLetter> accepted;
    QMap<QByteArray, int> accepted_count;
    int connections = 0;
    int finished = 0;
};

/// A TCP port on 127.0.0.1 whose connection attempts never complete: the listening queue is full.
class BlackholePort final
{
public:
    BlackholePort();
    ~BlackholePort();
    Q_DISABLE_COPY_MOVE(BlackholePort)

    quint16 port() const;

private:
    int listen_fd = -1;
    std::vector<int> fillers;
    quint16 bound_port = 0;
};

/// A port on 127.0.0.1 where nothing listens (connections are refused).
quint16 closed_port();

} // namespace quillpost::test

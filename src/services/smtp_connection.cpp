#include "services/smtp_connection.h"

#include "utils/host_name.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

void SmtpConnection::EasyCleanup::operator()(CURL* handle) const
{
    curl_easy_cleanup(handle);
}

void SmtpConnection::UrlCleanup::operator()(CURLU* url) const
{
    curl_url_cleanup(url);
}

void SmtpConnection::MultiCleanup::operator()(CURLM* multi) const
{
    curl_multi_cleanup(multi);
}

namespace {

QByteArray own_address()
{
    char name[256] = {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    QByteArray address = "127.0.0.1";
    if (::gethostname(name, sizeof name - 1) == 0 && ::getaddrinfo(name, nullptr, &hints, &found) == 0 && found) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text))
            address = text;
    }
    if (found)
        ::freeaddrinfo(found);
    return address;
}

// RFC 5321 section 4.1.4: the client names itself by its domain, or by an address literal when
// it has no proper domain name.
QByteArray ehlo_name()
{
    const QString name = fully_qualified_host_name();
    if (name.contains(u'.'))
        return name.toUtf8();
    return '[' + own_address() + ']';
}

SmtpFailure::Network network_kind(CURLcode code, long os_errno)
{
    if (code == CURLE_OPERATION_TIMEDOUT)
        return SmtpFailure::Network::timeout;
#ifdef _WIN32
    switch (os_errno) {
    case WSAECONNREFUSED:
        return SmtpFailure::Network::refused;
    case WSAECONNRESET:
        return SmtpFailure::Network::reset;
    case WSAECONNABORTED:
        return SmtpFailure::Network::aborted;
    case WSAETIMEDOUT:
        return SmtpFailure::Network::timeout;
    default:
        return SmtpFailure::Network::none;
    }
#else
    switch (os_errno) {
    case ECONNREFUSED:
        return SmtpFailure::Network::refused;
    case ECONNRESET:
        return SmtpFailure::Network::reset;
    case ECONNABORTED:
        return SmtpFailure::Network::aborted;
    case EPIPE:
        return SmtpFailure::Network::broken_pipe;
    case ETIMEDOUT:
        return SmtpFailure::Network::timeout;
    default:
        return SmtpFailure::Network::none;
    }
#endif
}

bool is_tls_failure(CURLcode code)
{
    static constexpr std::array codes{
        CURLE_SSL_CONNECT_ERROR,        CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CERTPROBLEM, CURLE_SSL_CIPHER,
        CURLE_SSL_CACERT_BADFILE,       CURLE_SSL_SHUTDOWN_FAILED,      CURLE_SSL_CRL_BADFILE, CURLE_SSL_ISSUER_ERROR,
        CURLE_SSL_PINNEDPUBKEYNOTMATCH, CURLE_SSL_INVALIDCERTSTATUS};
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// RFC 5321 sections 4.1.1 and 4.2: the replies each step may go on with.
bool reply_expected(const QByteArray& command, int code)
{
    const qsizetype blank = command.indexOf(' ');
    const QByteArray verb = (blank < 0 ? command : command.left(blank)).toUpper();
    if (verb.isEmpty() || verb == "STARTTLS")
        return code == 220;
    if (verb == "AUTH")
        return code == 235 || code == 334;
    if (verb == "DATA")
        return code == 354;
    return code / 100 == 2;
}

QByteArray angle_address(const QByteArray& command)
{
    const qsizetype open = command.indexOf('<');
    const qsizetype close = command.lastIndexOf('>');
    return open < 0 || close < open ? command : command.mid(open + 1, close - open - 1);
}

void ensure_curl()
{
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

} // namespace

// libcurl opens the connection (TCP, TLS, greeting, EHLO, STARTTLS, login) and stops there; the
// mail transaction and QUIT are ours, which lets us refuse to go on without a login and close with
// QUIT after a refused envelope or letter.
SmtpConnection::SmtpConnection(const SmtpConfig& config, const QString& user, const QString& password)
    : config(config), mode(resolve_mode(config)), user(user.toUtf8()), password(password.toUtf8())
{
    ensure_curl();
    multi.reset(curl_multi_init());
    handle.reset(curl_easy_init());
    url.reset(curl_url());
}

SmtpConnection::~SmtpConnection()
{
    // A connect-only connection counts as dead here: libcurl closes it without a QUIT of its own.
    if (multi && handle)
        curl_multi_remove_handle(multi.get(), handle.get());
}

int SmtpConnection::on_debug(CURL*, curl_infotype type, char* data, size_t size, void* self)
{
    auto* connection = static_cast<SmtpConnection*>(self);
    connection->last_activity = Clock::now(); // every event of libcurl's is progress: a wait has ended
    try {
        if (type == CURLINFO_HEADER_IN)
            connection->transcript.server_bytes(QByteArray(data, static_cast<qsizetype>(size)));
        else if (type == CURLINFO_HEADER_OUT)
            connection->transcript.client_bytes(QByteArray(data, static_cast<qsizetype>(size)));
    } catch (...) {
        // Nothing may leave a C callback; a lost line only makes a message less precise.
    }
    return 0;
}

// libcurl's connect time-out spans the whole opening, login included, so it is set out of reach
// and the time-out is kept here instead: no wait (resolving, connecting, each TLS handshake step,
// each reply) may take longer than the time-out without libcurl reporting any progress.
CURLcode SmtpConnection::perform()
{
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, handle.get()) != CURLM_OK)
        return CURLE_FAILED_INIT;
    const Clock::duration limit = std::chrono::seconds(std::max(1, config.timeout));
    last_activity = Clock::now();
    for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK)
            return CURLE_FAILED_INIT;
        int queued = 0;
        while (const CURLMsg* message = curl_multi_info_read(m, &queued)) {
            if (message->msg == CURLMSG_DONE)
                return message->data.result;
        }
        const Clock::duration idle = Clock::now() - last_activity;
        if (idle >= limit)
            return CURLE_OPERATION_TIMEDOUT;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle).count() + 1;
        curl_multi_poll(m, nullptr, 0, int(left), nullptr);
    }
}

void SmtpConnection::configure()
{
    CURL* h = handle.get();
    const QByteArray host = config.host.contains(u':') ? '[' + config.host.toUtf8() + ']' : config.host.toUtf8();
    if (!multi || !h || !url || curl_url_set(url.get(), CURLUPART_SCHEME, mode == Mode::ssl ? "smtps" : "smtp", 0) ||
        curl_url_set(url.get(), CURLUPART_HOST, host.constData(), 0) ||
        curl_url_set(url.get(), CURLUPART_PORT, QByteArray::number(config.port).constData(), 0) ||
        curl_url_set(url.get(), CURLUPART_PATH, QByteArray('/' + ehlo_name()).constData(), CURLU_URLENCODE))
        fail({0, u"неверный адрес сервера: %1:%2"_s.arg(config.host).arg(config.port).toUtf8()});
    const long timeout = std::max(1, config.timeout);
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.constData());
    curl_easy_setopt(h, CURLOPT_USE_SSL, mode == Mode::starttls ? long(CURLUSESSL_ALL) : long(CURLUSESSL_NONE));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config.ca_file.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, config.ca_file.toUtf8().constData());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
#ifdef _WIN32
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::numeric_limits<int>::max()));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, ""); // straight to the server, whatever the environment says
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    // The debug callback is the only way to see the replies; it runs only in verbose mode.
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
}

void SmtpConnection::open()
{
    configure();
    const CURLcode code = perform();
    curl_easy_setopt(handle.get(), CURLOPT_VERBOSE, 0L);
    if (code != CURLE_OK)
        fail(failure_after_perform(code));
    const std::optional<SmtpTranscript::Reply>& greeting = transcript.greeting();
    if (!greeting || greeting->code != 220)
        fail({greeting ? greeting->code : 0, greeting ? greeting->text : QByteArray("нет приветствия сервера")});
    usable = true;
    // libcurl goes on without a login when the server announces no AUTH (RFC 4954 section 3).
    if (!transcript.authenticated()) {
        quit();
        fail({0, transcript.auth_announced()
                     ? no_mechanism_text()
                     : u"сервер не поддерживает вход по паролю (нет расширения AUTH)"_s.toUtf8()});
    }
}

QByteArray SmtpConnection::no_mechanism_text() const
{
    return u"сервер не предлагает поддерживаемого способа входа (AUTH "_s.toUtf8() + transcript.mechanisms().join(' ') +
           ')';
}

SmtpConnection::Mode SmtpConnection::resolve_mode(const SmtpConfig& config)
{
    if (config.security.isEmpty())
        return config.use_ssl ? Mode::ssl : Mode::starttls;
    const QString mode = config.security.toUpper();
    if (mode == u"SSL"_s)
        return Mode::ssl;
    return mode == u"STARTTLS"_s ? Mode::starttls : Mode::plain;
}

std::optional<SmtpFailure> SmtpConnection::reply_failure() const
{
    const std::optional<SmtpTranscript::Reply>& reply = transcript.last_reply();
    if (!reply || transcript.awaiting_reply() || reply_expected(transcript.last_command(), reply->code))
        return std::nullopt;
    if (transcript.last_command().toUpper().startsWith("RCPT")) {
        // The code is the recipient's, not the failure's: a refused address is never retried.
        return SmtpFailure{0, u"сервер отклонил получателя "_s.toUtf8() + angle_address(transcript.last_command()) +
                                  ": " + QByteArray::number(reply->code) + ' ' + reply->text};
    }
    return SmtpFailure{reply->code, reply->text};
}

SmtpConnection::Phase SmtpConnection::phase() const
{
    if (transcript.tls_upgrade_pending())
        return Phase::handshake;
    if (transcript.replies() > 0)
        return Phase::open;
    curl_off_t connected = 0;
    curl_off_t secured = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(handle.get(), CURLINFO_APPCONNECT_TIME_T, &secured);
    if (connected == 0)
        return Phase::connecting;
    return mode == Mode::ssl && secured == 0 ? Phase::handshake : Phase::open;
}

SmtpFailure SmtpConnection::failure_after_perform(CURLcode code) const
{
    if (std::optional<SmtpFailure> failure = reply_failure())
        return *failure;
    if (code == CURLE_LOGIN_DENIED && !transcript.auth_attempted())
        return {0, no_mechanism_text()};
    if (code == CURLE_USE_SSL_FAILED)
        return {0, u"сервер не поддерживает STARTTLS"_s.toUtf8()};
    const Phase now = phase();
    long os_errno = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &os_errno);
    const SmtpFailure::Network network = now == Phase::open ? SmtpFailure::Network::none : network_kind(code, os_errno);
    QString text = describe(code, now, network);
    if (error_text[0] != '\0')
        text += u" ("_s + QString::fromUtf8(error_text) + u')';
    return {0, text.toUtf8(), network};
}

QString SmtpConnection::describe(CURLcode code, Phase phase, SmtpFailure::Network network) const
{
    using Network = SmtpFailure::Network;
    if (code == CURLE_OPERATION_TIMEDOUT || network == Network::timeout)
        return phase == Phase::open ? u"сервер не ответил за %1 с"_s.arg(config.timeout)
                                    : u"истекло время ожидания подключения к серверу"_s;
    if (network == Network::reset || network == Network::aborted || network == Network::broken_pipe)
        return u"соединение прервано"_s;
    if (code == CURLE_COULDNT_RESOLVE_HOST)
        return u"не удалось найти сервер %1"_s.arg(config.host);
    if (code == CURLE_COULDNT_CONNECT)
        return u"не удалось подключиться к серверу"_s;
    if (code == CURLE_PEER_FAILED_VERIFICATION)
        return u"сертификат сервера не прошёл проверку"_s;
    if (is_tls_failure(code))
        return u"не удалось установить защищённое соединение"_s;
    return phase == Phase::open ? u"сервер закрыл соединение"_s : u"соединение прервано"_s;
}

void SmtpConnection::fail(SmtpFailure failure, bool usable_after)
{
    usable = usable && usable_after;
    // A server may echo what it was sent; the password must not reach the message even then.
    if (!password.isEmpty()) {
        failure.text.replace(QByteArray('\0' + user + '\0' + password).toBase64(), "***");
        failure.text.replace(password.toBase64(), "***");
        failure.text.replace(password, "***");
    }
    throw SmtpService::_safe_error(failure);
}

void SmtpConnection::fail_network(CURLcode code, bool timed_out)
{
    const QString text = timed_out
                             ? u"сервер не ответил за %1 с"_s.arg(config.timeout)
                             : u"сервер закрыл соединение (%1)"_s.arg(QString::fromUtf8(curl_easy_strerror(code)));
    fail({0, text.toUtf8()});
}

bool SmtpConnection::wait_socket(bool for_writing) const
{
    curl_socket_t socket = CURL_SOCKET_BAD;
    curl_easy_getinfo(handle.get(), CURLINFO_ACTIVESOCKET, &socket);
    if (socket == CURL_SOCKET_BAD)
        return false;
#ifdef _WIN32
    WSAPOLLFD entry{socket, short(for_writing ? POLLWRNORM : POLLRDNORM), 0};
    return ::WSAPoll(&entry, 1, std::clamp(config.timeout, 1, 86400) * 1000) > 0;
#else
    pollfd entry{socket, short(for_writing ? POLLOUT : POLLIN), 0};
    int ready = 0;
    do
        ready = ::poll(&entry, 1, std::clamp(config.timeout, 1, 86400) * 1000);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
#endif
}

void SmtpConnection::send_bytes(const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        size_t count = 0;
        const CURLcode code =
            curl_easy_send(handle.get(), bytes.constData() + sent, size_t(bytes.size() - sent), &count);
        if (code == CURLE_AGAIN) {
            if (!wait_socket(true))
                fail_network(code, true);
            continue;
        }
        if (code != CURLE_OK)
            fail_network(code, false);
        sent += qsizetype(count);
    }
}

void SmtpConnection::await_reply()
{
    const int before = transcript.replies();
    while (transcript.replies() == before) {
        char chunk[4096];
        size_t count = 0;
        const CURLcode code = curl_easy_recv(handle.get(), chunk, sizeof chunk, &count);
        if (code == CURLE_AGAIN) {
            if (!wait_socket(false))
                fail_network(code, true);
            continue;
        }
        if (code != CURLE_OK || count == 0)
            fail_network(code == CURLE_OK ? CURLE_GOT_NOTHING : code, false);
        transcript.server_bytes(QByteArray(chunk, qsizetype(count)));
    }
}

void SmtpConnection::exchange(const QByteArray& line)
{
    send_bytes(line + "\r\n");
    transcript.client_bytes(line + "\r\n");
    await_reply();
    if (std::optional<SmtpFailure> failure = reply_failure())
        fail(*failure, true);
}

void SmtpConnection::deliver(const QByteArray& from, const QByteArray& to, const QByteArray& payload)
{
    try {
        // RFC 5321 section 3.3: the envelope, then the letter.
        exchange("MAIL FROM:<" + from + '>');
        exchange("RCPT TO:<" + to + '>');
        exchange("DATA");
        send_bytes(payload);
        transcript.client_bytes(".\r\n"); // the letter itself is no command worth keeping
        await_reply();
        if (std::optional<SmtpFailure> failure = reply_failure())
            fail(*failure, true);
    } catch (const SmtpError&) {
        quit();
        throw;
    }
}

void SmtpConnection::quit() noexcept
{
    if (!usable)
        return;
    usable = false;
    try {
        // The letter is delivered or the failure decided by now; QUIT's own reply changes nothing.
        send_bytes("QUIT\r\n");
        transcript.client_bytes("QUIT\r\n");
        await_reply();
    } catch (...) {
    }
}

} // namespace quillpost

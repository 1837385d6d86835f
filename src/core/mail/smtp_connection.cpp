#include "core/mail/smtp_connection.h"

#include "core/mail/curl_stream.h"
#include "core/mail/host_name.h"
#include "core/mail/socket.h"
#include "core/net/curl_setup.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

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

// RFC 5321 section 4.1.4: the client names itself by its domain, or by an address literal when
// it has no proper domain name.
QByteArray ehlo_name()
{
    const QString name = fully_qualified_host_name();
    if (name.contains(u'.'))
        return name.toUtf8();
    return '[' + QByteArray::fromStdString(own_ipv4_address()) + ']';
}

SmtpFailure::Network network_kind(CURLcode code, long os_error)
{
    if (code == CURLE_OPERATION_TIMEDOUT)
        return SmtpFailure::Network::timeout;
    switch (socket_error_kind(os_error)) {
    case SocketErrorKind::timeout:
        return SmtpFailure::Network::timeout;
    case SocketErrorKind::refused:
        return SmtpFailure::Network::refused;
    case SocketErrorKind::reset:
        return SmtpFailure::Network::reset;
    case SocketErrorKind::aborted:
        return SmtpFailure::Network::aborted;
    case SocketErrorKind::broken_pipe:
        return SmtpFailure::Network::broken_pipe;
    case SocketErrorKind::other:
        break;
    }
    return SmtpFailure::Network::none;
}

bool is_tls_failure(CURLcode code)
{
    static constexpr std::array codes{
        CURLE_SSL_CONNECT_ERROR,        CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CERTPROBLEM, CURLE_SSL_CIPHER,
        CURLE_SSL_CACERT_BADFILE,       CURLE_SSL_SHUTDOWN_FAILED,      CURLE_SSL_CRL_BADFILE, CURLE_SSL_ISSUER_ERROR,
        CURLE_SSL_PINNEDPUBKEYNOTMATCH, CURLE_SSL_INVALIDCERTSTATUS};
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

QByteArray verb_of(const QByteArray& command)
{
    const qsizetype blank = command.indexOf(' ');
    return (blank < 0 ? command : command.left(blank)).toUpper();
}

// RFC 5321 sections 4.1.1 and 4.2: the replies each step may go on with.
bool reply_expected(const QByteArray& command, int code)
{
    const QByteArray verb = verb_of(command);
    if (verb.isEmpty() || verb == "STARTTLS")
        return code == 220;
    if (verb == "AUTH")
        return code == 235 || code == 334;
    if (verb == "DATA")
        return code == 354;
    return code / 100 == 2;
}

SmtpFailure::Step step_of(const QByteArray& command)
{
    const QByteArray verb = verb_of(command);
    if (verb == "AUTH")
        return SmtpFailure::Step::login;
    const bool opening = verb.isEmpty() || verb == "EHLO" || verb == "HELO" || verb == "STARTTLS";
    return opening ? SmtpFailure::Step::opening : SmtpFailure::Step::letter;
}

QByteArray angle_address(const QByteArray& command)
{
    const qsizetype open = command.indexOf('<');
    const qsizetype close = command.lastIndexOf('>');
    return open < 0 || close < open ? command : command.mid(open + 1, close - open - 1);
}

} // namespace

// libcurl opens the connection (TCP, TLS, greeting, EHLO, STARTTLS) and stops there; the login,
// the mail transaction and QUIT are ours, which lets us close with QUIT after a refused login,
// envelope or letter (libcurl drops a connection whose login failed without a word).
SmtpConnection::SmtpConnection(const SmtpConfig& config, const SmtpLogin& login)
    : config(config), mode(security_of(config)), user(login.user.toUtf8()),
      password(login.token ? QByteArray() : login.password.toUtf8()), token_source(login.token)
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

int SmtpConnection::on_socket(void* self, curl_socket_t socket, curlsocktype purpose)
{
    if (purpose == CURLSOCKTYPE_IPCXN) {
        static_cast<SmtpConnection*>(self)->socket = socket;
        acknowledge_at_once(SocketHandle(socket));
    }
    return CURL_SOCKOPT_OK;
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
        if (socket != CURL_SOCKET_BAD)
            acknowledge_at_once(SocketHandle(socket));
        // A server that never ends its reply would otherwise hold the connection open for ever, each
        // new line counting as progress.
        if (transcript.reply_too_long())
            return CURLE_RECV_ERROR;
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
    curl_easy_setopt(h, CURLOPT_USE_SSL, mode == Mode::starttls ? long(CURLUSESSL_ALL) : long(CURLUSESSL_NONE));
    verify_peer(h, config.ca_file);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::numeric_limits<int>::max()));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, ""); // straight to the server, whatever the environment says
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    // The debug callback is the only way to see the replies; it runs only in verbose mode.
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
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
    try {
        login();
    } catch (const SmtpError&) {
        quit();
        throw;
    }
}

std::optional<SmtpFailure> SmtpConnection::reply_failure() const
{
    const std::optional<SmtpTranscript::Reply>& reply = transcript.last_reply();
    if (!reply || transcript.awaiting_reply() || reply_expected(transcript.last_command(), reply->code))
        return std::nullopt;
    const QByteArray& command = transcript.last_command();
    if (verb_of(command) == "RCPT") {
        // The code is the recipient's, not the failure's: a refused address is never retried.
        SmtpFailure refused{0, u"сервер отклонил получателя "_s.toUtf8() + angle_address(command) + ": " +
                                   QByteArray::number(reply->code) + ' ' + reply->text};
        refused.refusal_code = reply->code;
        refused.refusal_text = reply->text;
        return refused;
    }
    return SmtpFailure{reply->code, reply->text, SmtpFailure::Network::none, step_of(command)};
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
    // libcurl bounds the replies it reads itself, more tightly than we do.
    if (transcript.reply_too_long() || (code == CURLE_RECV_ERROR && std::strstr(error_text, "Too large")))
        return {0, too_long_text()};
    if (std::optional<SmtpFailure> failure = reply_failure())
        return *failure;
    if (code == CURLE_USE_SSL_FAILED)
        return {0, u"сервер не поддерживает STARTTLS"_s.toUtf8()};
    const Phase now = phase();
    long os_errno = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &os_errno);
    const SmtpFailure::Network network = now == Phase::open ? SmtpFailure::Network::none : network_kind(code, os_errno);
    QString text = describe(code, now, network);
    // libcurl's own words add something only where TLS itself failed, such as the reason a
    // certificate was refused; a dropped connection is said in Russian already.
    if (is_tls_failure(code) && network == SmtpFailure::Network::none && error_text[0] != '\0')
        text += u" ("_s + QString::fromUtf8(error_text) + u')';
    SmtpFailure failure{0, text.toUtf8(), network};
    failure.no_reply = now != Phase::open || transcript.replies() == 0;
    return failure;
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
        return u"не удалось подключиться к серверу %1"_s.arg(server_name());
    if (code == CURLE_PEER_FAILED_VERIFICATION)
        return u"сертификат сервера не прошёл проверку"_s;
    if (is_tls_failure(code))
        return u"не удалось установить защищённое соединение"_s;
    return phase == Phase::open ? u"сервер закрыл соединение"_s : u"соединение прервано"_s;
}

QString SmtpConnection::server_name() const
{
    return (config.host.contains(u':') ? u'[' + config.host + u']' : config.host) + u':' + QString::number(config.port);
}

void SmtpConnection::fail(SmtpFailure failure, bool usable_after)
{
    usable = usable && usable_after;
    failure.host = config.host;
    // A server may echo what it was sent; no credential may reach the message even then.
    for (const QByteArray& secret : secrets())
        failure.text.replace(secret, "***");
    throw smtp_error_for(failure);
}

bool SmtpConnection::wait_ready(bool for_writing) const
{
    return wait_curl_socket(handle.get(), for_writing, config.timeout);
}

// libcurl's own name for a dropped connection would tell the user nothing more.
void SmtpConnection::fail_network(bool timed_out)
{
    fail({0, timed_out ? u"сервер не ответил за %1 с"_s.arg(config.timeout).toUtf8()
                       : u"сервер закрыл соединение"_s.toUtf8()});
}

void SmtpConnection::send_bytes(const QByteArray& bytes)
{
    if (const StreamResult result = curl_send_all(handle.get(), bytes, config.timeout); result != StreamResult::done)
        fail_network(result == StreamResult::timed_out);
}

void SmtpConnection::await_reply()
{
    const int before = transcript.replies();
    while (transcript.replies() == before) {
        char chunk[4096];
        size_t count = 0;
        const CURLcode code = curl_easy_recv(handle.get(), chunk, sizeof chunk, &count);
        if (code == CURLE_AGAIN) {
            if (!wait_ready(false))
                fail_network(true);
            continue;
        }
        if (code != CURLE_OK || count == 0)
            fail_network(false);
        if (socket != CURL_SOCKET_BAD)
            acknowledge_at_once(SocketHandle(socket));
        transcript.server_bytes(QByteArray(chunk, qsizetype(count)));
        if (transcript.reply_too_long())
            fail({0, too_long_text()});
    }
}

QByteArray SmtpConnection::too_long_text() const
{
    return u"ответ сервера длиннее %1 КБ, соединение прервано"_s.arg(SmtpTranscript::MAX_REPLY / 1024).toUtf8();
}

void SmtpConnection::exchange(const QByteArray& line)
{
    send_bytes(line + "\r\n");
    transcript.client_bytes(line + "\r\n");
    await_reply();
    if (std::optional<SmtpFailure> failure = reply_failure())
        fail(*failure, true);
}

void SmtpConnection::deliver(const QByteArray& from, const QByteArray& to, const SmtpPayload& payload)
{
    try {
        // RFC 5321 section 3.3: the envelope, then the letter. RFC 1870: a server that announces its
        // size limit refuses a letter that is too large at MAIL FROM, before its bytes go out.
        const QByteArray size =
            transcript.size_announced() ? QByteArray(" SIZE=" + QByteArray::number(payload.size)) : QByteArray();
        exchange("MAIL FROM:<" + from + '>' + size);
        exchange("RCPT TO:<" + to + '>');
        exchange("DATA");
        send_bytes(payload.bytes);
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

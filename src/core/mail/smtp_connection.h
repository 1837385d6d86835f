#pragma once

#include "core/mail/smtp_config.h"
#include "core/mail/smtp_error.h"
#include "core/mail/smtp_failure.h"
#include "core/mail/smtp_transcript.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>

namespace quillpost {

/// A letter ready for DATA, and its size as MAIL FROM declares it.
struct SmtpPayload
{
    QByteArray bytes; // dot-stuffed, CR LF line ends, with the final dot line
    qsizetype size = 0;
};

/// One connection of SmtpService, from opening to QUIT; a part of the transport, used by it alone.
class SmtpConnection final
{
public:
    SmtpConnection(const SmtpConfig& config, const SmtpLogin& login);
    ~SmtpConnection();
    Q_DISABLE_COPY_MOVE(SmtpConnection)

    /// Connects, secures, greets and logs in; throws SmtpError, after QUIT once the server greeted.
    void open();
    /// One mail transaction; throws SmtpError after QUIT.
    void deliver(const QByteArray& from, const QByteArray& to, const SmtpPayload& payload);
    /// Sends QUIT while the connection is in step with the server; never fails.
    void quit() noexcept;
    /// The bearer token the server refused at login, if that is how the login failed.
    std::optional<QString> refused_token() const;

private:
    struct EasyCleanup
    {
        void operator()(CURL* handle) const;
    };
    struct UrlCleanup
    {
        void operator()(CURLU* url) const;
    };
    struct MultiCleanup
    {
        void operator()(CURLM* multi) const;
    };
    using Mode = SmtpSecurity;
    enum class Phase { connecting, handshake, open };
    using Clock = std::chrono::steady_clock;

    static int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* self);
    static int on_socket(void* self, curl_socket_t socket, curlsocktype purpose);
    void configure();
    CURLcode perform();
    Phase phase() const;
    std::optional<SmtpFailure> reply_failure() const;
    SmtpFailure failure_after_perform(CURLcode code) const;
    QString describe(CURLcode code, Phase phase, SmtpFailure::Network network) const;
    QString server_name() const;
    QByteArray no_mechanism_text() const;
    QByteArray no_xoauth2_text() const;
    [[noreturn]] void fail(SmtpFailure failure, bool usable_after = false);
    [[noreturn]] void fail_network(bool timed_out);
    void login();
    void login_with_token();
    void fetch_token();
    void login_step(const QByteArray& line, int expected);
    int login_send(const QByteArray& line);
    [[noreturn]] void fail_login();
    QByteArray xoauth2_response() const;
    QByteArrayList secrets() const;
    QByteArray too_long_text() const;
    void exchange(const QByteArray& line);
    void send_bytes(const QByteArray& bytes);
    void await_reply();
    bool wait_ready(bool for_writing) const;

    const SmtpConfig& config;
    const Mode mode;
    const QByteArray user;
    const QByteArray password;
    const std::shared_ptr<AccessTokenSource> token_source; // set for a sign-in login
    QString token;                                         // the bearer token of this login
    bool token_refused = false;
    // In the order libcurl needs them torn down in reverse: the easy handle first, the multi last.
    std::unique_ptr<CURLM, MultiCleanup> multi;
    std::unique_ptr<CURLU, UrlCleanup> url;
    std::unique_ptr<CURL, EasyCleanup> handle;
    SmtpTranscript transcript;
    Clock::time_point last_activity;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_socket_t socket = CURL_SOCKET_BAD; // the socket libcurl opened last
    bool usable = false;                    // connected and in step with the server, so QUIT can be sent
};

} // namespace quillpost

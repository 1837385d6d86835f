#pragma once

#include <QByteArray>
#include <QByteArrayList>

#include <optional>

namespace quillpost {

/// What the transport keeps of a conversation: the last command and the reply to it. Credentials
/// (an AUTH line and the client's answers to 334) are never kept, and the reply to QUIT does not
/// replace the reply that mattered.
class SmtpTranscript final
{
public:
    /// The most a single reply, all its lines together, may take.
    static constexpr qsizetype MAX_REPLY = 64 * 1024;

    struct Reply
    {
        int code = 0;
        QByteArray text; // the lines without their codes, joined by LF
    };

    /// Feeds what the client sent; any chunking.
    void client_bytes(const QByteArray& bytes);
    /// Feeds what the server sent; any chunking.
    void server_bytes(const QByteArray& bytes);

    /// The last command, without CR LF; "AUTH" and the mechanism for a login; empty before any.
    const QByteArray& last_command() const;
    /// The last complete reply (before QUIT), if any.
    const std::optional<Reply>& last_reply() const;
    /// Whether the last command (or a login step) still waits for its reply.
    bool awaiting_reply() const;
    /// Complete replies received so far, QUIT's included.
    int replies() const;
    /// The server's greeting, once it arrived.
    const std::optional<Reply>& greeting() const;
    /// Whether the last EHLO reply announced AUTH, and the mechanisms it named.
    bool auth_announced() const;
    const QByteArrayList& mechanisms() const;
    /// Whether the last EHLO reply announced SIZE (RFC 1870), so that MAIL FROM may declare a size.
    bool size_announced() const;
    /// Whether the reply being received grew beyond MAX_REPLY bytes; what follows is no longer kept.
    bool reply_too_long() const;
    /// Whether an AUTH command was sent, and whether the server answered it with 235.
    bool auth_attempted() const;
    bool authenticated() const;
    /// Whether the server agreed to STARTTLS and no command followed yet (the handshake is due).
    bool tls_upgrade_pending() const;

private:
    void client_line(const QByteArray& line);
    void server_line(const QByteArray& line);
    void reply_complete(int code, const QByteArrayList& lines);

    QByteArray client_buffer;
    QByteArray server_buffer;
    QByteArray command;
    std::optional<Reply> reply;
    std::optional<Reply> greeting_reply;
    QByteArrayList pending_lines;
    qsizetype pending_size = 0;
    QByteArrayList auth_mechanisms;
    int reply_count = 0;
    bool awaiting = false;
    bool in_auth = false;
    bool quitting = false;
    bool has_auth = false;
    bool has_size = false;
    bool overflow = false;
    bool auth_sent = false;
    bool auth_ok = false;
};

} // namespace quillpost

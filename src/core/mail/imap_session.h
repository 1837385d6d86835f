#pragma once

#include "core/mail/smtp_config.h"
#include "core/text/error.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace quillpost {

/// Connection settings of the IMAP server an account reads its answers from.
struct ImapConfig
{
    QString host;
    int port = 993;
    QString security = QStringLiteral("SSL"); // "SSL", "STARTTLS", anything else: unencrypted
    int timeout = 30;                         // seconds, for connecting and for every single wait afterwards
    QString ca_file;                          // PEM authorities to trust instead of the system store
    bool plain_login_allowed = false;         // the user agreed that the login may cross the network unencrypted
};

/// The IMAP client's one error, in Russian, fit to show as it is.
class ImapError final : public Error
{
public:
    enum class Kind { connection, login, command };
    explicit ImapError(const QString& text, Kind kind = Kind::command);
    /// The server refused the login: the password or the sign-in must be renewed.
    bool login_refused() const;
    Kind kind() const;

private:
    Kind error_kind;
};

/// A folder as LIST names it.
struct ImapFolder
{
    QByteArray wire_name;      // as the server spells it (modified UTF-7), for the commands
    QString name;              // decoded, for people
    QByteArrayList attributes; // "\\Junk", "\\Sent", "\\Noselect"...
};

enum class SpecialFolder { junk, sent };

/// One message as fetched: never more of it than the limits below, whatever its size.
struct FetchedMessage
{
    quint32 uid = 0;
    QDateTime received; // the server's internal date
    QByteArray header;  // at most HEADER_LIMIT bytes
    QByteArray body;    // the beginning of the body, at most BODY_LIMIT bytes
};

/// A logged-in IMAP connection. libcurl opens it (TCP, TLS or STARTTLS, the SASL login with a
/// password or an XOAUTH2 bearer token) and stops there; the commands are ours, so that folders are
/// opened read-only (EXAMINE), bodies are read with BODY.PEEK (no flag changes) and in bounded parts.
/// Throws ImapError from every call.
class ImapSession final
{
public:
    static constexpr qsizetype HEADER_LIMIT = 64 * 1024;
    static constexpr qsizetype BODY_LIMIT = 128 * 1024;

    ImapSession(const ImapConfig& config, const SmtpLogin& login);
    ~ImapSession();
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    QList<ImapFolder> folders();
    /// Opens `folder` read-only; the searches and fetches after it are in that folder.
    /// Returns the folder's UIDVALIDITY (RFC 3501 section 2.3.1.1); 0 when the server names none.
    quint32 examine(const QByteArray& wire_name);
    /// The UIDs of the messages that arrived on `day` or later (RFC 3501: by internal date).
    QList<quint32> search_since(const QDate& day);
    QList<FetchedMessage> fetch(const QList<quint32>& uids);
    /// The UIDs of the messages whose header `field` contains `value` (RFC 3501 section 6.4.4, HEADER).
    QList<quint32> search_header(const QByteArray& field, const QString& value);
    /// The headers alone of `uids`, each at most HEADER_LIMIT bytes, without the body.
    QList<FetchedMessage> fetch_headers(const QList<quint32>& uids);
    /// Adds `message` to `wire_name` marked as read.
    void append(const QByteArray& wire_name, const QByteArray& message);

    /// One response of the server: its text with "{N}" where each literal stood, and the literals.
    struct Response
    {
        QByteArray text;
        QByteArrayList literals;
    };

private:
    struct EasyCleanup
    {
        void operator()(CURL* handle) const;
    };

    void open(const SmtpLogin& login);
    QList<Response> command(const QByteArray& line, const QByteArray& literal = {});
    /// UID FETCH of `items` for `uids`, a bounded number of UIDs per command.
    QList<FetchedMessage> fetch_items(const QList<quint32>& uids, const QByteArray& items);
    Response read_response();
    QByteArray read_line();
    QByteArray read_bytes(qsizetype count, qsizetype keep);
    void receive_more();
    void send_bytes(const QByteArray& bytes);
    bool wait_ready(bool for_writing) const;
    [[noreturn]] void fail_connection(bool timed_out);
    QString server_name() const;

    ImapConfig config;
    std::unique_ptr<CURL, EasyCleanup> handle;
    QByteArray buffer;
    QByteArrayList capabilities;
    int next_tag = 1;
    bool usable = false;
};

/// Folder names of RFC 3501 section 5.1.3 (modified UTF-7) as text.
QString decode_mailbox_name(const QByteArray& wire_name);
/// The folder with the RFC 6154 attribute of `kind`, else the first with one of its usual names.
std::optional<ImapFolder> special_folder(const QList<ImapFolder>& folders, SpecialFolder kind);
/// A LIST response ("* LIST (\\Junk) \"/\" Junk") as a folder; none when it is not one.
std::optional<ImapFolder> parse_list_response(const ImapSession::Response& response);
/// A FETCH response as a message; none when it carries no UID.
std::optional<FetchedMessage> parse_fetch_response(const ImapSession::Response& response);

} // namespace quillpost

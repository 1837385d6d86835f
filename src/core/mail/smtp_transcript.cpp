#include "core/mail/smtp_transcript.h"

namespace quillpost {
namespace {

QByteArray verb_of(const QByteArray& line)
{
    const qsizetype blank = line.indexOf(' ');
    return (blank < 0 ? line : line.left(blank)).toUpper();
}

// RFC 5321 section 4.2: three digits, then a hyphen on every line but the last.
bool is_reply_line(const QByteArray& line)
{
    if (line.size() < 3)
        return false;
    for (int i = 0; i < 3; ++i) {
        if (line.at(i) < '0' || line.at(i) > '9')
            return false;
    }
    return line.size() == 3 || line.at(3) == ' ' || line.at(3) == '-';
}

// Hands each complete line of what `buffer` holds after `bytes` to `line`, without its CR LF, and
// keeps the incomplete rest.
template <typename Line>
void take_lines(QByteArray& buffer, const QByteArray& bytes, Line line)
{
    buffer += bytes;
    qsizetype start = 0;
    for (qsizetype end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n', start)) {
        const qsizetype length = end > start && buffer.at(end - 1) == '\r' ? end - 1 - start : end - start;
        line(buffer.mid(start, length));
        start = end + 1;
    }
    buffer.remove(0, start);
}

} // namespace

void SmtpTranscript::client_bytes(const QByteArray& bytes)
{
    take_lines(client_buffer, bytes, [this](const QByteArray& line) {
        client_line(line);
    });
}

void SmtpTranscript::server_bytes(const QByteArray& bytes)
{
    if (overflow)
        return;
    take_lines(server_buffer, bytes, [this](const QByteArray& line) {
        server_line(line);
    });
    if (pending_size + server_buffer.size() > MAX_REPLY) {
        overflow = true;
        pending_lines.clear();
        server_buffer.clear();
    }
}

void SmtpTranscript::client_line(const QByteArray& line)
{
    // RFC 4954 section 4: between AUTH and its final reply the client only sends credentials.
    if (in_auth) {
        awaiting = true;
        return;
    }
    const QByteArray verb = verb_of(line);
    if (verb == "QUIT") {
        quitting = true;
        return;
    }
    awaiting = true;
    if (verb == "AUTH") {
        const QByteArrayList words = line.split(' ');
        command = "AUTH " + words.value(1);
        in_auth = true;
        auth_sent = true;
        return;
    }
    command = line;
}

void SmtpTranscript::server_line(const QByteArray& line)
{
    pending_size += line.size() + 2;
    if (!is_reply_line(line)) {
        pending_lines.append(line);
        return;
    }
    pending_lines.append(line.mid(4));
    if (line.size() > 3 && line.at(3) == '-')
        return;
    const QByteArrayList lines = pending_lines;
    pending_lines.clear();
    pending_size = 0;
    reply_complete(line.left(3).toInt(), lines);
}

void SmtpTranscript::reply_complete(int code, const QByteArrayList& lines)
{
    ++reply_count;
    if (quitting)
        return;
    reply = Reply{code, lines.join('\n')};
    awaiting = false;
    if (reply_count == 1)
        greeting_reply = reply;
    if (in_auth && code != 334) {
        in_auth = false;
        auth_ok = code == 235;
    }
    if (verb_of(command) == "EHLO" && code / 100 == 2) {
        // RFC 5321 section 4.1.1.1: the first line names the server, each further one an extension.
        has_auth = false;
        has_size = false;
        auth_mechanisms.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray extension = lines[i].trimmed().toUpper();
            if (extension == "SIZE" || extension.startsWith("SIZE "))
                has_size = true;
            if (extension.startsWith("AUTH ")) {
                has_auth = true;
                auth_mechanisms += extension.mid(5).simplified().split(' ');
            }
        }
    }
}

const QByteArray& SmtpTranscript::last_command() const
{
    return command;
}

const std::optional<SmtpTranscript::Reply>& SmtpTranscript::last_reply() const
{
    return reply;
}

bool SmtpTranscript::awaiting_reply() const
{
    return awaiting;
}

int SmtpTranscript::replies() const
{
    return reply_count;
}

const std::optional<SmtpTranscript::Reply>& SmtpTranscript::greeting() const
{
    return greeting_reply;
}

bool SmtpTranscript::auth_announced() const
{
    return has_auth;
}

const QByteArrayList& SmtpTranscript::mechanisms() const
{
    return auth_mechanisms;
}

bool SmtpTranscript::size_announced() const
{
    return has_size;
}

bool SmtpTranscript::reply_too_long() const
{
    return overflow;
}

bool SmtpTranscript::auth_attempted() const
{
    return auth_sent;
}

bool SmtpTranscript::authenticated() const
{
    return auth_ok;
}

bool SmtpTranscript::tls_upgrade_pending() const
{
    return !awaiting && reply && reply->code == 220 && verb_of(command) == "STARTTLS";
}

} // namespace quillpost

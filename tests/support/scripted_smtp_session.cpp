#include "support/scripted_smtp_session.h"

#include <sys/socket.h>

#include <openssl/err.h>

namespace quillpost::test {
namespace {

QByteArray upper_verb(const QByteArray& line)
{
    const qsizetype blank = line.indexOf(' ');
    QByteArray verb = blank < 0 ? line : line.left(blank);
    const qsizetype colon = verb.indexOf(':');
    if (colon >= 0)
        verb.truncate(colon);
    return verb.toUpper();
}

QByteArray angle_address(const QByteArray& line)
{
    const qsizetype open = line.indexOf('<');
    const qsizetype close = line.indexOf('>', open + 1);
    return open < 0 || close < 0 ? QByteArray() : line.mid(open + 1, close - open - 1);
}

// RFC 5321 section 4.5.2: a leading dot of a line was doubled by the client.
QByteArray undo_dot_stuffing(const QByteArray& wire)
{
    QByteArray content;
    qsizetype start = 0;
    while (start < wire.size()) {
        qsizetype end = wire.indexOf('\n', start);
        end = end < 0 ? wire.size() : end + 1;
        const bool stuffed = wire.at(start) == '.';
        content += wire.mid(start + (stuffed ? 1 : 0), end - start - (stuffed ? 1 : 0));
        start = end;
    }
    return content;
}

} // namespace

void ScriptedSmtpSession::SslFree::operator()(SSL* ssl) const
{
    SSL_free(ssl);
}

SmtpAction SmtpAction::send(const QByteArray& reply, int delay_ms)
{
    return {Kind::reply, reply, delay_ms, Kind::reply};
}

SmtpAction SmtpAction::pause(int delay_ms)
{
    return {Kind::pause, {}, delay_ms, Kind::reply};
}

SmtpAction SmtpAction::close(int delay_ms)
{
    return {Kind::close, {}, delay_ms, Kind::reply};
}

SmtpAction SmtpAction::reset(int delay_ms)
{
    return {Kind::reset, {}, delay_ms, Kind::reply};
}

SmtpAction SmtpAction::hang()
{
    return {Kind::hang, {}, 0, Kind::reply};
}

SmtpAction SmtpAction::followed_by(Kind next) const
{
    SmtpAction action = *this;
    action.then = next;
    return action;
}

ScriptedSmtpSession::ScriptedSmtpSession(ScriptedSmtpServer& server, int fd, int number) : server(server), fd(fd)
{
    step.connection = number;
}

bool ScriptedSmtpSession::read_line(QByteArray* line)
{
    if (!read_raw_line(line))
        return false;
    line->chop(line->endsWith("\r\n") ? 2 : 1);
    return true;
}

bool ScriptedSmtpSession::read_raw_line(QByteArray* line)
{
    for (;;) {
        const qsizetype end = buffer.indexOf('\n');
        if (end >= 0) {
            *line = buffer.left(end + 1);
            buffer.remove(0, end + 1);
            return true;
        }
        char chunk[4096];
        const int got = ssl ? SSL_read(ssl.get(), chunk, sizeof chunk) : int(::recv(fd, chunk, sizeof chunk, 0));
        if (got <= 0)
            return false;
        buffer.append(chunk, got);
    }
}

bool ScriptedSmtpSession::write(const QByteArray& bytes)
{
    if (ssl)
        return SSL_write(ssl.get(), bytes.constData(), int(bytes.size())) == int(bytes.size());
    return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

bool ScriptedSmtpSession::start_tls()
{
    ssl.reset(SSL_new(static_cast<SSL_CTX*>(server.tls_context.get())));
    SSL_set_fd(ssl.get(), fd);
    step.tls = true;
    if (SSL_accept(ssl.get()) == 1)
        return true;
    ERR_clear_error();
    ssl.reset(); // a failed handshake leaves nothing to shut down cleanly
    return false;
}

bool ScriptedSmtpSession::reply(const QByteArray& text)
{
    return write(text + "\r\n");
}

void ScriptedSmtpSession::hang()
{
    QByteArray ignored;
    while (read_line(&ignored)) {
    }
}

ScriptedSmtpSession::Outcome ScriptedSmtpSession::scripted(const QByteArray& verb, const QByteArray& line)
{
    if (!server.script)
        return Outcome::go_on;
    step.verb = verb;
    step.line = line;
    const std::optional<SmtpAction> action = server.script(step);
    if (!action)
        return Outcome::go_on;
    scripted_reply = action->kind == SmtpAction::Kind::pause ? QByteArray() : action->reply;
    if (action->delay_ms > 0 && !server.sleep_ms(action->delay_ms))
        return Outcome::end;
    if (action->kind == SmtpAction::Kind::reply && !reply(action->reply))
        return Outcome::end;
    return finish(action->kind == SmtpAction::Kind::reply ? action->then : action->kind);
}

ScriptedSmtpSession::Outcome ScriptedSmtpSession::finish(SmtpAction::Kind kind)
{
    switch (kind) {
    case SmtpAction::Kind::pause:
        return Outcome::go_on;
    case SmtpAction::Kind::reply:
        return Outcome::handled;
    case SmtpAction::Kind::close:
        return Outcome::end;
    case SmtpAction::Kind::reset: {
        const linger abort_now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
        ssl.reset();
        return Outcome::end;
    }
    case SmtpAction::Kind::hang:
        hang();
        return Outcome::end;
    }
    return Outcome::end;
}

void ScriptedSmtpSession::run()
{
    if (scripted("ACCEPT", {}) == Outcome::end)
        return;
    if (server.options.tls == SmtpServerTls::implicit && !start_tls())
        return;
    const Outcome greeting = scripted("GREETING", {});
    if (greeting == Outcome::end || (greeting == Outcome::go_on && !reply("220 localhost ESMTP scripted")))
        return;
    QByteArray line;
    while (read_line(&line)) {
        server.record_command(step.connection, line);
        if (!command(line))
            break;
    }
}

bool ScriptedSmtpSession::command(const QByteArray& line)
{
    const QByteArray verb = upper_verb(line);
    if (verb == "MAIL" || verb == "RCPT")
        step.address = angle_address(line);
    const Outcome outcome = scripted(verb, line);
    if (outcome == Outcome::handled && verb == "DATA" && scripted_reply.startsWith("354"))
        return data();
    if (outcome != Outcome::go_on)
        return outcome == Outcome::handled;
    if (verb == "EHLO")
        return ehlo();
    if (verb == "HELO")
        return reply("250 localhost");
    if (verb == "STARTTLS" && server.options.tls == SmtpServerTls::starttls && !step.tls)
        return reply("220 2.0.0 Ready to start TLS") && start_tls();
    if (verb == "AUTH")
        return auth(line);
    if (verb == "MAIL") {
        step.mail_from = step.address;
        step.recipients.clear();
        return reply("250 2.1.0 Ok");
    }
    if (verb == "RCPT") {
        step.recipients.append(step.address);
        return reply("250 2.1.5 Ok");
    }
    if (verb == "DATA")
        return reply("354 End data with <CR><LF>.<CR><LF>") && data();
    if (verb == "RSET" || verb == "NOOP")
        return reply("250 2.0.0 Ok");
    if (verb == "QUIT") {
        reply("221 2.0.0 Bye");
        return false;
    }
    return reply("502 5.5.2 Command not recognized");
}

bool ScriptedSmtpSession::ehlo()
{
    QList<QByteArray> lines{"localhost greets you", "8BITMIME"};
    if (!server.options.size_line.isEmpty())
        lines.append(server.options.size_line);
    if (server.options.tls == SmtpServerTls::starttls && !step.tls)
        lines.append("STARTTLS");
    if (!server.options.auth_line.isEmpty())
        lines.append(server.options.auth_line);
    QByteArray text;
    for (qsizetype i = 0; i < lines.size(); ++i)
        text += "250" + QByteArray(i + 1 < lines.size() ? "-" : " ") + lines[i] + (i + 1 < lines.size() ? "\r\n" : "");
    return reply(text);
}

bool ScriptedSmtpSession::auth(const QByteArray& line)
{
    const QList<QByteArray> words = line.split(' ');
    const QByteArray mechanism = words.value(1).toUpper();
    QByteArray user;
    QByteArray password;
    if (mechanism == "PLAIN") {
        QByteArray response = words.value(2);
        if (response.isEmpty()) {
            if (!reply("334 ") || !read_line(&response))
                return false;
            server.record_command(step.connection, response);
        }
        const QList<QByteArray> parts = QByteArray::fromBase64(response).split('\0');
        user = parts.value(1);
        password = parts.value(2);
    } else if (mechanism == "LOGIN") {
        QByteArray answer;
        if (!reply("334 VXNlcm5hbWU6") || !read_line(&answer))
            return false;
        server.record_command(step.connection, answer);
        user = QByteArray::fromBase64(answer);
        if (!reply("334 UGFzc3dvcmQ6") || !read_line(&answer))
            return false;
        server.record_command(step.connection, answer);
        password = QByteArray::fromBase64(answer);
    } else if (mechanism == "XOAUTH2") {
        return xoauth2(words.value(2));
    } else {
        return reply("504 5.5.4 Unrecognized authentication type");
    }
    if (user == server.options.user && password == server.options.password)
        return reply("235 2.7.0 Authentication successful");
    return reply("535 5.7.8 Authentication credentials invalid");
}

// Google's and Microsoft's XOAUTH2: the response may come on the AUTH line or after an empty challenge.
// A refused token is explained in a challenge (base64 JSON), and the refusal follows the client's empty
// answer to it, as both providers do.
bool ScriptedSmtpSession::xoauth2(QByteArray response)
{
    if (response.isEmpty()) {
        if (!reply("334 ") || !read_line(&response))
            return false;
        server.record_command(step.connection, response);
    }
    const QList<QByteArray> fields = QByteArray::fromBase64(response).split('\x01');
    const QByteArray bearer = "auth=Bearer ";
    const bool well_formed = fields.size() == 4 && fields[0] == "user=" + server.options.user &&
                             fields[1].startsWith(bearer) && fields[2].isEmpty() && fields[3].isEmpty();
    const auto& valid = server.options.bearer_valid;
    if (well_formed && valid && valid(fields[1].mid(bearer.size())))
        return reply("235 2.7.0 Authentication successful");
    const QByteArray why = R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})";
    QByteArray answer;
    if (!reply("334 " + why.toBase64()) || !read_line(&answer))
        return false;
    server.record_command(step.connection, answer);
    return reply("535 5.7.8 Username and Password not accepted");
}

bool ScriptedSmtpSession::data()
{
    QByteArray wire;
    QByteArray line;
    for (;;) {
        if (!read_raw_line(&line))
            return false;
        if (line == ".\r\n" || line == ".\n")
            break;
        wire += line;
    }
    const Outcome outcome = scripted("BODY", {});
    if (outcome == Outcome::end)
        return false;
    if (outcome == Outcome::go_on && !reply("250 2.0.0 Ok: queued"))
        return false;
    if (outcome == Outcome::go_on || scripted_reply.startsWith('2'))
        server.record_letter({step.connection, step.mail_from, step.recipients, wire, undo_dot_stuffing(wire)});
    step.mail_from.clear();
    step.recipients.clear();
    return true;
}

} // namespace quillpost::test

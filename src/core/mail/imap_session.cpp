#include "core/mail/imap_session.h"

#include "core/auth/access_token.h"
#include "core/mail/curl_stream.h"
#include "core/mail/socket.h"
#include "core/net/curl_setup.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

ImapError::ImapError(const QString& text, Kind kind) : Error(text), error_kind(kind)
{
}

bool ImapError::login_refused() const
{
    return error_kind == Kind::login;
}

ImapError::Kind ImapError::kind() const
{
    return error_kind;
}

void ImapSession::EasyCleanup::operator()(CURL* h) const
{
    curl_easy_cleanup(h);
}

namespace {

// A line longer than this is no IMAP server's: the connection is dropped rather than read on.
constexpr qsizetype MAX_LINE = 1024 * 1024;
// What is kept of a literal the fetch did not bound (a header or a folder name is far shorter).
constexpr qsizetype MAX_LITERAL = 1024 * 1024;
constexpr int UIDS_PER_FETCH = 500;

const QStringList JUNK_NAMES{
    u"Junk"_s, u"Spam"_s, u"Спам"_s, u"Junk E-mail"_s, u"Junk Email"_s, u"Нежелательная почта"_s, u"Bulk Mail"_s};
const QStringList SENT_NAMES{u"Sent"_s, u"Sent Items"_s, u"Sent Messages"_s, u"Sent Mail"_s, u"Отправленные"_s};

// A mailbox name or a search value as an IMAP quoted string (RFC 3501 section 4.3).
QByteArray quoted(QByteArray text)
{
    return '"' + text.replace('\\', "\\\\").replace('"', "\\\"") + '"';
}

QByteArray uid_set(const QList<quint32>& uids)
{
    QByteArray set;
    for (qsizetype i = 0; i < uids.size();) {
        qsizetype j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
            ++j;
        if (!set.isEmpty())
            set += ',';
        set += QByteArray::number(uids[i]);
        if (j > i)
            set += ':' + QByteArray::number(uids[j]);
        i = j + 1;
    }
    return set;
}

// RFC 3501 section 9, date: "17-Dec-2026".
QByteArray imap_date(const QDate& day)
{
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QByteArray::number(day.day()) + '-' + MONTHS[day.month() - 1] + '-' + QByteArray::number(day.year());
}

QDateTime parse_internal_date(const QByteArray& text)
{
    static const QRegularExpression FORMAT(
        uR"((\d{1,2})-([A-Za-z]{3})-(\d{4}) (\d\d):(\d\d):(\d\d) ([+-])(\d\d)(\d\d))"_s);
    const QRegularExpressionMatch m = FORMAT.match(QString::fromLatin1(text));
    if (!m.hasMatch())
        return {};
    static const QStringList MONTHS{u"jan"_s, u"feb"_s, u"mar"_s, u"apr"_s, u"may"_s, u"jun"_s,
                                    u"jul"_s, u"aug"_s, u"sep"_s, u"oct"_s, u"nov"_s, u"dec"_s};
    const int month = int(MONTHS.indexOf(m.captured(2).toLower())) + 1;
    const int offset = (m.captured(8).toInt() * 3600 + m.captured(9).toInt() * 60) * (m.captured(7) == u"-"_s ? -1 : 1);
    return QDateTime(QDate(m.captured(3).toInt(), month, m.captured(1).toInt()),
                     QTime(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt()), QTimeZone(offset));
}

// An astring or a quoted string at `at`, moving `at` past it.
QByteArray take_string(const QByteArray& text, qsizetype& at)
{
    while (at < text.size() && text[at] == ' ')
        ++at;
    QByteArray value;
    if (at < text.size() && text[at] == '"') {
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\' && at + 1 < text.size())
                ++at;
            value += text[at];
        }
        ++at;
        return value;
    }
    while (at < text.size() && text[at] != ' ' && text[at] != ')')
        value += text[at++];
    return value;
}

QList<quint32> searched_uids(const QList<ImapSession::Response>& responses)
{
    QList<quint32> uids;
    for (const ImapSession::Response& r : responses)
        if (r.text.startsWith("* SEARCH"))
            for (const QByteArray& number : r.text.mid(8).split(' '))
                if (const uint uid = number.toUInt())
                    uids.append(uid);
    std::sort(uids.begin(), uids.end());
    return uids;
}

QByteArray last_component(const QString& name)
{
    const qsizetype slash = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'.'));
    return name.mid(slash + 1).toUtf8();
}

} // namespace

QString decode_mailbox_name(const QByteArray& wire)
{
    QString name;
    for (qsizetype i = 0; i < wire.size(); ++i) {
        if (wire[i] != '&') {
            name += QLatin1Char(wire[i]);
            continue;
        }
        const qsizetype end = wire.indexOf('-', i);
        if (end < 0)
            return name + QString::fromLatin1(wire.mid(i));
        if (end == i + 1) {
            name += u'&';
        } else {
            QByteArray base64 = wire.mid(i + 1, end - i - 1).replace(',', '/');
            const QByteArray utf16 = QByteArray::fromBase64(base64);
            for (qsizetype k = 0; k + 1 < utf16.size(); k += 2)
                name += QChar(char16_t((uchar(utf16[k]) << 8) | uchar(utf16[k + 1])));
        }
        i = end;
    }
    return name;
}

std::optional<ImapFolder> parse_list_response(const ImapSession::Response& response)
{
    const QByteArray& text = response.text;
    if (!text.startsWith("* LIST ") && !text.startsWith("* XLIST "))
        return std::nullopt;
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.indexOf(')', open);
    if (open < 0 || close < 0)
        return std::nullopt;
    ImapFolder folder;
    for (const QByteArray& attribute : text.mid(open + 1, close - open - 1).split(' '))
        if (!attribute.isEmpty())
            folder.attributes.append(attribute);
    qsizetype at = close + 1;
    take_string(text, at); // the hierarchy delimiter, or NIL
    while (at < text.size() && text[at] == ' ')
        ++at;
    if (text.mid(at).startsWith('{') && !response.literals.isEmpty())
        folder.wire_name = response.literals.constFirst();
    else
        folder.wire_name = take_string(text, at);
    if (folder.wire_name.isEmpty())
        return std::nullopt;
    folder.name = decode_mailbox_name(folder.wire_name);
    return folder;
}

std::optional<ImapFolder> special_folder(const QList<ImapFolder>& folders, SpecialFolder kind)
{
    const QByteArray attribute = kind == SpecialFolder::junk ? "\\Junk" : "\\Sent";
    const auto selectable = [](const ImapFolder& f) {
        return !f.attributes.contains("\\Noselect") && !f.attributes.contains("\\NonExistent");
    };
    for (const ImapFolder& folder : folders)
        for (const QByteArray& a : folder.attributes)
            if (a.compare(attribute, Qt::CaseInsensitive) == 0 && selectable(folder))
                return folder;
    for (const QString& usual : kind == SpecialFolder::junk ? JUNK_NAMES : SENT_NAMES)
        for (const ImapFolder& folder : folders)
            if (selectable(folder) &&
                QString::fromUtf8(last_component(folder.name)).compare(usual, Qt::CaseInsensitive) == 0)
                return folder;
    return std::nullopt;
}

std::optional<FetchedMessage> parse_fetch_response(const ImapSession::Response& response)
{
    static const QRegularExpression FETCH(uR"(^\* \d+ FETCH \()"_s);
    const QString text = QString::fromLatin1(response.text);
    if (!FETCH.match(text).hasMatch())
        return std::nullopt;
    static const QRegularExpression UID(uR"(\bUID (\d+))"_s);
    static const QRegularExpression DATE(uR"x(INTERNALDATE "([^"]+)")x"_s);
    const QRegularExpressionMatch uid = UID.match(text);
    if (!uid.hasMatch())
        return std::nullopt;
    FetchedMessage message;
    message.uid = uid.captured(1).toUInt();
    message.received = parse_internal_date(DATE.match(text).captured(1).toLatin1());
    // Each literal follows the name of the part it holds: "BODY[HEADER]<0> {N}".
    qsizetype from = 0;
    for (const QByteArray& literal : response.literals) {
        const qsizetype marker = response.text.indexOf('{', from);
        if (marker < 0)
            break;
        const QByteArray before = response.text.mid(from, marker - from);
        const qsizetype part = before.lastIndexOf("BODY[");
        if (part >= 0 && before.mid(part).startsWith("BODY[HEADER]"))
            message.header = literal.left(ImapSession::HEADER_LIMIT);
        else if (part >= 0 && before.mid(part).startsWith("BODY[TEXT]"))
            message.body = literal.left(ImapSession::BODY_LIMIT);
        from = response.text.indexOf('}', marker) + 1;
    }
    return message;
}

ImapSession::ImapSession(const ImapConfig& config, const SmtpLogin& login) : config(config)
{
    ensure_curl();
    handle.reset(curl_easy_init());
    if (!handle)
        throw ImapError(u"не удалось подготовить подключение к серверу %1"_s.arg(server_name()),
                        ImapError::Kind::connection);
    if (login.token) {
        // A refused token may only have expired early: one fresh token is tried before giving up.
        const QString token = login.token->access_token();
        try {
            open(login);
            return;
        } catch (const ImapError& error) {
            if (!error.login_refused())
                throw;
            login.token->invalidate(token);
            handle.reset(curl_easy_init());
            buffer.clear();
        }
    }
    open(login);
}

ImapSession::~ImapSession()
{
    if (!usable)
        return;
    try {
        config.timeout = std::min(config.timeout, 5);
        command("LOGOUT");
    } catch (const ImapError&) {
        // The server may be gone already; nothing was left unfinished.
    }
}

void ImapSession::open(const SmtpLogin& login)
{
    SmtpConfig rule;
    rule.host = config.host;
    rule.security = config.security;
    rule.plain_login_allowed = config.plain_login_allowed;
    if (!login_may_be_sent(rule))
        throw ImapError(u"вход на сервер %1 без шифрования не разрешён"_s.arg(server_name()),
                        ImapError::Kind::connection);
    const SmtpSecurity mode = security_of(rule);
    CURL* h = handle.get();
    const QByteArray host = config.host.contains(u':') ? '[' + config.host.toUtf8() + ']' : config.host.toUtf8();
    const QByteArray url =
        (mode == SmtpSecurity::ssl ? "imaps://" : "imap://") + host + ':' + QByteArray::number(config.port) + '/';
    const QByteArray user = login.user.toUtf8();
    const QByteArray secret = login.token ? login.token->access_token().toUtf8() : login.password.toUtf8();
    const long timeout = std::max(1, config.timeout);
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "imap,imaps");
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_USE_SSL, mode == SmtpSecurity::starttls ? long(CURLUSESSL_ALL) : long(CURLUSESSL_NONE));
    verify_peer(h, config.ca_file);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, timeout);
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
    if (login.token) {
        curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, secret.constData());
        curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
    } else {
        curl_easy_setopt(h, CURLOPT_PASSWORD, secret.constData());
    }
    const CURLcode code = curl_easy_perform(h);
    // libcurl keeps its own copies; ours go now.
    curl_easy_setopt(h, CURLOPT_PASSWORD, "");
    curl_easy_setopt(h, CURLOPT_XOAUTH2_BEARER, "");
    if (code == CURLE_LOGIN_DENIED)
        throw ImapError(u"сервер %1 не принял вход: проверьте имя пользователя и пароль"_s.arg(server_name()),
                        ImapError::Kind::login);
    if (code == CURLE_OPERATION_TIMEDOUT)
        throw ImapError(u"сервер %1 не ответил за %2 с"_s.arg(server_name()).arg(config.timeout),
                        ImapError::Kind::connection);
    if (code == CURLE_COULDNT_RESOLVE_HOST)
        throw ImapError(u"не удалось найти сервер %1"_s.arg(config.host), ImapError::Kind::connection);
    if (code == CURLE_COULDNT_CONNECT)
        throw ImapError(u"не удалось подключиться к серверу %1"_s.arg(server_name()), ImapError::Kind::connection);
    if (code == CURLE_PEER_FAILED_VERIFICATION)
        throw ImapError(u"сертификат сервера %1 не прошёл проверку"_s.arg(server_name()), ImapError::Kind::connection);
    if (code == CURLE_USE_SSL_FAILED)
        throw ImapError(u"сервер %1 не поддерживает STARTTLS"_s.arg(server_name()), ImapError::Kind::connection);
    if (code != CURLE_OK)
        fail_connection(false);
    usable = true;
    for (const Response& r : command("CAPABILITY"))
        if (r.text.startsWith("* CAPABILITY "))
            capabilities = r.text.mid(13).toUpper().split(' ');
}

QString ImapSession::server_name() const
{
    return (config.host.contains(u':') ? u'[' + config.host + u']' : config.host) + u':' + QString::number(config.port);
}

void ImapSession::fail_connection(bool timed_out)
{
    usable = false;
    if (timed_out)
        throw ImapError(u"сервер %1 не ответил за %2 с"_s.arg(server_name()).arg(config.timeout),
                        ImapError::Kind::connection);
    throw ImapError(u"соединение с сервером %1 прервано"_s.arg(server_name()), ImapError::Kind::connection);
}

bool ImapSession::wait_ready(bool for_writing) const
{
    return wait_curl_socket(handle.get(), for_writing, config.timeout);
}

void ImapSession::send_bytes(const QByteArray& bytes)
{
    if (const StreamResult result = curl_send_all(handle.get(), bytes, config.timeout); result != StreamResult::done)
        fail_connection(result == StreamResult::timed_out);
}

void ImapSession::receive_more()
{
    for (;;) {
        char chunk[65536];
        size_t count = 0;
        const CURLcode code = curl_easy_recv(handle.get(), chunk, sizeof chunk, &count);
        if (code == CURLE_AGAIN) {
            if (!wait_ready(false))
                fail_connection(true);
            continue;
        }
        if (code != CURLE_OK || count == 0)
            fail_connection(false);
        buffer.append(chunk, qsizetype(count));
        return;
    }
}

QByteArray ImapSession::read_line()
{
    qsizetype end = -1;
    qsizetype searched = 0;
    while ((end = buffer.indexOf("\r\n", searched)) < 0) {
        if (buffer.size() > MAX_LINE)
            fail_connection(false);
        searched = std::max<qsizetype>(0, buffer.size() - 1);
        receive_more();
    }
    QByteArray line = buffer.left(end);
    buffer.remove(0, end + 2);
    return line;
}

QByteArray ImapSession::read_bytes(qsizetype count, qsizetype keep)
{
    QByteArray kept;
    while (count > 0) {
        if (buffer.isEmpty())
            receive_more();
        const qsizetype take = std::min(count, buffer.size());
        if (kept.size() < keep)
            kept += buffer.left(std::min(take, keep - kept.size()));
        buffer.remove(0, take);
        count -= take;
    }
    return kept;
}

ImapSession::Response ImapSession::read_response()
{
    // RFC 3501 section 4.3: a line ending in "{N}" goes on after N bytes of literal.
    static const QRegularExpression LITERAL(uR"(\{(\d+)\+?\}$)"_s);
    Response response;
    for (;;) {
        const QByteArray line = read_line();
        response.text += line;
        const QRegularExpressionMatch m = LITERAL.match(QString::fromLatin1(line.right(24)));
        if (!m.hasMatch())
            return response;
        response.literals.append(read_bytes(m.captured(1).toLongLong(), MAX_LITERAL));
    }
}

QList<ImapSession::Response> ImapSession::command(const QByteArray& line, const QByteArray& literal)
{
    if (!usable)
        fail_connection(false);
    const QByteArray tag = 'Q' + QByteArray::number(next_tag++).rightJustified(4, '0');
    QList<Response> untagged;
    if (literal.isNull()) {
        send_bytes(tag + ' ' + line + "\r\n");
    } else {
        send_bytes(tag + ' ' + line + " {" + QByteArray::number(literal.size()) + "}\r\n");
        Response go_on = read_response();
        while (go_on.text.startsWith("* ")) {
            untagged.append(go_on);
            go_on = read_response();
        }
        if (!go_on.text.startsWith('+'))
            throw ImapError(u"сервер %1 отказался принять письмо: %2"_s.arg(
                server_name(), QString::fromUtf8(go_on.text.mid(tag.size() + 1))));
        send_bytes(literal + "\r\n");
    }
    for (;;) {
        Response response = read_response();
        if (!response.text.startsWith(QByteArray(tag + ' '))) {
            if (response.text.startsWith("* BYE"))
                fail_connection(false);
            untagged.append(std::move(response));
            continue;
        }
        const QByteArray status = response.text.mid(tag.size() + 1);
        if (status.startsWith("OK"))
            return untagged;
        throw ImapError(u"сервер %1 не выполнил команду %2: %3"_s.arg(
            server_name(), QString::fromLatin1(line.split(' ').constFirst()), QString::fromUtf8(status)));
    }
}

QList<ImapFolder> ImapSession::folders()
{
    // RFC 6154 section 2: servers that know SPECIAL-USE name the folders' uses when asked.
    const bool special = capabilities.contains("SPECIAL-USE") && capabilities.contains("LIST-EXTENDED");
    QList<ImapFolder> found;
    for (const Response& r : command(special ? R"(LIST "" "*" RETURN (SPECIAL-USE))" : R"(LIST "" "*")"))
        if (std::optional<ImapFolder> folder = parse_list_response(r))
            found.append(*folder);
    return found;
}

quint32 ImapSession::examine(const QByteArray& wire_name)
{
    for (const Response& response : command("EXAMINE " + quoted(wire_name))) {
        const qsizetype at = response.text.indexOf("[UIDVALIDITY ");
        if (at < 0)
            continue;
        const qsizetype from = at + qsizetype(sizeof("[UIDVALIDITY ") - 1);
        bool ok = false;
        const quint32 validity = response.text.mid(from, response.text.indexOf(']', from) - from).toUInt(&ok);
        if (ok)
            return validity;
    }
    return 0;
}

QList<quint32> ImapSession::search_since(const QDate& day)
{
    return searched_uids(command("UID SEARCH SINCE " + imap_date(day)));
}

QList<quint32> ImapSession::search_header(const QByteArray& field, const QString& value)
{
    const QByteArray bytes = value.toUtf8();
    const bool ascii = std::all_of(bytes.cbegin(), bytes.cend(), [](char c) {
        return uchar(c) >= 0x20 && uchar(c) < 0x7f;
    });
    if (ascii)
        return searched_uids(command("UID SEARCH HEADER " + field + ' ' + quoted(bytes)));
    return searched_uids(command("UID SEARCH CHARSET UTF-8 HEADER " + field, bytes));
}

QList<FetchedMessage> ImapSession::fetch(const QList<quint32>& uids)
{
    return fetch_items(uids, "(UID INTERNALDATE BODY.PEEK[HEADER]<0." + QByteArray::number(HEADER_LIMIT) +
                                 "> BODY.PEEK[TEXT]<0." + QByteArray::number(BODY_LIMIT) + ">)");
}

QList<FetchedMessage> ImapSession::fetch_headers(const QList<quint32>& uids)
{
    return fetch_items(uids, "(UID INTERNALDATE BODY.PEEK[HEADER]<0." + QByteArray::number(HEADER_LIMIT) + ">)");
}

QList<FetchedMessage> ImapSession::fetch_items(const QList<quint32>& uids, const QByteArray& items)
{
    // RFC 3501 section 6.4.5: BODY.PEEK leaves \Seen alone; "<0.N>" asks for the first N bytes only.
    QList<FetchedMessage> messages;
    for (qsizetype at = 0; at < uids.size(); at += UIDS_PER_FETCH)
        for (const Response& r : command("UID FETCH " + uid_set(uids.mid(at, UIDS_PER_FETCH)) + ' ' + items))
            if (std::optional<FetchedMessage> message = parse_fetch_response(r))
                messages.append(std::move(*message));
    return messages;
}

void ImapSession::append(const QByteArray& wire_name, const QByteArray& message)
{
    command("APPEND " + quoted(wire_name) + " (\\Seen)", message);
}

} // namespace quillpost

#include "core/mail/authentication_results.h"

#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// RFC 5322 section 3.2.2: comments nest and take quoted pairs; a quoted string keeps its parentheses.
// Line breaks of a folded header become spaces.
QString without_comments(const QString& value)
{
    QString out;
    int depth = 0;
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c == u'\\' && (quoted || depth > 0) && i + 1 < value.size()) {
            if (depth == 0)
                out += c + value[i + 1];
            ++i;
        } else if (depth > 0) {
            depth += c == u'(' ? 1 : c == u')' ? -1 : 0;
            if (depth == 0)
                out += u' ';
        } else if (c == u'"') {
            quoted = !quoted;
            out += c;
        } else if (c == u'(' && !quoted) {
            depth = 1;
        } else {
            out += c == u'\r' || c == u'\n' || c == u'\t' ? QChar(u' ') : c;
        }
    }
    return out;
}

// Splits at `separator` or, for a space, at runs of white space; never inside a quoted string.
QStringList split_outside_quotes(const QString& text, QChar separator)
{
    QStringList parts{QString()};
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\\' && quoted && i + 1 < text.size()) {
            parts.last() += c + text[++i];
            continue;
        }
        if (c == u'"')
            quoted = !quoted;
        if (c == separator && !quoted) {
            if (separator != u' ' || !parts.last().isEmpty())
                parts.append(QString());
            continue;
        }
        parts.last() += c;
    }
    if (separator == u' ' && parts.last().isEmpty())
        parts.removeLast();
    return parts;
}

QString unquoted(const QString& value)
{
    if (value.size() < 2 || !value.startsWith(u'"') || !value.endsWith(u'"'))
        return value;
    QString out;
    for (qsizetype i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == u'\\' && i + 2 < value.size())
            ++i;
        out += value[i];
    }
    return out;
}

// RFC 8601 section 2.2 allows white space around "=" and inside "method / version".
QString tightened(QString segment)
{
    if (const qsizetype equals = segment.indexOf(u'='); equals > 0)
        segment = segment.left(equals).simplified().remove(u' ') + segment.mid(equals);
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < segment.size(); ++i) {
        const QChar c = segment[i];
        if (quoted && c == u'\\' && i + 1 < segment.size()) {
            out += c + segment[++i];
            continue;
        }
        if (c == u'"')
            quoted = !quoted;
        if (!quoted && c == u' ') {
            qsizetype next = i;
            while (next < segment.size() && segment[next] == u' ')
                ++next;
            if (out.endsWith(u'=') || (next < segment.size() && segment[next] == u'='))
                continue;
        }
        out += c;
    }
    return out.trimmed();
}

std::optional<AuthResult> parse_result(const QString& segment)
{
    const QStringList tokens = split_outside_quotes(tightened(segment), u' ');
    if (tokens.isEmpty())
        return std::nullopt;
    const qsizetype equals = tokens.first().indexOf(u'=');
    if (equals <= 0)
        return std::nullopt;
    AuthResult result;
    result.method = tokens.first().left(equals).section(u'/', 0, 0).toLower();
    result.result = unquoted(tokens.first().mid(equals + 1)).toLower();
    if (result.method.isEmpty() || result.result.isEmpty())
        return std::nullopt;
    for (qsizetype i = 1; i < tokens.size(); ++i) {
        const qsizetype at = tokens[i].indexOf(u'=');
        if (at <= 0)
            continue;
        const QString key = tokens[i].left(at);
        const QString value = unquoted(tokens[i].mid(at + 1));
        if (key.compare(u"reason"_s, Qt::CaseInsensitive) == 0)
            result.reason = value;
        else if (key.contains(u'.'))
            result.properties.append(key.toLower() + u'=' + value);
    }
    return result;
}

bool host_like(const QString& id)
{
    static const QRegularExpression HOST(uR"(^[\p{L}\p{N}_-]+(\.[\p{L}\p{N}_-]+)*\.?$)"_s);
    return HOST.match(id).hasMatch();
}

} // namespace

QString AuthResult::property(const QString& name) const
{
    const QString prefix = name.toLower() + u'=';
    for (const QString& p : properties)
        if (p.startsWith(prefix))
            return p.mid(prefix.size());
    return {};
}

std::optional<AuthenticationResults> parse_authentication_results(const QString& value)
{
    const QStringList segments = split_outside_quotes(without_comments(value), u';');
    const QStringList head = split_outside_quotes(segments.first(), u' ');
    if (head.isEmpty())
        return std::nullopt;
    AuthenticationResults header;
    header.authserv_id = unquoted(head.first());
    if (header.authserv_id.isEmpty())
        return std::nullopt;
    for (qsizetype i = 1; i < segments.size(); ++i) {
        const QString segment = segments[i].trimmed();
        if (segment.isEmpty() || segment.compare(u"none"_s, Qt::CaseInsensitive) == 0)
            continue;
        if (std::optional<AuthResult> result = parse_result(segment))
            header.results.append(std::move(*result));
    }
    return header;
}

QList<AuthenticationResults> authentication_results_of(const QByteArray& header)
{
    // RFC 5322 section 2.2.3: a line that begins with white space continues the field before it.
    QList<QByteArray> fields;
    for (const QByteArray& line : header.split('\n')) {
        const QByteArray bare = line.endsWith('\r') ? line.chopped(1) : line;
        if (bare.isEmpty())
            break;
        if ((bare.startsWith(' ') || bare.startsWith('\t')) && !fields.isEmpty())
            fields.last() += ' ' + bare.trimmed();
        else
            fields.append(bare);
    }
    QList<AuthenticationResults> found;
    static const QByteArray NAME = "authentication-results";
    for (const QByteArray& field : fields) {
        const qsizetype colon = field.indexOf(':');
        if (colon < 0 || field.left(colon).trimmed().toLower() != NAME)
            continue;
        if (std::optional<AuthenticationResults> parsed =
                parse_authentication_results(QString::fromUtf8(field.mid(colon + 1))))
            found.append(std::move(*parsed));
    }
    return found;
}

QList<AuthResult> trusted_results(const QList<AuthenticationResults>& headers)
{
    QString trusted;
    for (const AuthenticationResults& header : headers)
        if (host_like(header.authserv_id)) {
            trusted = header.authserv_id;
            break;
        }
    QList<AuthResult> results;
    for (const AuthenticationResults& header : headers) {
        if (trusted.isEmpty() || header.authserv_id.compare(trusted, Qt::CaseInsensitive) != 0)
            continue;
        for (const AuthResult& result : header.results)
            if (!result_of(results, result.method))
                results.append(result);
    }
    return results;
}

std::optional<AuthResult> result_of(const QList<AuthResult>& results, const QString& method)
{
    for (const AuthResult& result : results)
        if (result.method == method)
            return result;
    return std::nullopt;
}

} // namespace quillpost

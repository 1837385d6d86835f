#include "core/mail/mime_service.h"
#include "core/mail/gmime_init.h"

#include "core/mail/gobject_ptr.h"
#include "core/mail/plain_alternative.h"
#include "core/mail/regular_file.h"
#include "core/text/templating.h"

#include <gmime/gmime.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

MessageError::MessageError(const QString& message) : Error(message)
{
}

MailMessage::MailMessage(QByteArray bytes, QString from_address, QString to_address)
    : data(std::move(bytes)), from(std::move(from_address)), to(std::move(to_address))
{
}

const QByteArray& MailMessage::bytes() const
{
    return data;
}

const QString& MailMessage::from_address() const
{
    return from;
}

const QString& MailMessage::to_address() const
{
    return to;
}

namespace {

struct FormatOptionsFree
{
    void operator()(GMimeFormatOptions* options) const
    {
        g_mime_format_options_free(options);
    }
};

struct ByteArrayFree
{
    void operator()(GByteArray* array) const
    {
        g_byte_array_unref(array);
    }
};
using Bytes = std::unique_ptr<GByteArray, ByteArrayFree>;

// RFC 5322 section 2.1.1: lines of at most 78 characters where the text allows a fold.
constexpr qsizetype MAX_LINE = 78;

struct File
{
    QString name;
    Bytes content;
};

bool is_ascii(QStringView text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() < 0x80;
    });
}

// Every character that some reader takes for the end of a line: any of them in a header would let
// an inserted value start a header or a body of its own.
bool has_line_break(QStringView text)
{
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'\n':
        case u'\r':
        case u'\v':
        case u'\f':
        case 0x1c:
        case 0x1d:
        case 0x1e:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            break;
        }
    }
    return false;
}

void check_header_values(const MessageRequest& request, const QString& subject)
{
    if (has_line_break(subject))
        throw MessageError(u"Тема письма после подстановки значений содержит перенос строки — "
                           u"такое письмо отправить нельзя."_s);
    if (has_line_break(request.sender_name) || has_line_break(request.sender_email))
        throw MessageError(u"Имя или адрес отправителя содержит перенос строки."_s);
    if (has_line_break(request.recipient.email))
        throw MessageError(u"Адрес получателя содержит перенос строки."_s);
}

// Read straight into the buffer that GMime encodes from: a letter may carry megabytes, and every
// copy of them costs more than the base64 encoding itself. The file is opened only as a regular file:
// one swapped for a FIFO since it was chosen would otherwise hold the sending for ever.
File read_attachment(const QString& path)
{
    const auto failure = [&path](const QString& reason) {
        return MessageError(u"Не удалось прочитать вложение «%1»: %2"_s.arg(QDir::toNativeSeparators(path), reason));
    };
    const OpenedFile opened = open_regular_file(path.toUtf8().toStdString());
    if (!opened.regular)
        throw failure(u"это не обычный файл"_s);
    if (opened.descriptor < 0)
        throw failure(qt_error_string(opened.error));
    QFile source;
    if (!source.open(opened.descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        close_file(opened.descriptor);
        throw failure(source.errorString());
    }
    File file{QFileInfo(path).fileName(), Bytes(g_byte_array_new())};
    GByteArray* data = file.content.get();
    g_byte_array_set_size(data, guint(std::max<qint64>(source.size(), 0) + 1));
    guint length = 0;
    for (;;) {
        if (length == data->len && length > G_MAXUINT / 2)
            throw MessageError(u"Вложение «%1» слишком велико для письма."_s.arg(QDir::toNativeSeparators(path)));
        if (length == data->len) // the file grew since its size was taken
            g_byte_array_set_size(data, data->len * 2);
        const qint64 got = source.read(reinterpret_cast<char*>(data->data) + length, data->len - length);
        if (got <= 0)
            break;
        length += guint(got);
    }
    g_byte_array_set_size(data, length);
    if (source.error() != QFileDevice::NoError)
        throw failure(source.errorString());
    return file;
}

// Canonical text (RFC 2045 section 2.10): every line break is CR LF before the transfer encoding,
// so that base64 bodies decode to proper lines as well.
QByteArray canonical_text(const QString& text)
{
    QString lines = text;
    lines.replace(u"\r\n"_s, u"\n"_s).replace(u'\r', u'\n').replace(u"\n"_s, u"\r\n"_s);
    return lines.toUtf8();
}

void set_content(GMimePart* part, GPtr<GMimeStream> stream)
{
    GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.get());
}

GPtr<GMimeObject> text_part(const QString& text, const char* subtype)
{
    GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype(subtype));
    g_mime_text_part_set_charset(part.get(), "utf-8");
    const QByteArray bytes = canonical_text(text);
    GMimePart* leaf = GMIME_PART(part.get());
    set_content(leaf, GPtr<GMimeStream>(g_mime_stream_mem_new_with_buffer(bytes.constData(), size_t(bytes.size()))));
    // Never 8bit on the wire: mostly-ASCII text stays readable as quoted-printable, the rest is base64.
    GMimeContentEncoding encoding = g_mime_part_get_best_content_encoding(leaf, GMIME_ENCODING_CONSTRAINT_7BIT);
    if (encoding != GMIME_CONTENT_ENCODING_BASE64)
        encoding = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    g_mime_part_set_content_encoding(leaf, encoding);
    return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

GPtr<GMimeObject> body_part(const QString& body, bool is_html)
{
    if (!is_html)
        return text_part(body, "plain");
    GPtr<GMimeMultipart> alternative(g_mime_multipart_new_with_subtype("alternative"));
    g_mime_multipart_add(alternative.get(), text_part(plain_alternative(body), "plain").get());
    g_mime_multipart_add(alternative.get(), text_part(body, "html").get());
    return GPtr<GMimeObject>(GMIME_OBJECT(alternative.release()));
}

// A file name goes into two headers: a control character there (Linux allows CR and LF in names)
// could end a header line and start a header of its own, and the Unicode line separators are
// taken for line ends by some readers. Each becomes "_"; the file itself is attached unchanged.
QString safe_file_name(const QString& name)
{
    QString safe = name;
    for (QChar& c : safe) {
        if (c.category() == QChar::Other_Control || c == QChar(0x2028) || c == QChar(0x2029))
            c = u'_';
    }
    return safe;
}

// RFC 2231 section 7: what may stand in an extended value without percent-encoding.
bool is_attribute_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$&+-.^_`|~", c) != nullptr;
}

// The raw value of a content header (what follows "Name:") with one parameter. GMime cuts RFC 2231
// continuations inside a character, and readers that decode each segment on its own then show
// garbage, so the segments are cut here, between whole characters only.
QByteArray header_with_parameter(QByteArrayView header, const QByteArray& value, QByteArrayView name,
                                 const QString& parameter)
{
    const QByteArray bytes = parameter.toUtf8();
    const bool printable = std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return c >= 0x20 && c < 0x7f;
    });
    if (printable) {
        QByteArray quoted = bytes;
        quoted.replace('\\', "\\\\").replace('"', "\\\"");
        const QByteArray line = ' ' + value + "; " + name.toByteArray() + "=\"" + quoted + '"';
        if (header.size() + 1 + line.size() <= MAX_LINE)
            return line + '\n';
    }
    // Each character as one piece: its UTF-8 bytes, percent-encoded where they must be.
    QStringList pieces;
    QByteArrayList encoded;
    for (qsizetype i = 0; i < parameter.size();) {
        const qsizetype length = parameter[i].isHighSurrogate() && i + 1 < parameter.size() ? 2 : 1;
        QByteArray piece;
        for (const char c : parameter.mid(i, length).toUtf8())
            piece += is_attribute_char(c) ? QByteArray(1, c) : '%' + QByteArray(1, c).toHex().toUpper();
        encoded.append(piece);
        i += length;
    }
    const QByteArray start = "UTF-8''";
    const QByteArray whole = start + encoded.join();
    const QByteArray single = '\t' + name.toByteArray() + "*=" + whole;
    if (single.size() <= MAX_LINE)
        return ' ' + value + ";\n" + single + '\n';
    QByteArray raw = ' ' + value;
    qsizetype next = 0;
    for (int segment = 0; next < encoded.size(); ++segment) {
        QByteArray line = '\t' + name.toByteArray() + '*' + QByteArray::number(segment) +
                          "*=" + (segment == 0 ? start : QByteArray());
        // Room for the ";" that ends every line but the last; at least one character a segment.
        do
            line += encoded[next++];
        while (next < encoded.size() && line.size() + encoded[next].size() + 1 <= MAX_LINE);
        raw += ";\n" + line;
    }
    return raw + '\n';
}

void set_raw_header(GMimeObject* object, const char* name, const QByteArray& raw)
{
    GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
    if (!header)
        throw MessageError(u"Не удалось собрать письмо."_s);
    g_mime_header_set_raw_value(header, raw.constData());
}

GPtr<GMimeObject> attachment_part(File file)
{
    // By extension only: the shared MIME table also knows whole names ("README", "Makefile"), which
    // say little about a file somebody attaches.
    const QMimeType type = QFileInfo(file.name).suffix().isEmpty()
                               ? QMimeType()
                               : QMimeDatabase().mimeTypeForFile(file.name, QMimeDatabase::MatchExtension);
    const QString full = type.isValid() && !type.isDefault() ? type.name() : u"application/octet-stream"_s;
    const qsizetype slash = full.indexOf(u'/');
    GPtr<GMimePart> part(
        g_mime_part_new_with_type(full.left(slash).toUtf8().constData(), full.mid(slash + 1).toUtf8().constData()));
    set_content(part.get(), GPtr<GMimeStream>(g_mime_stream_mem_new_with_byte_array(file.content.release())));
    g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
    // Both the disposition's "filename" and the type's "name" (older readers look only at the latter),
    // written last so that nothing makes GMime write them again.
    const QString name = safe_file_name(file.name);
    GMimeObject* object = GMIME_OBJECT(part.get());
    g_mime_object_set_header(object, "Content-Disposition", "attachment", nullptr);
    set_raw_header(object, "Content-Type", header_with_parameter("Content-Type", full.toUtf8(), "name", name));
    set_raw_header(object, "Content-Disposition",
                   header_with_parameter("Content-Disposition", "attachment", "filename", name));
    return GPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

// RFC 2047 section 2: an encoded word is at most 75 characters long.
constexpr qsizetype MAX_ENCODED_WORD = 75;
constexpr QByteArrayView WORD_START = "=?UTF-8?B?";
constexpr QByteArrayView WORD_END = "?=";

// One header field, folded at blanks as its tokens arrive.
class FoldedHeader final
{
public:
    explicit FoldedHeader(QByteArrayView name)
        : text(name.toByteArray() + ':'), line_length(text.size()), longest(line_length)
    {
    }

    // Room for a token after a blank on the current line.
    qsizetype room() const
    {
        return MAX_LINE - line_length - 1;
    }

    // Never folds before the first token: a header whose first line is bare confuses some readers.
    void add(const QByteArray& token)
    {
        if (has_token && token.size() > room())
            fold();
        text += ' ' + token;
        line_length += 1 + token.size();
        longest = std::max(longest, line_length);
        has_token = true;
    }

    void fold()
    {
        if (!has_token)
            return;
        text += "\r\n";
        line_length = 0;
    }

    bool fits() const
    {
        return longest <= MAX_LINE;
    }

    QByteArray finish() const
    {
        return text + "\r\n";
    }

private:
    QByteArray text;
    qsizetype line_length = 0;
    qsizetype longest = 0;
    bool has_token = false;
};

// Where the encoded word that starts at `from` ends: as many whole characters as fit in `budget` bytes
// of UTF-8 (RFC 2047 section 5: a word never splits a character), cut before a blank where there is one.
// Readers that keep the blank between two words of a display name (Python's email does) then show
// an extra blank rather than a word torn in two.
qsizetype chunk_end(QStringView text, qsizetype from, qsizetype budget)
{
    qsizetype end = from;
    qsizetype last_blank = -1;
    qsizetype bytes = 0;
    while (end < text.size()) {
        const qsizetype length = text[end].isHighSurrogate() && end + 1 < text.size() ? 2 : 1;
        bytes += text.mid(end, length).toUtf8().size();
        if (bytes > budget)
            return last_blank > from ? last_blank : end;
        if (text[end] == u' ')
            last_blank = end;
        end += length;
    }
    return end;
}

// RFC 2047 "B" words in UTF-8, each sized to the room left on its line, so the text decodes back
// exactly.
void add_encoded_words(FoldedHeader& header, QStringView text)
{
    constexpr qsizetype overhead = WORD_START.size() + WORD_END.size();
    constexpr qsizetype smallest = overhead + 8; // base64 of one character of up to four bytes
    const auto budget = [&](qsizetype room) {
        return (std::min(room, MAX_ENCODED_WORD) - overhead) / 4 * 3;
    };
    qsizetype at = 0;
    while (at < text.size()) {
        if (header.room() < smallest)
            header.fold();
        qsizetype end = chunk_end(text, at, budget(header.room()));
        // A word that would be torn here but fits whole on a line of its own starts that line.
        if (end < text.size() && text[end] != u' ' && chunk_end(text, at, budget(MAX_LINE)) > end) {
            header.fold();
            end = chunk_end(text, at, budget(header.room()));
        }
        header.add(WORD_START.toByteArray() + text.mid(at, end - at).toUtf8().toBase64() + WORD_END.toByteArray());
        at = end;
    }
}

// Words of printable ASCII between single blanks survive folding and unfolding unchanged; anything
// else (other characters, blanks at the ends or in runs, text that looks like an encoded word) is
// encoded.
bool is_plain_phrase(QStringView text)
{
    static const QRegularExpression plain(u"\\A[!-~]+( [!-~]+)*\\z"_s);
    return plain.match(text).hasMatch() && !text.contains(u"=?");
}

QByteArray subject_header(const QString& subject)
{
    if (is_plain_phrase(subject)) {
        FoldedHeader header("Subject");
        for (const QString& word : subject.split(u' '))
            header.add(word.toLatin1());
        if (header.fits())
            return header.finish();
    }
    FoldedHeader header("Subject");
    add_encoded_words(header, subject);
    return header.finish();
}

// RFC 5322 section 3.2.3: specials force a quoted string, with backslashes before '"' and '\'.
QByteArray quoted_phrase(const QString& name)
{
    static const QRegularExpression specials(u"[()<>\\[\\]:;@\\\\,.\"]"_s);
    if (!name.contains(specials))
        return name.toLatin1();
    QString escaped = name;
    escaped.replace(u"\\"_s, u"\\\\"_s).replace(u"\""_s, u"\\\""_s);
    return '"' + escaped.toLatin1() + '"';
}

QByteArray from_header(const QString& name, const QString& address)
{
    const QByteArray mailbox = address.toUtf8();
    if (name.isEmpty()) {
        FoldedHeader header("From");
        header.add(mailbox);
        return header.finish();
    }
    if (is_plain_phrase(name)) {
        FoldedHeader header("From");
        header.add(quoted_phrase(name));
        header.add('<' + mailbox + '>');
        if (header.fits())
            return header.finish();
    }
    FoldedHeader header("From");
    add_encoded_words(header, name);
    header.add('<' + mailbox + '>');
    return header.finish();
}

// RFC 5322 section 3.3, always with English names whatever the user's locale.
QByteArray date_header(const QDateTime& now)
{
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate date = now.date();
    const QTime time = now.time();
    const int offset = now.offsetFromUtc() / 60;
    return QString::asprintf("Date: %s, %02d %s %04d %02d:%02d:%02d %c%02d%02d\r\n", days[date.dayOfWeek() - 1],
                             date.day(), months[date.month() - 1], date.year(), time.hour(), time.minute(),
                             time.second(), offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60)
        .toLatin1();
}

// A national domain goes out in its ASCII form (RFC 5890), which every server and reader takes; the
// local part is left as typed.
QString with_ascii_domain(const QString& address)
{
    const qsizetype at = address.indexOf(u'@');
    const QString domain = address.mid(at + 1);
    if (at < 0 || is_ascii(domain))
        return address;
    const QByteArray ascii = QUrl::toAce(domain);
    return ascii.isEmpty() ? address : address.left(at + 1) + QString::fromLatin1(ascii);
}

// The address with the recipient's own address in place of {email}, in its ASCII form.
QByteArray unsubscribe_url_for(const QString& url, const QString& email)
{
    QString filled = url;
    filled.replace(u"{email}"_s, QString::fromLatin1(QUrl::toPercentEncoding(email)));
    return QUrl(filled, QUrl::TolerantMode).toEncoded();
}

// RFC 2369 section 3.2: each address in angle brackets, the preferred first; RFC 8058 section 3.1: the
// HTTPS one is then taken with a POST, which List-Unsubscribe-Post announces.
QByteArray unsubscribe_headers(const Unsubscribe& unsubscribe, const QString& sender, const QString& recipient)
{
    if (!unsubscribe.enabled)
        return {};
    const QByteArray mailto = "<mailto:" + QUrl::toPercentEncoding(sender, "@") + "?subject=unsubscribe>";
    if (unsubscribe.url.trimmed().isEmpty())
        return "List-Unsubscribe: " + mailto + "\r\n";
    return "List-Unsubscribe: <" + unsubscribe_url_for(unsubscribe.url.trimmed(), recipient) + ">,\r\n " + mailto +
           "\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
}

QByteArray header_block(const MessageRequest& request, const QString& sender, const QString& recipient,
                        const QString& subject)
{
    const qsizetype at = sender.indexOf(u'@');
    const QString domain = at < 0 ? QString() : sender.mid(at + 1);
    const QString id =
        QUuid::createUuid().toString(QUuid::Id128) + u'@' + (domain.isEmpty() ? fully_qualified_host_name() : domain);
    return from_header(request.sender_name, sender) + "To: " + recipient.toUtf8() + "\r\n" + subject_header(subject) +
           date_header(QDateTime::currentDateTime()) + "Message-ID: <" + id.toUtf8() + ">\r\n" +
           unsubscribe_headers(request.unsubscribe, sender, request.recipient.email) + "MIME-Version: 1.0\r\n";
}

// The letter's own headers, then the entity's content headers, a blank line and the body. The buffer
// is sized up front: growing a megabyte buffer step by step copies it several times over.
QByteArray serialise(const QByteArray& head, GMimeObject* entity, qsizetype expected)
{
    std::unique_ptr<GMimeFormatOptions, FormatOptionsFree> options(g_mime_format_options_new());
    // SMTP carries CR LF line ends (RFC 5321 section 2.3.8).
    g_mime_format_options_set_newline_format(options.get(), GMIME_NEWLINE_FORMAT_DOS);
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(g_byte_array_sized_new(guint(expected))));
    if (g_mime_stream_write(stream.get(), head.constData(), size_t(head.size())) < 0 ||
        g_mime_object_write_to_stream(entity, options.get(), stream.get()) < 0)
        throw MessageError(u"Не удалось собрать письмо."_s);
    const GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

} // namespace

QString unsubscribe_url_problem(const QString& url)
{
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty())
        return {};
    // Tolerant: the braces of {email} are not URL characters until the address takes their place.
    const QUrl parsed(trimmed, QUrl::TolerantMode);
    if (parsed.scheme().compare(u"https"_s, Qt::CaseInsensitive) != 0)
        return u"Адрес отписки должен начинаться с https://"_s;
    if (!parsed.isValid() || parsed.host().isEmpty())
        return u"Адрес отписки не похож на адрес сайта: "_s + trimmed;
    if (!trimmed.contains(u"{email}"_s))
        return u"В адресе отписки нет {email}: без него сайт не узнает, кто отписывается."_s;
    return {};
}

QString unsubscribe_line(const Unsubscribe& unsubscribe, const QString& email)
{
    if (unsubscribe.url.trimmed().isEmpty())
        return u"Чтобы отписаться, ответьте на это письмо словом «Отписаться»"_s;
    return u"Чтобы отписаться, перейдите по ссылке: "_s +
           QString::fromLatin1(unsubscribe_url_for(unsubscribe.url.trimmed(), email));
}

MailMessage build_message(const MessageRequest& request)
{
    ensure_gmime();
    TextMap values = request.recipient.values();
    if (request.unsubscribe.enabled)
        values[u"unsubscribe"_s] = unsubscribe_line(request.unsubscribe, request.recipient.email);
    const QString subject = render_template(request.subject, values, request.fallbacks);
    check_header_values(request, subject);
    const QString body = render_template(request.body, values, request.fallbacks,
                                         request.is_html ? TemplateFormat::html : TemplateFormat::plain);
    // The campaign's files first, then the recipient's own: the same kind of part either way.
    const QStringList paths = request.attachments + request.own_files;
    std::vector<File> files;
    files.reserve(size_t(paths.size()));
    // Room for the whole letter: base64 makes four characters of three bytes plus CR LF after every 76,
    // and a text part holds up to three bytes a character before its own encoding.
    qsizetype expected = 8192 + body.size() * 4 * (request.is_html ? 2 : 1);
    for (const QString& path : paths) {
        files.push_back(read_attachment(path));
        expected += qsizetype(files.back().content->len) * 4 / 3 * 78 / 76 + 1024;
    }

    GPtr<GMimeObject> content = body_part(body, request.is_html);
    if (!files.empty()) {
        GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(mixed.get(), content.get());
        for (File& file : files)
            g_mime_multipart_add(mixed.get(), attachment_part(std::move(file)).get());
        content.reset(GMIME_OBJECT(mixed.release()));
    }
    const QString sender = with_ascii_domain(request.sender_email);
    const QString recipient = with_ascii_domain(request.recipient.email);
    return MailMessage(serialise(header_block(request, sender, recipient, subject), content.get(), expected), sender,
                       recipient);
}

} // namespace quillpost

#include "core/import/recipient_files.h"
#include "core/mail/mime_service.h"
#include "core/text/json.h"
#include "core/text/templating.h"
#include "support/temp_data.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextList>
#include <QThread>
#include <QTimeZone>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

QString text_of(const Json& value)
{
    return json_to_qstring(value);
}

QString header(const Json& letter, const QString& name)
{
    for (const Json& pair : letter["headers"])
        if (text_of(pair[0]).compare(name, Qt::CaseInsensitive) == 0)
            return text_of(pair[1]);
    return {};
}

// The raw field as written, continuation lines included.
QByteArray raw_header(const QByteArray& letter, const QByteArray& name)
{
    const QByteArray head = letter.left(letter.indexOf("\r\n\r\n"));
    QByteArray field;
    for (const QByteArray& line : head.split('\n')) {
        if (line.startsWith(QByteArray(name + ':')))
            field = line;
        else if (!field.isEmpty() && (line.startsWith(' ') || line.startsWith('\t')))
            field += '\n' + line;
        else if (!field.isEmpty())
            break;
    }
    return field.replace('\r', "");
}

// The part tree as "type(child,child)", to compare layouts at a glance.
QString layout(const Json& part)
{
    QString out = text_of(part["type"]);
    if (part.contains("parts")) {
        QStringList children;
        for (const Json& child : part["parts"])
            children << layout(child);
        out += u'(' + children.join(u',') + u')';
    }
    return out;
}

// Text parts travel with CR LF line breaks; readers hand them back as CR LF (base64) or LF
// (quoted-printable).
QString lines(QString text)
{
    return text.replace(u"\r\n"_s, u"\n"_s);
}

MessageRequest letter_to_anna()
{
    MessageRequest request;
    request.sender_email = u"sales@mail.example.ru"_s;
    request.sender_name = u"Отдел продаж"_s;
    request.recipient.email = u"anna@example.org"_s;
    request.recipient.name = u"Анна"_s;
    request.subject = u"Привет, {name}!"_s;
    request.body = u"Здравствуйте, {name}!\nЖдём вас."_s;
    return request;
}

} // namespace

class TestMimeService final : public QObject
{
    Q_OBJECT

private:
    QString python;
    QTemporaryDir dir;

    Json read_back(const QByteArray& letter)
    {
        QFile file(dir.filePath(u"letter.eml"_s));
        if (!file.open(QIODevice::WriteOnly) || file.write(letter) != letter.size())
            qFatal("cannot write the letter");
        file.close();
        QProcess process;
        // An independent reader: GMime's own parser joins adjacent encoded words wrongly.
        process.start(python, {test::test_data(u"read_back_mail.py"_s), file.fileName()});
        if (!process.waitForFinished(30000) || process.exitCode() != 0)
            qFatal("python: %s", process.readAllStandardError().constData());
        return parse_json_text(QString::fromUtf8(process.readAllStandardOutput()));
    }

    QString write_file(const QString& name, const QByteArray& content)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The distribution's interpreter first: a user-level one may lack a working standard library.
        python = QStandardPaths::findExecutable(u"python3"_s, {u"/usr/bin"_s});
        if (python.isEmpty())
            python = QStandardPaths::findExecutable(u"python3"_s);
        QVERIFY2(!python.isEmpty(), "python3 is needed to read letters back");
        QVERIFY(dir.isValid());
    }

    void from_header_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("raw");
        QTest::newRow("empty name: bare address") << QString() << QByteArray("From: sales@mail.example.ru");
        QTest::newRow("plain words") << u"Sales Team"_s << QByteArray("From: Sales Team <sales@mail.example.ru>");
        QTest::newRow("comma and dot quoted")
            << u"Petrov, I. (CEO)"_s << QByteArray("From: \"Petrov, I. (CEO)\" <sales@mail.example.ru>");
        QTest::newRow("quotes and backslash escaped")
            << u"Ivan \"Boss\" \\ Co"_s << QByteArray(R"(From: "Ivan \"Boss\" \\ Co" <sales@mail.example.ru>)");
        QTest::newRow("cyrillic two words") << u"Иван Петров"_s << QByteArray();
        QTest::newRow("cyrillic with quotes") << u"ООО \"Ромашка\""_s << QByteArray();
    }

    void from_header()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, raw);
        MessageRequest request = letter_to_anna();
        request.sender_name = name;
        const MailMessage message = build_message(request);
        const Json letter = read_back(message.bytes());

        QCOMPARE(letter["from"].size(), 1u);
        QCOMPARE(text_of(letter["from"][0][0]), name);
        QCOMPARE(text_of(letter["from"][0][1]), request.sender_email);
        QCOMPARE(message.from_address(), request.sender_email);
        const QByteArray field = raw_header(message.bytes(), "From");
        if (!raw.isEmpty()) {
            QCOMPARE(field, raw);
        } else {
            // RFC 2047 words in UTF-8, no raw 8-bit text.
            QVERIFY2(field.startsWith("From: =?UTF-8?B?"), field.constData());
            QVERIFY(!field.contains("\xd0"));
        }
    }

    void headers_in_order_to_bare()
    {
        const MessageRequest request = letter_to_anna();
        const MailMessage message = build_message(request);
        const Json letter = read_back(message.bytes());

        QStringList names;
        for (const Json& pair : letter["headers"])
            names << text_of(pair[0]);
        QCOMPARE(names.mid(0, 6),
                 (QStringList{u"From"_s, u"To"_s, u"Subject"_s, u"Date"_s, u"Message-ID"_s, u"MIME-Version"_s}));
        QCOMPARE(raw_header(message.bytes(), "To"), QByteArray("To: anna@example.org"));
        QCOMPARE(letter["to"].size(), 1u);
        QCOMPARE(message.to_address(), u"anna@example.org"_s);
        QCOMPARE(header(letter, u"Subject"_s), u"Привет, Анна!"_s);
    }

    void unsubscribe_headers_and_line_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QStringList>("addresses"); // of List-Unsubscribe, in order
        QTest::addColumn<QString>("post");
        QTest::addColumn<QString>("line");
        const QString mailto = u"mailto:sales@mail.example.ru?subject=unsubscribe"_s;
        QTest::newRow("off: the letter as it was")
            << false << u"https://example.ru/u?e={email}"_s << QStringList() << QString() << QString();
        QTest::newRow("reply only") << true << QString() << QStringList{mailto} << QString()
                                    << u"Чтобы отписаться, ответьте на это письмо словом «Отписаться»"_s;
        const QString link = u"https://example.ru/unsubscribe?e=anna%2Bnews%40example.org&list=5"_s;
        QTest::newRow("link first, then the reply")
            << true << u"https://example.ru/unsubscribe?e={email}&list=5"_s << QStringList{link, mailto}
            << u"List-Unsubscribe=One-Click"_s << u"Чтобы отписаться, перейдите по ссылке: "_s + link;
    }

    void unsubscribe_headers_and_line()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, url);
        QFETCH(QStringList, addresses);
        QFETCH(QString, post);
        QFETCH(QString, line);
        MessageRequest request = letter_to_anna();
        request.recipient.email = u"anna+news@example.org"_s;
        request.body = u"Здравствуйте!\n{unsubscribe}"_s;
        request.unsubscribe = {enabled, url};
        const MailMessage message = build_message(request);
        const Json letter = read_back(message.bytes());

        // RFC 2369 section 2: a comma-separated list of addresses in angle brackets.
        const QString field = header(letter, u"List-Unsubscribe"_s);
        QStringList found;
        static const QRegularExpression ITEM(u"\\s*<([^<>]*)>\\s*(,|$)"_s);
        for (auto match = ITEM.globalMatch(field); match.hasNext();)
            found << match.next().captured(1);
        QCOMPARE(found, addresses);
        QCOMPARE(found.join(u", "_s).size() + 2 * found.size(), field.trimmed().size()); // nothing else in it
        QCOMPARE(header(letter, u"List-Unsubscribe-Post"_s), post);
        for (const QByteArray& raw : message.bytes().left(message.bytes().indexOf("\r\n\r\n")).split('\n'))
            QVERIFY2(raw.size() <= 998 && !raw.contains('\x80'), raw.constData());
        QCOMPARE(letter["body"]["defects"].size(), 0u);
        QCOMPARE(lines(text_of(letter["body"]["text"])).trimmed(), QString(u"Здравствуйте!\n"_s + line).trimmed());
    }

    void unsubscribe_url_checked_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("problem");
        const QString not_https = u"Адрес отписки должен начинаться с https://"_s;
        QTest::newRow("none") << u"  "_s << QString();
        QTest::newRow("https with the address") << u"https://example.ru/u?e={email}"_s << QString();
        QTest::newRow("plain http") << u"http://example.ru/u?e={email}"_s << not_https;
        QTest::newRow("no scheme") << u"example.ru/u?e={email}"_s << not_https;
        QTest::newRow("javascript") << u"javascript:alert({email})"_s << not_https;
        QTest::newRow("no address in it") << u"https://example.ru/unsubscribe"_s
                                          << u"В адресе отписки нет {email}: без него сайт не узнает, кто "
                                             u"отписывается."_s;
        QTest::newRow("no host") << u"https:///u?e={email}"_s
                                 << u"Адрес отписки не похож на адрес сайта: https:///u?e={email}"_s;
    }

    void unsubscribe_url_checked()
    {
        QFETCH(QString, url);
        QFETCH(QString, problem);
        QCOMPARE(unsubscribe_url_problem(url), problem);
    }

    void message_id_data()
    {
        QTest::addColumn<QString>("sender");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("domain");
        const QString host = fully_qualified_host_name();
        QTest::newRow("sender's domain") << u"sales@mail.example.ru"_s << u"sales@mail.example.ru"_s
                                         << u"mail.example.ru"_s;
        QTest::newRow("no @: host name") << u"sales"_s << u"sales"_s << host;
        QTest::newRow("nothing after @: host name") << u"sales@"_s << u"sales@"_s << host;
        QTest::newRow("national domain in ASCII form")
            << u"info@пример.рф"_s << u"info@xn--e1afmkfd.xn--p1ai"_s << u"xn--e1afmkfd.xn--p1ai"_s;
    }

    void message_id()
    {
        QFETCH(QString, sender);
        QFETCH(QString, address);
        QFETCH(QString, domain);
        MessageRequest request = letter_to_anna();
        request.sender_email = sender;
        const MailMessage message = build_message(request);
        const Json letter = read_back(message.bytes());
        const QString first = header(letter, u"Message-ID"_s);
        const QString second = header(read_back(build_message(request).bytes()), u"Message-ID"_s);

        const QRegularExpression form(u"\\A<[A-Za-z0-9._-]+@"_s + QRegularExpression::escape(domain) + u">\\z"_s);
        QVERIFY2(form.match(first).hasMatch(), qPrintable(first));
        QVERIFY(first != second);
        QCOMPARE(message.from_address(), address);
        if (address.contains(u'@') && !address.endsWith(u'@'))
            QCOMPARE(text_of(letter["from"][0][1]), address);
    }

    void host_name_is_usable_in_protocol()
    {
        const QString host = fully_qualified_host_name();
        QVERIFY(!host.isEmpty());
        QVERIFY2(QRegularExpression(u"\\A[A-Za-z0-9._-]+\\z"_s).match(host).hasMatch(), qPrintable(host));
    }

    void date_header_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::newRow("this machine's zone") << QByteArray();
#ifndef Q_OS_WIN // Windows takes its local zone from the system, not from TZ
        QTest::newRow("east, whole hours") << QByteArray("Asia/Novosibirsk");
        QTest::newRow("west, half hours") << QByteArray("America/St_Johns");
#endif
    }

    void date_header()
    {
        QFETCH(QByteArray, zone);
        const QByteArray saved = qgetenv("TZ");
        const bool had_zone = qEnvironmentVariableIsSet("TZ");
        if (!zone.isEmpty())
            qputenv("TZ", zone);
        // In UTC: a local time would change meaning when the zone is put back.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const int local_offset = QDateTime::currentDateTime().offsetFromUtc();
        const MailMessage message = build_message(letter_to_anna());
        const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
        if (had_zone)
            qputenv("TZ", saved);
        else
            qunsetenv("TZ");

        const QString value = QString::fromLatin1(raw_header(message.bytes(), "Date").mid(6));
        static const QRegularExpression form(u"\\A(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                             u"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                                             u"\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\\z"_s);
        QVERIFY2(form.match(value).hasMatch(), qPrintable(value));
        const QDateTime stamp = QDateTime::fromString(value, Qt::RFC2822Date);
        QVERIFY(stamp >= before.addMSecs(-before.time().msec()) && stamp <= after);
        const int offset = zone.isEmpty() ? local_offset : QTimeZone(zone).offsetFromUtc(stamp);
        QCOMPARE(stamp.offsetFromUtc(), offset);
    }

    void html_plain_alternative_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("plain");
        QTest::newRow("greeting with bold name")
            << u"<p>Здравствуйте, <b>{name}</b>!</p>"_s << u"Здравствуйте, Анна!\n"_s;
        QTest::newRow("< without a later > stays") << u"<b>итог</b>: x < y"_s << u"итог: x < y"_s;
        QTest::newRow("empty brackets stay") << u"<p>a <> b</p>"_s << u"a <> b\n"_s;
        QTest::newRow("a value's brackets are text")
            << u"<p>{note} руб.</p><p>Итог</p>"_s << u"меньше <5 & >3 руб.\nИтог\n"_s;
        QTest::newRow("a stray < of the template eats to the next >")
            << u"<p>a < b</p><p>Итог</p>"_s << u"a \nИтог\n"_s;
        QTest::newRow("tag across lines") << u"<a\nhref=\"https://example.org\">ссылка</a>"_s << u"ссылка"_s;
        QTest::newRow("head, style and script hold no text")
            << u"<html><HEAD><title>T</title><style>p { margin: 0 }</style></head><body><script>x = 1;</script>"
               u"<p>A</p><Style type=\"text/css\">\nli { color: red }</STYLE></body></html>"_s
            << u"A\n"_s;
        QTest::newRow("a head left open ends at the body")
            << u"<head><title>T</title><body><p>A</p></body>"_s << u"A\n"_s;
        QTest::newRow("references decoded")
            << u"<p>A&nbsp;&amp; B &lt;i&gt; &quot;q&quot; &#39;s&apos; &#1071;&#x44F;&#X1F600; &#0; &amp;lt; "
               u"&bogus; &#12a; AT&T</p>"_s
            << u"A\u00A0& B <i> \"q\" 's' Яя\U0001F600 \uFFFD &lt; &bogus; &#12a; AT&T\n"_s;
        QTest::newRow("blocks and breaks end lines")
            << u"<p>один<br />два<br></p>\n<p><br /></p>\n<ul><li>три</li>\n<li>четыре</li></ul>"
               u"<div>пять</div>шесть<h2>семь</h2><table>\n<tr>\n<td>8</td><td>9</td></tr></table>"_s
            << u"один\nдва\n\nтри\nчетыре\nпять\nшесть\nсемь\n89\n"_s;
        QTest::newRow("line breaks and indentation of the text stay")
            << u"<p>строка 1</p>\n<p>\tстрока 2</p>\n"_s << u"строка 1\n\tстрока 2\n"_s;
        QTest::newRow("a line break between words stays") << u"<b>x</b>\n<i>y</i>"_s << u"x\ny"_s;
    }

    void html_plain_alternative()
    {
        QFETCH(QString, body);
        QFETCH(QString, plain);
        MessageRequest request = letter_to_anna();
        request.recipient.extra[u"note"_s] = u"меньше <5 & >3"_s;
        request.body = body;
        request.is_html = true;
        const Json letter = read_back(build_message(request).bytes());

        QCOMPARE(layout(letter["body"]), u"multipart/alternative(text/plain,text/html)"_s);
        const Json& parts = letter["body"]["parts"];
        QCOMPARE(lines(text_of(parts[0]["text"])), lines(plain));
        const QString html = render_template(body, request.recipient.values(), {}, TemplateFormat::html);
        QCOMPARE(lines(text_of(parts[1]["text"])), lines(html));
        for (const Json& part : parts)
            QCOMPARE(text_of(part["charset"]), u"utf-8"_s);
    }

    // What the rich-text editor hands over as the body, with its style sheet in the head.
    void plain_alternative_of_the_editors_html()
    {
        QTextDocument document;
        QTextCursor cursor(&document);
        cursor.insertText(u"Здравствуйте, {name}!"_s);
        cursor.insertBlock();
        cursor.insertBlock();
        cursor.insertText(u"Цены: 5 < 6 & «скидки»\u2028до пятницы"_s);
        QTextCharFormat bold;
        bold.setFontWeight(QFont::Bold);
        cursor.insertText(u" — жирным"_s, bold);
        cursor.insertList(QTextListFormat::ListDisc);
        cursor.insertText(u"первый"_s);
        cursor.insertBlock();
        cursor.insertText(u"второй"_s);
        MessageRequest request = letter_to_anna();
        request.body = document.toHtml();
        request.is_html = true;
        QVERIFY2(request.body.contains(u"<style"_s) && request.body.contains(u"white-space: pre-wrap"_s),
                 qPrintable(request.body));

        const Json letter = read_back(build_message(request).bytes());
        QCOMPARE(lines(text_of(letter["body"]["parts"][0]["text"])),
                 u"Здравствуйте, Анна!\n\nЦены: 5 < 6 & «скидки»\nдо пятницы — жирным\nпервый\nвторой\n"_s);
    }

    // Values of a received list are text in every part of a letter: never markup of the HTML part.
    void list_values_stay_text_data()
    {
        QTest::addColumn<bool>("is_html");
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("plain");
        const QString plain = u"Здравствуйте, Анна <Ltd> & Co!\n<img src=\"https://tracker.example/p.png\">\n"_s;
        QTest::newRow("html") << true
                              << u"<p>Здравствуйте, Анна &lt;Ltd&gt; &amp; Co!</p>\n<p>&lt;img "
                                 u"src=&quot;https://tracker.example/p.png&quot;&gt;</p>"_s
                              << plain;
        QTest::newRow("plain") << false << QString()
                               << u"<p>Здравствуйте, Анна <Ltd> & Co!</p>\n<p><img "
                                  u"src=\"https://tracker.example/p.png\"></p>"_s;
    }

    void list_values_stay_text()
    {
        QFETCH(bool, is_html);
        QFETCH(QString, html);
        QFETCH(QString, plain);
        MessageRequest request = letter_to_anna();
        request.recipient.name = u"Анна <Ltd> & Co"_s;
        request.recipient.company = u"<img src=\"https://tracker.example/p.png\">"_s;
        request.subject = u"Для {name}"_s;
        request.body = u"<p>Здравствуйте, {name}!</p>\n<p>{company}</p>"_s;
        request.is_html = is_html;
        const Json letter = read_back(build_message(request).bytes());

        QCOMPARE(header(letter, u"Subject"_s), u"Для Анна <Ltd> & Co"_s);
        const Json& body = letter["body"];
        if (is_html) {
            QCOMPARE(lines(text_of(body["parts"][0]["text"])), plain);
            QCOMPARE(lines(text_of(body["parts"][1]["text"])), html);
        } else {
            QCOMPARE(lines(text_of(body["text"])), plain);
        }
    }

    void attachments_data()
    {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("national");
        QTest::newRow("cyrillic pdf") << u"Отчёт за квартал.pdf"_s << u"application/pdf"_s << true;
        QTest::newRow("no extension") << u"README"_s << u"application/octet-stream"_s << false;
        QTest::newRow("unknown extension") << u"data.qqzz"_s << u"application/octet-stream"_s << false;
        QTest::newRow("upper-case extension") << u"photo.JPG"_s << u"image/jpeg"_s << false;
    }

    void attachments()
    {
        QFETCH(QString, file_name);
        QFETCH(QString, type);
        QFETCH(bool, national);
        QByteArray content;
        for (int i = 0; i < 1000; ++i)
            content += char(i * 7 % 256);
        MessageRequest request = letter_to_anna();
        request.attachments = {write_file(file_name, content)};
        const MailMessage message = build_message(request);
        const Json letter = read_back(message.bytes());

        const Json& file = letter["body"]["parts"][1];
        QCOMPARE(text_of(file["type"]), type);
        QCOMPARE(text_of(file["encoding"]), u"base64"_s);
        QCOMPARE(text_of(file["disposition"]), u"attachment"_s);
        QCOMPARE(text_of(file["filename"]), file_name);
        QCOMPARE(text_of(file["name"]), file_name);
        QCOMPARE(QByteArray::fromBase64(text_of(file["data"]).toLatin1()), content);
        QCOMPARE(file["defects"].size(), 0u);
        if (national) {
            // RFC 2231 in UTF-8 (GMime on its own picks iso-8859-5 for Cyrillic).
            static const QRegularExpression rfc2231(u"filename\\*(0\\*)?=UTF-8''%D0%9E"_s);
            QVERIFY(rfc2231.match(QString::fromLatin1(message.bytes())).hasMatch());
        }
    }

    void attachment_names_stay_in_their_headers_data()
    {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<QString>("shown");
        // Linux allows line breaks in file names; in a header they would start a header of their own.
        QTest::newRow("CR LF") << u"bad\r\nX-Injected: yes\r\n.pdf"_s << u"bad__X-Injected: yes__.pdf"_s;
        QTest::newRow("LF, tab, DEL") << u"a\nb\tc\x7f.txt"_s << u"a_b_c_.txt"_s;
        QTest::newRow("Cyrillic with LF") << u"Отчёт\nX-Injected: 1.pdf"_s << u"Отчёт_X-Injected: 1.pdf"_s;
        // RFC 2231 continuations: every segment holds whole characters only.
        QTest::newRow("long Cyrillic") << u"Очень длинное имя файла отчёта о работе за первый квартал года.pdf"_s
                                       << u"Очень длинное имя файла отчёта о работе за первый квартал года.pdf"_s;
        QTest::newRow("long with emoji") << u"😀Отчёт😀 за весь прошлый год и ещё немного 😀 сверху 😀.txt"_s
                                         << u"😀Отчёт😀 за весь прошлый год и ещё немного 😀 сверху 😀.txt"_s;
        QTest::newRow("quotes and backslash") << u"a \"quoted\" \\name.txt"_s << u"a \"quoted\" \\name.txt"_s;
    }

    void attachment_names_stay_in_their_headers()
    {
        QFETCH(QString, file_name);
        QFETCH(QString, shown);
        MessageRequest request = letter_to_anna();
        request.attachments = {write_file(file_name, "content")};
        const MailMessage message = build_message(request);
        const QByteArray bytes = message.bytes();
        QVERIFY(!QRegularExpression(u"^X-Injected"_s, QRegularExpression::MultilineOption)
                     .match(QString::fromUtf8(bytes))
                     .hasMatch());
        for (const QByteArray& line : bytes.split('\n'))
            QVERIFY2(line.size() <= 79, line.constData()); // 78 characters and the CR

        const Json letter = read_back(bytes);
        const Json& file = letter["body"]["parts"][1];
        QCOMPARE(text_of(file["filename"]), shown);
        QCOMPARE(text_of(file["name"]), shown);
        QCOMPARE(file["defects"].size(), 0u);
        QCOMPARE(QByteArray::fromBase64(text_of(file["data"]).toLatin1()), QByteArray("content"));

        // A reader that decodes each segment by itself still gets whole characters.
        static const QRegularExpression segment(u"(?:file)?name\\*\\d+\\*=(?:UTF-8'')?([^;\\r\\n]+)"_s);
        for (auto match = segment.globalMatch(QString::fromLatin1(bytes)); match.hasNext();) {
            const QByteArray decoded = QByteArray::fromPercentEncoding(match.next().captured(1).toLatin1());
            QStringDecoder strict(QStringDecoder::Utf8);
            const QString text = strict(decoded);
            QVERIFY2(!strict.hasError(), decoded.constData());
            QVERIFY(!text.isEmpty());
        }
    }

    void layouts_data()
    {
        QTest::addColumn<bool>("is_html");
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain alone") << false << 0 << u"text/plain"_s;
        QTest::newRow("plain and two files")
            << false << 2 << u"multipart/mixed(text/plain,application/pdf,application/octet-stream)"_s;
        QTest::newRow("html and one file")
            << true << 1 << u"multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf)"_s;
    }

    void layouts()
    {
        QFETCH(bool, is_html);
        QFETCH(int, files);
        QFETCH(QString, expected);
        MessageRequest request = letter_to_anna();
        request.is_html = is_html;
        const QStringList paths{write_file(u"first.pdf"_s, "first"), write_file(u"second"_s, "second")};
        request.attachments = paths.mid(0, files);
        const Json letter = read_back(build_message(request).bytes());

        QCOMPARE(layout(letter["body"]), expected);
        if (files == 2) {
            QCOMPARE(text_of(letter["body"]["parts"][1]["filename"]), u"first.pdf"_s);
            QCOMPARE(text_of(letter["body"]["parts"][2]["filename"]), u"second"_s);
        }
    }

    void line_break_in_header_refused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("sender_name");
        QTest::newRow("CR LF with a header after it") << u"Анна\r\nBcc: victim@example.com"_s << QString();
        QTest::newRow("LF") << u"Анна\nBcc: victim@example.com"_s << QString();
        QTest::newRow("CR") << u"Анна\rX"_s << QString();
        QTest::newRow("line separator") << u"Анна\u2028X"_s << QString();
        QTest::newRow("next line") << u"Анна\u0085X"_s << QString();
        QTest::newRow("sender name") << u"Анна"_s << u"Sales\r\nBcc: victim@example.com"_s;
    }

    void line_break_in_header_refused()
    {
        QFETCH(QString, name);
        QFETCH(QString, sender_name);
        MessageRequest request = letter_to_anna();
        request.recipient.name = name;
        request.sender_name = sender_name;
        QVERIFY_THROWS_EXCEPTION(MessageError, build_message(request));
    }

    void line_breaks_in_body_are_fine()
    {
        MessageRequest request = letter_to_anna();
        request.subject = u"Тема"_s;
        request.recipient.name = u"Анна\r\nBcc: x@example.com"_s;
        const Json letter = read_back(build_message(request).bytes());
        QCOMPARE(lines(text_of(letter["body"]["text"])), u"Здравствуйте, Анна\nBcc: x@example.com!\nЖдём вас."_s);
        QVERIFY(header(letter, u"Bcc"_s).isEmpty());
    }

    void own_files_follow_the_common_ones()
    {
        MessageRequest request = letter_to_anna();
        request.is_html = true;
        request.body = u"<p>Счёт во вложении</p>"_s;
        request.attachments = {write_file(u"условия.pdf"_s, "terms"), write_file(u"прайс.xlsx"_s, "prices")};
        const QString invoice = write_file(u"счёт 17.pdf"_s, QByteArray("\x00\x01invoice\xff", 10));
        const QString notes = write_file(u"notes"_s, "n");
        request.recipient.extra[u"attachments"_s] = invoice + u';' + notes;
        request.own_files = recipient_files(request.recipient);
        const Json letter = read_back(build_message(request).bytes());

        QCOMPARE(layout(letter["body"]),
                 u"multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf,"
                 u"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet,application/pdf,"
                 u"application/octet-stream)"_s);
        QStringList names;
        for (const Json& part : letter["body"]["parts"])
            if (text_of(part["disposition"]) == u"attachment"_s)
                names.append(text_of(part["filename"]));
        QCOMPARE(names, (QStringList{u"условия.pdf"_s, u"прайс.xlsx"_s, u"счёт 17.pdf"_s, u"notes"_s}));
        QCOMPARE(text_of(letter["body"]["parts"][3]["encoding"]), u"base64"_s);
        QCOMPARE(QByteArray::fromBase64(text_of(letter["body"]["parts"][3]["data"]).toLatin1()),
                 QByteArray("\x00\x01invoice\xff", 10));

        // An own file that is gone fails the letter with its name, as a common one does.
        request.recipient.extra[u"attachments"_s] = notes + u';' + dir.filePath(u"акт пропал.pdf"_s);
        request.own_files = recipient_files(request.recipient);
        try {
            build_message(request);
            QFAIL("a missing own file was accepted");
        } catch (const MessageError& error) {
            QVERIFY2(error.text().contains(u"акт пропал.pdf"_s), qPrintable(error.text()));
        }
    }

    void unreadable_attachment_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << u"missing"_s;
        QTest::newRow("folder") << u"folder"_s;
        QTest::newRow("no permission") << u"denied"_s;
        QTest::newRow("FIFO") << u"fifo"_s;
    }

    void unreadable_attachment()
    {
        QFETCH(QString, kind);
        QString path = dir.filePath(u"нет такого.pdf"_s);
        QString reason = u"это не обычный файл"_s;
        if (kind == u"folder"_s) {
            path = dir.filePath(u"папка"_s);
            QVERIFY(QDir().mkpath(path));
        } else if (kind == u"fifo"_s) {
            path = dir.filePath(u"канал.pdf"_s);
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else {
            if (kind == u"denied"_s) {
                path = write_file(u"закрыт.pdf"_s, "secret");
                QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
            }
            QFile probe(path);
            if (probe.open(QIODevice::ReadOnly))
                QSKIP("this account reads files regardless of their permissions");
            reason = probe.errorString();
        }
        MessageRequest request = letter_to_anna();
        request.attachments = {write_file(u"fine.txt"_s, "ok"), path};
        // Built on a thread of its own: a build held by the FIFO fails the test instead of hanging it.
        QString error;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            try {
                build_message(request);
                error = u"an unreadable attachment was accepted"_s;
            } catch (const MessageError& failure) {
                error = failure.text();
            }
        }));
        thread->start();
        if (!thread->wait(QDeadlineTimer(10'000))) {
            // A writer lets the waiting open go on, so that the thread can end.
            ::close(::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK));
            thread->wait();
            QFAIL("the build waited on the FIFO");
        }
        QCOMPARE(error, u"Не удалось прочитать вложение «%1»: %2"_s.arg(QDir::toNativeSeparators(path), reason));
    }

    void wire_form_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("sender_name");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("is_html");
        const QString long_line = u"Длинная строка без переносов, "_s.repeated(6);
        QTest::newRow("cyrillic")
            << u"Приглашение: высокопроизводительные вычисления и человеконенавистнические рассылки, {name}"_s
            << u"Константин Константинопольский-Достопримечательный"_s
            << u"Здравствуйте, {name}!\n\n" + long_line + u"\n.\nFrom here   \n конец"_s << false;
        QTest::newRow("ascii") << u"A long ascii subject line that has to be folded because it is longer than 78"_s
                               << u"Sales, Marketing and Customer Relations Department of Example Ltd."_s
                               << u"Hello {name}!\n" + u"word "_s.repeated(40) + u"\n.\nFrom here \n"_s << false;
        QTest::newRow("one long word") << u"Ж"_s.repeated(120) << u"Ж"_s.repeated(60) << long_line << false;
        QTest::newRow("html") << u"Письмо"_s << u"Иван Петров"_s << u"<p>" + long_line + u"</p>\n<p>{name}</p>"_s
                              << true;
    }

    void wire_form()
    {
        QFETCH(QString, subject);
        QFETCH(QString, sender_name);
        QFETCH(QString, body);
        QFETCH(bool, is_html);
        MessageRequest request = letter_to_anna();
        request.subject = subject;
        request.sender_name = sender_name;
        request.body = body;
        request.is_html = is_html;
        request.attachments = {write_file(u"Очень длинное имя файла с отчётом за последний квартал 2024 года.pdf"_s,
                                          QByteArray(5000, 'x'))};
        const QByteArray bytes = build_message(request).bytes();

        static const QRegularExpression bare(u"\r(?!\n)|(?<!\r)\n"_s);
        QVERIFY(!bare.match(QString::fromLatin1(bytes)).hasMatch());
        for (const QByteArray& line : bytes.split('\n'))
            QVERIFY2(line.size() <= 78 + 1, line.constData());
        QVERIFY2(std::all_of(bytes.begin(), bytes.end(),
                             [](char c) {
                                 return uchar(c) < 0x80;
                             }),
                 "8-bit data");

        const Json letter = read_back(bytes);
        const QString rendered = render_template(body, request.recipient.values());
        QCOMPARE(header(letter, u"Subject"_s), render_template(subject, request.recipient.values()));
        // Python's reader puts a blank between two encoded words of a display name, which RFC 2047
        // section 6.2 says to drop (the exact name is checked where it fits one word).
        QCOMPARE(text_of(letter["from"][0][0]).remove(u' '), QString(sender_name).remove(u' '));
        const Json& text = letter["body"]["parts"][0];
        const Json& plain = is_html ? text["parts"][0] : text;
        const QString encoding = text_of(plain["encoding"]);
        QVERIFY(encoding == u"base64"_s || encoding == u"quoted-printable"_s);
        // Base64 keeps the line breaks as they were encoded: they must be the canonical CR LF.
        static const QRegularExpression bare_lf(u"(?<!\r)\n"_s);
        if (encoding == u"base64"_s)
            QVERIFY(!bare_lf.match(text_of(plain["text"])).hasMatch());
        if (is_html)
            QCOMPARE(lines(text_of(text["parts"][1]["text"])), lines(rendered));
        else
            QCOMPARE(lines(text_of(plain["text"])), lines(rendered));
    }

    void concurrent_builds()
    {
        MessageRequest request = letter_to_anna();
        request.is_html = true;
        request.body = u"<p>Здравствуйте, {name}!</p>"_s;
        request.attachments = {write_file(u"shared.pdf"_s, QByteArray(100000, 'z'))};
        QStringList ids[2];
        const auto build_many = [&request](QStringList& out) {
            try {
                for (int i = 0; i < 40; ++i)
                    out << QString::fromLatin1(raw_header(build_message(request).bytes(), "Message-ID"));
            } catch (const MessageError& error) {
                out << error.text();
            }
        };
        std::unique_ptr<QThread> first(QThread::create(build_many, std::ref(ids[0])));
        std::unique_ptr<QThread> second(QThread::create(build_many, std::ref(ids[1])));
        first->start();
        second->start();
        QVERIFY(first->wait(60000) && second->wait(60000));
        const QStringList all = ids[0] + ids[1];
        QCOMPARE(all.size(), 80);
        QCOMPARE(QSet<QString>(all.begin(), all.end()).size(), 80);
    }
};

QTEST_MAIN(TestMimeService)
#include "test_mime_service.moc"

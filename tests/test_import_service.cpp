#include "core/import/import_service.h"
#include "core/import/import_table.h"
#include "core/import/recipient_files.h"
#include "core/import/xlsx/xlsx_reader.h"
#include "core/import/xlsx/xml_scan.h"
#include "core/text/templating.h"
#include "support/temp_data.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

using Rows = QList<QStringList>;
using Parts = QList<std::pair<QByteArray, QByteArray>>;

namespace {

// A recipient as one line, so that a whole result compares and prints at once.
QString describe(const Recipient& r)
{
    QStringList extra;
    for (const auto& [key, value] : r.extra)
        extra.append(key + u'=' + value);
    return QStringList{r.email, r.name, r.first_name, r.last_name, r.company, extra.join(u';')}.join(u'|');
}

QStringList describe(const std::vector<Recipient>& recipients)
{
    QStringList lines;
    for (const Recipient& r : recipients)
        lines.append(describe(r));
    return lines;
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray read_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A part made of `body` repeated `count` times between `head` and `tail`, handed to libzip piece by piece
// so that a zip bomb can be built without holding its unpacked text.
struct RepeatedText
{
    QByteArray head;
    QByteArray body;
    qint64 count = 0;
    QByteArray tail;

    qint64 offset = 0;
    QByteArray block; // `body` repeated to some 64 KiB, to copy from in bulk

    qint64 size() const
    {
        return head.size() + body.size() * count + tail.size();
    }

    qint64 read(char* out, qint64 length)
    {
        if (block.isEmpty())
            block = body.repeated(qMax<qsizetype>(1, 65536 / body.size()));
        const qint64 body_end = head.size() + body.size() * count;
        qint64 done = 0;
        while (done < length && offset < size()) {
            QByteArrayView piece;
            if (offset < head.size())
                piece = QByteArrayView(head).sliced(offset);
            else if (offset < body_end)
                piece =
                    QByteArrayView(block)
                        .sliced((offset - head.size()) % body.size())
                        .first(qMin<qint64>(block.size() - (offset - head.size()) % body.size(), body_end - offset));
            else
                piece = QByteArrayView(tail).sliced(offset - body_end);
            const qint64 n = qMin<qint64>(piece.size(), length - done);
            std::memcpy(out + done, piece.data(), size_t(n));
            done += n;
            offset += n;
        }
        return done;
    }
};

zip_int64_t serve_repeated(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* text = static_cast<RepeatedText*>(user);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        text->offset = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return text->read(static_cast<char*>(data), qint64(length));
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = zip_uint64_t(text->size());
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        std::memset(data, 0, 2 * sizeof(int));
        return 2 * sizeof(int);
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        return -1;
    }
}

// Writes the parts as a zip file; `streamed`, when given, replaces the part of its name.
void write_zip(const QString& path, const Parts& parts, const QByteArray& streamed_name = {},
               RepeatedText* streamed = nullptr)
{
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    QVERIFY(archive);
    for (const auto& [name, content] : parts) {
        zip_source_t* source = name == streamed_name
                                   ? zip_source_function(archive, serve_repeated, streamed)
                                   : zip_source_buffer(archive, content.constData(), zip_uint64_t(content.size()), 0);
        QVERIFY(source);
        QVERIFY(zip_file_add(archive, name.constData(), source, 0) >= 0);
    }
    QCOMPARE(zip_close(archive), 0);
}

// A workbook as a spreadsheet program writes it: styles at rId1, the only sheet at rId2 under an absolute
// target, the shared strings under a target that climbs out of the workbook's folder.
Parts workbook(const QByteArray& sheet_data, const QByteArray& shared_strings = {})
{
    const QByteArray main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const QByteArray rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const QByteArray package = "http://schemas.openxmlformats.org/package/2006/relationships";
    Parts parts = {
        {"_rels/.rels", "<Relationships xmlns=\"" + package + "\"><Relationship Id=\"rId1\" Type=\"" + rel +
                            "/officeDocument\" Target=\"/xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"" + main + "\" xmlns:r=\"" +
                                rel +
                                "\"><sheets><sheet name=\"Лист1\" sheetId=\"1\" r:id=\"rId2\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"" + package + "\"><Relationship Id=\"rId1\" Type=\"" + rel +
             "/styles\" Target=\"styles.xml\"/><Relationship Id=\"rId2\" Type=\"" + rel +
             "/worksheet\" Target=\"/xl/worksheets/sheet1.xml\"/><Relationship Id=\"rId3\" Type=\"" + rel +
             "/sharedStrings\" Target=\"../xl/sharedStrings.xml\"/></Relationships>"},
        {"xl/styles.xml", "<styleSheet xmlns=\"" + main + "\"/>"},
        {"xl/worksheets/sheet1.xml",
         "<worksheet xmlns=\"" + main + "\"><sheetData>" + sheet_data + "</sheetData></worksheet>"},
    };
    if (!shared_strings.isEmpty())
        parts.append({"xl/sharedStrings.xml", "<sst xmlns=\"" + main + "\">" + shared_strings + "</sst>"});
    return parts;
}

// `levels` elements, each inside the one before, as a hostile file nests them; their names differ, so that
// the part packs no better than a real one.
QByteArray nested(qsizetype levels)
{
    QByteArray xml;
    xml.reserve(levels * 20);
    for (qsizetype i = 0; i < levels; ++i)
        xml += "<n" + QByteArray::number(i) + '>';
    for (qsizetype i = levels - 1; i >= 0; --i)
        xml += "</n" + QByteArray::number(i) + '>';
    return xml;
}

// Where a test nests elements: in the sheet (read by the fast scanner, or by Expat when a comment leaves the
// sheet to it) or in the workbook part (read by Qt's reader).
enum class Nesting { sheet, sheet_by_expat, workbook_part };

// A workbook of one address whose deepest element is `depth` levels down in the part `where`.
Parts nested_workbook(qsizetype depth, Nesting where)
{
    const QByteArray cell = "<c t=\"inlineStr\"><is><t>a@example.ru</t></is>";
    if (where == Nesting::workbook_part) {
        Parts parts = workbook("<row>" + cell + "</c></row>");
        for (auto& [name, content] : parts)
            if (name == "xl/workbook.xml")
                content.replace("</workbook>", QByteArray(nested(depth - 1) + "</workbook>"));
        return parts;
    }
    // worksheet, sheetData, row and c lie above the nesting.
    const QByteArray comment = where == Nesting::sheet_by_expat ? "<!-- by hand -->" : "";
    return workbook(comment + "<row>" + cell + nested(depth - 4) + "</c></row>");
}

// Ignored elements with attribute values at random: as much XML as asked for, packing no better than a real sheet.
QByteArray random_elements(qsizetype size)
{
    QRandomGenerator random(11);
    QByteArray xml;
    while (xml.size() < size) {
        QByteArray value(60, 'a');
        for (char& c : value)
            c = char('a' + random.bounded(26));
        xml += "<x a=\"" + value + "\"/>";
    }
    return xml;
}

// Rewrites the uncompressed sizes in a zip's local and central headers, as a zip bomb that lies about them does.
void declare_small_sizes(QByteArray& zip)
{
    for (qsizetype at = zip.indexOf("PK\3\4"); at >= 0; at = zip.indexOf("PK\3\4", at + 4))
        zip.replace(at + 22, 4, QByteArray("\xe8\x03\0\0", 4));
    for (qsizetype at = zip.indexOf("PK\1\2"); at >= 0; at = zip.indexOf("PK\1\2", at + 4))
        zip.replace(at + 24, 4, QByteArray("\xe8\x03\0\0", 4));
}

QString error_of(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ImportError& error) {
        return error.text();
    }
    return u"(no error)"_s;
}

// Every event of a parse on one line each, the text of an element as one piece however it came.
class EventLog final : public XmlHandler
{
public:
    void start(const char* name, const char** attributes) override
    {
        QByteArray line = "<" + QByteArray(name);
        for (const char** attribute = attributes; *attribute; attribute += 2)
            line += " " + QByteArray(attribute[0]) + "=[" + QByteArray(attribute[1]) + "]";
        events.append(line);
    }
    void end(const char* name) override
    {
        events.append("/" + QByteArray(name));
    }
    void text(const char* utf8, int length) override
    {
        if (events.isEmpty() || !events.last().startsWith('#'))
            events.append("#");
        events.last().append(utf8, length);
    }

    QByteArrayList events;
};

// Hands a document to a parser in pieces of random length, so that tokens are cut at every place.
XmlRead pieces_of(const QByteArray& document, QRandomGenerator& random)
{
    return [&document, &random, offset = qsizetype(0)](char* buffer, qsizetype size) mutable {
        const qsizetype length = std::min({size, document.size() - offset, qsizetype(random.bounded(1, 300))});
        std::memcpy(buffer, document.constData() + offset, size_t(length));
        offset += length;
        return length;
    };
}

// One or two edits of the kinds that break XML, or of pieces that keep it well-formed in many places, so that
// many damaged copies are still read.
void damage(QByteArray& document, QRandomGenerator& random)
{
    static const QByteArrayList pieces = {"&amp;", "&#x44F;",           "&#13;", "\r\n", "\r",     " ",
                                          "\t",    "\xc3\xa9",          "]]",    ">",    " a='1'", "<b/>",
                                          "&#9;",  "<c r=\"Z9\">x</c>", "'",     "\""};
    static const char bytes[] = "<>&;\"'/=!?#x:]\r\n\t a\0\x01\x80\xbf\xc3\xa9\xed\xa0\xef\xbe\xf4\xff";
    for (int edits = random.bounded(1, 3); edits > 0; --edits) {
        const auto at = qsizetype(random.bounded(document.size() + 1));
        const char byte =
            random.bounded(4) == 0 ? char(random.bounded(256)) : bytes[random.bounded(int(sizeof bytes) - 1)];
        switch (random.bounded(10)) {
        case 0:
            document.insert(at, byte);
            break;
        case 1:
            document.remove(at, random.bounded(1, 8));
            break;
        case 2:
            document.truncate(at);
            break;
        case 3:
            document.insert(at, document.mid(random.bounded(document.size() + 1), random.bounded(1, 40)));
            break;
        case 4:
            if (at < document.size())
                document[at] = byte;
            break;
        default:
            document.insert(at, pieces[random.bounded(pieces.size())]);
        }
    }
}

// A fixture that is missing fails the test by name instead of ending it with the reader's exception.
#define REQUIRE_FIXTURE(path) QVERIFY2(QFileInfo::exists(path), qPrintable(u"missing test fixture "_s + (path)))

const QString SNIFF_FAILURE = u"Не удалось определить разделитель колонок CSV-файла: ожидается запятая, точка с "
                              u"запятой или табуляция. Список адресов в одну колонку сохраните как TXT."_s;

} // namespace

class TestImportService : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;

    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        write_file(path, bytes);
        return path;
    }

private Q_SLOTS:
    void csv_dialects_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<Rows>("rows");

        QTest::newRow("semicolon, capitalised headers")
            << "Email;Name;City\r\nivan@example.ru;Иван;Омск\r\n"_ba << QStringList{u"email"_s, u"name"_s, u"city"_s}
            << Rows{{u"ivan@example.ru"_s, u"Иван"_s, u"Омск"_s}};
        QTest::newRow("semicolon beats decimal commas")
            << "email;sum;note\na@example.ru;1,5;x\nb@example.ru;2,25;y, z\n"_ba
            << QStringList{u"email"_s, u"sum"_s, u"note"_s}
            << Rows{{u"a@example.ru"_s, u"1,5"_s, u"x"_s}, {u"b@example.ru"_s, u"2,25"_s, u"y, z"_s}};
        QTest::newRow("tab") << "email\tname\na@example.ru\tAnn Lee\n"_ba << QStringList{u"email"_s, u"name"_s}
                             << Rows{{u"a@example.ru"_s, u"Ann Lee"_s}};
        QTest::newRow("comma, quoted delimiters, doubled quotes and line breaks")
            << "name,email\n\"Smith, John\",j@example.com\n\"Say \"\"hi\"\"\",x@example.com\n\"two\r\nlines\",y@example.com\n"_ba
            << QStringList{u"name"_s, u"email"_s}
            << Rows{{u"Smith, John"_s, u"j@example.com"_s},
                    {u"Say \"hi\""_s, u"x@example.com"_s},
                    {u"two\r\nlines"_s, u"y@example.com"_s}};
        QTest::newRow("blanks after every delimiter are skipped")
            << "email, name\na@example.ru, \"Doe, Ann\"\n"_ba << QStringList{u"email"_s, u"name"_s}
            << Rows{{u"a@example.ru"_s, u"Doe, Ann"_s}};
        QTest::newRow("blanks after some delimiters are kept")
            << "email,name\na@example.ru, Ann\n"_ba << QStringList{u"email"_s, u"name"_s}
            << Rows{{u"a@example.ru"_s, u" Ann"_s}};
        QTest::newRow("apostrophe as quote mark")
            << "email;name\n'a@example.ru';'O;Brien'\n'b@example.ru';'Lee'\n"_ba << QStringList{u"email"_s, u"name"_s}
            << Rows{{u"a@example.ru"_s, u"O;Brien"_s}, {u"b@example.ru"_s, u"Lee"_s}};
        QTest::newRow("apostrophe inside a field is text")
            << "email,name\nd@example.ru,D'Arcy\n"_ba << QStringList{u"email"_s, u"name"_s}
            << Rows{{u"d@example.ru"_s, u"D'Arcy"_s}};
        QTest::newRow("blank lines before the header, old Mac line ends")
            << "\r\r ; \remail;name\ra@example.ru;Ann\r"_ba << QStringList{u"email"_s, u"name"_s}
            << Rows{{u"a@example.ru"_s, u"Ann"_s}};
        QTest::newRow("BOM dropped, trailing delimiter gives an empty cell")
            << "\xEF\xBB\xBF Email ;Name;\na@example.ru;Ann;\n"_ba << QStringList{u"email"_s, u"name"_s, u""_s}
            << Rows{{u"a@example.ru"_s, u"Ann"_s, u""_s}};
        // A file that says it is UTF-8 stays UTF-8 even where its bytes are broken.
        QTest::newRow("UTF-8 BOM, bad bytes become U+FFFD")
            << "\xEF\xBB\xBF"
               "email;name\na@example.ru;Ann\xff\xfe!\n"_ba
            << QStringList{u"email"_s, u"name"_s} << Rows{{u"a@example.ru"_s, u"Ann\uFFFD\uFFFD!"_s}};
        // U+2028 and NEL end records, U+2029 in quotes stays; "—" and «» share their lead bytes with them.
        QTest::newRow("Unicode line breaks")
            << "email;name\xe2\x80\xa8"
               "a@example.ru;Ann \xe2\x80\x94 \xc2\xab\xd0\x90\xc2\xbb\xc2\x85"
               "b@example.ru;\"x\xe2\x80\xa9y\"\n"_ba
            << QStringList{u"email"_s, u"name"_s}
            << Rows{{u"a@example.ru"_s, u"Ann — «А»"_s}, {u"b@example.ru"_s, u"x\u2029y"_s}};
        const QByteArray long_note = QByteArray(5000, 'x');
        QTest::newRow("the sample ends inside a quoted field")
            << QByteArray("email;note\na@example.ru;\"" + long_note + "\"\n") << QStringList{u"email"_s, u"note"_s}
            << Rows{{u"a@example.ru"_s, QString::fromLatin1(long_note)}};
    }

    void csv_dialects()
    {
        QFETCH(QByteArray, content);
        const Table table = read_table(file(u"contacts.csv"_s, content));
        QTEST(table.headers, "headers");
        QTEST(table.rows, "rows");
    }

    // The cells of a row share one allocation: each must still behave as a text of its own.
    void cells_are_texts_of_their_own()
    {
        Table table = read_table(file(u"contacts.csv"_s, "email;name;city\na@example.ru;Ann;Omsk\n"_ba));
        QStringList& row = table.rows.first();
        const QStringList copy = row;
        for (const QString& cell : std::as_const(row))
            QCOMPARE(cell.utf16()[cell.size()], u'\0');
        row[1].append(u" Lee"_s);
        row[0].replace(0, 1, u"b"_s);
        row[2].clear();
        QCOMPARE(row, (QStringList{u"b@example.ru"_s, u"Ann Lee"_s, u""_s}));
        QCOMPARE(copy, (QStringList{u"a@example.ru"_s, u"Ann"_s, u"Omsk"_s}));
        // The last holder of the shared text writes in place, over cells that nobody holds any more.
        QString last = read_table(file(u"contacts.csv"_s, "email;name;city\na@example.ru;Ann;Omsk\n"_ba)).rows[0][1];
        last.append(u"-Maria Lee"_s);
        QCOMPARE(last, u"Ann-Maria Lee"_s);
    }

    void csv_failures_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message");

        QTest::newRow("one column") << "email\na@example.ru\nb@example.ru\n"_ba << SNIFF_FAILURE;
        QTest::newRow("one column of quoted cells holding commas")
            << "\"Lee, Ann <a@example.ru>\"\n\"Doe, Jon <j@example.ru>\"\n"_ba << SNIFF_FAILURE;
        QTest::newRow("delimiter only after the sample")
            << QByteArray(QByteArray("a@example.ru\n").repeated(400) + "email;name\n") << SNIFF_FAILURE;
        QTest::newRow("unclosed quote") << "email;name\r\na@example.ru;\"Ann\r\nb@example.ru;Bob\r\n"_ba
                                        << u"В CSV-файле не закрыта кавычка, открытая в строке 2."_s;
    }

    void csv_failures()
    {
        QFETCH(QByteArray, content);
        QTEST(error_of([&] {
                  read_table(file(u"contacts.csv"_s, content));
              }),
              "message");
    }

    void csv_encodings_data()
    {
        QTest::addColumn<QByteArray>("content");

        QTest::newRow("Windows-1251, semicolon")
            << "Email;\xc8\xec\xff;\xd4\xe0\xec\xe8\xeb\xe8\xff;\xca\xee\xec\xef\xe0\xed\xe8\xff\r\n"
               "ivan@example.ru;\xc8\xe2\xe0\xed;\xcf\xe5\xf2\xf0\xee\xe2;\xce\xce\xce "
               "\xab\xd0\xee\xec\xe0\xf8\xea\xe0\xbb \x97 \xb9"
               "1\r\n"
               "olga@example.ru;\xce\xeb\xfc\xe3\xe0;\xd1\xe8\xe4\xee\xf0\xee\xe2\xe0;\xc8\xcf \xa8\xeb\xea\xe8\xed\xe0\r\n"_ba;
        // "Unicode text" of a spreadsheet program: UTF-16 with a byte-order mark, tabs between the columns.
        const QString text = u"Email\tИмя\tФамилия\tКомпания\r\nivan@example.ru\tИван\tПетров\tООО «Ромашка» — №1\r\n"
                             u"olga@example.ru\tОльга\tСидорова\tИП Ёлкина\r\n"_s;
        QTest::newRow("UTF-16 LE") << QByteArray(
            QStringEncoder(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom).encode(text));
        QTest::newRow("UTF-16 BE") << QByteArray(
            QStringEncoder(QStringConverter::Utf16BE, QStringConverter::Flag::WriteBom).encode(text));
    }

    void csv_encodings()
    {
        QFETCH(QByteArray, content);
        const Table table = read_table(file(u"contacts.csv"_s, content));
        QCOMPARE(table.headers, (QStringList{u"email"_s, u"имя"_s, u"фамилия"_s, u"компания"_s}));
        QCOMPARE(table.rows, (Rows{{u"ivan@example.ru"_s, u"Иван"_s, u"Петров"_s, u"ООО «Ромашка» — №1"_s},
                                   {u"olga@example.ru"_s, u"Ольга"_s, u"Сидорова"_s, u"ИП Ёлкина"_s}}));
    }

    void empty_files()
    {
        for (const QString& name : {u"empty.txt"_s, u"blank.txt"_s}) {
            const Table table = read_table(file(name, name.startsWith(u"blank") ? " \r\n\t\n"_ba : QByteArray()));
            QVERIFY2(table.headers.isEmpty() && table.rows.isEmpty(), qPrintable(name));
        }
        // A CSV file that holds nothing has no dialect either: nothing establishes a separator.
        for (const QByteArray& content : {QByteArray(), "\xEF\xBB\xBF"_ba})
            QCOMPARE(error_of([&] {
                         read_table(file(u"empty.csv"_s, content));
                     }),
                     SNIFF_FAILURE);
    }

    void csv_fixtures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<Rows>("rows");

        QTest::newRow("semicolon, BOM, CR LF")
            << u"contacts_semicolon_bom.csv"_s
            << QStringList{u"email"_s, u"name"_s, u"company"_s, u""_s, u"город"_s, u"баланс"_s}
            << Rows{{u"ivan.petrov@example.ru"_s, u"Иван Петров"_s, u"ООО «Ромашка»"_s, u"скрытое"_s, u"Омск"_s,
                     u"1234.5"_s},
                    {u"  Anna.Smirnova@Example.COM "_s, u"Анна"_s, u""_s, u""_s, u"Казань"_s, u"42"_s},
                    {u"anna.smirnova@example.com"_s, u"Дубль"_s, u""_s, u""_s, u""_s, u""_s},
                    {u"не-адрес"_s, u"Ошибка"_s, u""_s, u""_s, u""_s, u""_s},
                    {u""_s, u"Без адреса"_s, u""_s, u""_s, u""_s, u""_s},
                    {u"oleg@example.org"_s, u"Олег"_s, u"ИП Олег"_s, u""_s, u"Пермь"_s, u"2469"_s}};
        QTest::newRow("tab, quote, tab and line break in cells")
            << u"contacts_tab.csv"_s << QStringList{u"email"_s, u"name"_s, u"company"_s, u"note"_s}
            << Rows{{u"a.kuznetsov@example.com"_s, u"Алексей Кузнецов"_s, u"ЗАО \"Вектор\""_s, u"строка 1\nстрока 2"_s},
                    {u"b.volkova@example.com"_s, u"Вера\tВолкова"_s, u""_s, u"tab inside name"_s}};
        QTest::newRow("comma, quoted commas and quotes")
            << u"contacts_comma_quoted.csv"_s << QStringList{u"name"_s, u"email"_s, u"company"_s, u"city"_s}
            << Rows{{u"Smith, John"_s, u"john.smith@example.com"_s, u"Acme \"Ltd\""_s, u"London"_s},
                    {u"Ли, Анна"_s, u"anna.li@example.com"_s, u"Рога и копыта"_s, u"Москва"_s}};
    }

    void csv_fixtures()
    {
        QFETCH(QString, name);
        REQUIRE_FIXTURE(test::fixture(name));
        const Table table = read_table(test::fixture(name));
        QTEST(table.headers, "headers");
        QTEST(table.rows, "rows");
    }

    void txt_lines_are_rows()
    {
        REQUIRE_FIXTURE(test::fixture(u"list_bom.txt"_s));
        const Table table = read_table(test::fixture(u"list_bom.txt"_s));
        QCOMPARE(table.headers, QStringList{u"email"_s});
        QCOMPARE(table.rows, (Rows{{u"ivan@example.ru"_s}, {u"<olga@example.ru>"_s}, {u"not-an-address"_s}}));

        // No line is a header: a first line "email" is a candidate address like any other.
        const Table with_header = read_table(file(u"list.txt"_s, "email\n\u2028a@example.ru\u00a0\n"_ba));
        const MappedRows mapped = map_rows(with_header.headers, with_header.rows);
        QCOMPARE(describe(mapped.recipients), QStringList{u"a@example.ru|||||"_s});
        QCOMPARE(mapped.invalid, QStringList{u"email"_s});
    }

    void txt_rejects_bad_utf8_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("line");

        QTest::newRow("stray byte") << "a@example.ru\r\nb\xff@example.ru\r\n"_ba << 2;
        QTest::newRow("Windows-1251") << "a@example.ru\n\n\xc8\xe2\xe0\xed\n"_ba << 3;
        QTest::newRow("overlong slash") << "\xc0\xaf"_ba << 1;
        QTest::newRow("surrogate") << "x\n\xed\xa0\x80"_ba << 2;
        QTest::newRow("past U+10FFFF") << "\xf4\x90\x80\x80"_ba << 1;
        QTest::newRow("cut at the end") << "a@example.ru\n\xe2\x82"_ba << 2;
    }

    void txt_rejects_bad_utf8()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, line);
        QCOMPARE(
            error_of([&] {
                read_table(file(u"list.txt"_s, content));
            }),
            u"Файл «list.txt» не в кодировке UTF-8: недопустимые байты в строке %1. Сохраните список в UTF-8."_s.arg(
                line));
    }

    void txt_accepts_every_plane()
    {
        const Table table = read_table(file(u"list.txt"_s, "\xEF\xBB\xBF\xf0\x9f\x98\x80 \xe2\x82\xac \xd0\xaf\n"_ba));
        QCOMPARE(table.rows, Rows{{u"\U0001F600 € Я"_s}});
    }

    void xlsx_from_a_spreadsheet_program()
    {
        REQUIRE_FIXTURE(test::fixture(u"contacts_spreadsheet_app.xlsx"_s));
        const Table table = read_table(test::fixture(u"contacts_spreadsheet_app.xlsx"_s));
        QCOMPARE(table.headers, (QStringList{u"email"_s, u"name"_s, u"company"_s, u""_s, u"город"_s, u"баланс"_s}));
        QCOMPARE(table.rows, (Rows{{u"ivan.petrov@example.ru"_s, u"Иван Петров"_s, u"ООО «Ромашка»"_s, u"скрытое"_s,
                                    u"Омск"_s, u"1234.5"_s},
                                   {u"  Anna.Smirnova@Example.COM "_s, u"Анна"_s, u""_s, u""_s, u"Казань"_s, u"42"_s},
                                   {u"anna.smirnova@example.com"_s, u"Дубль"_s},
                                   {u"не-адрес"_s, u"Ошибка"_s},
                                   {u""_s, u"Без адреса"_s},
                                   {u"oleg@example.org"_s, u"Олег"_s, u"ИП Олег"_s, u""_s, u"Пермь"_s, u"2469"_s}}));
    }

    void xlsx_and_csv_of_one_document_give_the_same_recipients()
    {
        REQUIRE_FIXTURE(test::fixture(u"contacts_spreadsheet_app.xlsx"_s));
        REQUIRE_FIXTURE(test::fixture(u"contacts_semicolon_bom.csv"_s));
        const Table book = read_table(test::fixture(u"contacts_spreadsheet_app.xlsx"_s));
        const Table csv = read_table(test::fixture(u"contacts_semicolon_bom.csv"_s));
        const MappedRows from_book = map_rows(book.headers, book.rows);
        const MappedRows from_csv = map_rows(csv.headers, csv.rows);
        const QStringList expected = {
            u"ivan.petrov@example.ru|Иван Петров|||ООО «Ромашка»|город=Омск;баланс=1234.5"_s,
            u"Anna.Smirnova@Example.COM|Анна||||город=Казань;баланс=42"_s,
            u"oleg@example.org|Олег|||ИП Олег|город=Пермь;баланс=2469"_s,
        };
        QCOMPARE(describe(from_book.recipients), expected);
        QCOMPARE(from_book.invalid, QStringList{u"не-адрес"_s});
        QCOMPARE(describe(from_csv.recipients), expected);
        QCOMPARE(from_csv.invalid, from_book.invalid);
    }

    void xlsx_reads_the_active_sheet_with_inline_strings()
    {
        REQUIRE_FIXTURE(test::fixture(u"second_sheet_active_openpyxl.xlsx"_s));
        const Table table = read_table(test::fixture(u"second_sheet_active_openpyxl.xlsx"_s));
        QCOMPARE(table.headers,
                 (QStringList{u"e-mail"_s, u"first_name"_s, u"last_name"_s, u"должность"_s, u"score"_s}));
        QCOMPARE(table.rows, (Rows{{u"maria@example.ru"_s, u"Мария"_s, u"Иванова"_s, u"Директор"_s, u"10"_s},
                                   {u"p.sidorov@example.ru"_s, u"Пётр"_s, u"Сидоров"_s, u""_s, u"3.25"_s},
                                   {u"bad address@example.ru"_s, u"X"_s, u"Y"_s, u"Z"_s, u"0"_s},
                                   {u"TRUE"_s, u"логика"_s, u""_s, u""_s, u"TRUE"_s}}));

        // "E-mail" names the address column, which also stays an extra field.
        const MappedRows mapped = map_rows(table.headers, table.rows);
        QCOMPARE(
            describe(mapped.recipients),
            (QStringList{u"maria@example.ru||Мария|Иванова||e-mail=maria@example.ru;должность=Директор;score=10"_s,
                         u"p.sidorov@example.ru||Пётр|Сидоров||e-mail=p.sidorov@example.ru;должность=;score=3.25"_s}));
        QCOMPARE(mapped.invalid, (QStringList{u"bad address@example.ru"_s, u"TRUE"_s}));
    }

    void xlsx_cell_kinds()
    {
        const QByteArray shared = "<si><t>Email</t></si>"
                                  "<si><r><rPr><b/></rPr><t>Na</t></r><r><t xml:space=\"preserve\">me </t></r></si>"
                                  "<si><t>\xe6\xbc\xa2\xe5\xad\x97</t><rPh sb=\"0\" eb=\"2\"><t>kanji</t></rPh></si>"
                                  "<si><t>line_x000D_break_x005F_x0041_</t></si>";
        const QByteArray sheet =
            "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
            "<c r=\"C1\" t=\"inlineStr\"><is><t>Note</t></is></c></row>"
            "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><r><t>a@exa</t></r><r><t>mple.ru</t></r></is></c>"
            "<c r=\"B2\" t=\"s\"><v>2</v></c><c r=\"D2\"><v>1.0E+3</v></c></row>"
            "<row><c t=\"s\"><v>3</v></c><c t=\"b\"><v>0</v></c><c><f>1/3</f><v>0.33333333333333331</v></c>"
            "<c t=\"str\"><f>A1&amp;\"x\"</f><v>Emailx</v></c><c t=\"e\"><v>#DIV/0!</v></c>"
            "<c r=\"H3\" s=\"1\"><v>45000</v></c><c r=\"J3\" s=\"1\"/></row>"
            "<row r=\"5\"/>"
            "<row r=\"6\"><c r=\"B6\"><v>3.0000000000000004</v></c><c r=\"C6\"><v>1E+21</v></c>"
            "<c r=\"D6\"><v>0.00001</v></c><c r=\"E6\"><v>-12.50</v></c><c r=\"F6\"><v>79160000000</v></c></row>";
        const QString path = dir.filePath(u"cells.xlsx"_s);
        write_zip(path, workbook(sheet, shared));
        const Table table = read_table(path);
        QCOMPARE(table.headers, (QStringList{u"email"_s, u"name"_s, u"note"_s}));
        QCOMPARE(table.rows,
                 (Rows{{u"a@example.ru"_s, u"漢字"_s, u""_s, u"1000"_s},
                       {u"line\rbreak_x0041_"_s, u"FALSE"_s, u"0.3333333333333333"_s, u"Emailx"_s, u"#DIV/0!"_s, u""_s,
                        u""_s, u"45000"_s},
                       {u""_s, u"3.0000000000000004"_s, u"1e+21"_s, u"1e-05"_s, u"-12.5"_s, u"79160000000"_s}}));
    }

    // What the fast scanner leaves to Expat is read all the same, shared strings included.
    void xlsx_with_comments_and_cdata()
    {
        const QString path = dir.filePath(u"cdata.xlsx"_s);
        write_zip(path, workbook("<!-- written by hand --><row><c t=\"s\"><v>0</v></c><c t=\"inlineStr\"><is><t>"
                                 "<![CDATA[a&b <c>]]></t></is></c></row><row><c t=\"s\"><v>1</v></c></row>",
                                 "<si><t>Email</t></si><?pi?><si><t>x@example.ru</t></si>"));
        const Table table = read_table(path);
        QCOMPARE(table.headers, (QStringList{u"email"_s, u"a&b <c>"_s}));
        QCOMPARE(table.rows, Rows{{u"x@example.ru"_s}});

        // A long text is read in growing pieces, and one too long for the scanner by Expat. Letters at random,
        // as no text of one letter repeated packs as a part may.
        QRandomGenerator random(7);
        for (const qsizetype length : {3'000'000, 5'000'000}) {
            QByteArray note(length, 'n');
            for (char& c : note)
                c = char('a' + random.bounded(26));
            write_zip(path, workbook("<row><c t=\"inlineStr\"><is><t>Email</t></is></c><c t=\"inlineStr\"><is><t>" +
                                     note + "</t></is></c></row><row><c t=\"inlineStr\"><is><t>y</t></is></c></row>"));
            QCOMPARE(read_table(path).headers.value(1).size(), length);
        }
    }

    // Some generators write every element with a namespace prefix.
    void xlsx_with_prefixed_names()
    {
        Parts parts = workbook({});
        for (auto& [name, content] : parts)
            if (name == "xl/worksheets/sheet1.xml")
                content = "<x:worksheet xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                          "<x:sheetData><x:row><x:c r=\"A1\" t=\"inlineStr\"><x:is><x:t>Email</x:t></x:is></x:c>"
                          "<x:c r=\"C1\" t=\"s\"><x:v>0</x:v></x:c></x:row><x:row><x:c t=\"inlineStr\"><x:is>"
                          "<x:t>a@example.ru</x:t></x:is></x:c></x:row></x:sheetData></x:worksheet>";
        parts.append(std::pair<QByteArray, QByteArray>{
            "xl/sharedStrings.xml", "<x:sst xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/"
                                    "main\"><x:si><x:t>Name</x:t></x:si></x:sst>"});
        const QString path = dir.filePath(u"prefixed.xlsx"_s);
        write_zip(path, parts);
        const Table table = read_table(path);
        QCOMPARE(table.headers, (QStringList{u"email"_s, u""_s, u"name"_s}));
        QCOMPARE(table.rows, Rows{{u"a@example.ru"_s}});
    }

    // The fast scanner must read every document it accepts as Expat does, and accept none that Expat refuses:
    // documents as spreadsheet programs write them, and damaged copies of them. QUILLPOST_XML_MUTATIONS sets
    // how many damaged copies, for longer runs under the sanitizers.
    void fast_scanner_reads_as_expat_does()
    {
        const QByteArrayList documents = {
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<worksheet xmlns=\"urn:x\" "
            "xmlns:r=\"urn:r\"><sheetData><row r=\"1\" spans=\"1:3\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r='B1' "
            "s=\"2\"\t><v>1.5E+3</v></c><c r=\"C1\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> a &amp; b "
            "&lt;&gt;&quot;&apos;&#1071;&#x44F;&#x1F600; </t></is></c></row><row r=\"2\"/></sheetData></worksheet>",
            "<?xml version='1.0' encoding='utf-8'?><sst count=\"3\"><si><t>Имя\r\nФамилия\rb</t></si><si><r><rPr>"
            "<b/></rPr><t>Na</t></r><r><t>me_x000D_</t></r><rPh sb=\"0\"><t>kana</t></rPh></si><si><t/></si>"
            "<si><t>a]]b &gt; c > d</t></si></sst>",
            "<x:worksheet xmlns:x=\"urn:x\"><x:sheetData><x:row><x:c r=\"A1\" a=\"x&#9;y&#10;z\r\nw\tv\"/>"
            "</x:row></x:sheetData></x:worksheet>\n\n",
            "<a><!-- left to Expat --><b><![CDATA[<kept>]]></b><?pi data?></a>",
            "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a b=\"\xc0\"/>",
            "<a>\xef\xbf\xbd \xf4\x8f\xbf\xbf \xe2\x80\xa8</a>",
        };
        const qsizetype mutations = qEnvironmentVariableIsSet("QUILLPOST_XML_MUTATIONS")
                                        ? qEnvironmentVariableIntValue("QUILLPOST_XML_MUTATIONS")
                                        : 4000;
        QRandomGenerator random(20261215);
        qsizetype accepted = 0;
        for (qsizetype round = 0; round < documents.size() + mutations; ++round) {
            QByteArray document = documents[round % documents.size()];
            if (round >= documents.size())
                damage(document, random);
            EventLog by_expat;
            const bool well_formed = parse_xml_with_expat(pieces_of(document, random), by_expat);
            EventLog by_scanner;
            if (scan_xml(pieces_of(document, random), by_scanner) == ScanResult::Declined) {
                // The documents as spreadsheet programs write them are the scanner's to read.
                QVERIFY2(round >= 3, qPrintable(u"declined document %1"_s.arg(round)));
                continue;
            }
            ++accepted;
            QVERIFY2(well_formed, document.toPercentEncoding().constData());
            QCOMPARE(by_scanner.events, by_expat.events);
        }
        // Damage leaves many a document well-formed: the scanner must have read a good share of them.
        QVERIFY(accepted > mutations / 20);
    }

    // Damaged sheets and shared strings, read through the whole reader: a table or the reader's own error,
    // nothing else. QUILLPOST_XLSX_MUTATIONS sets how many, for longer runs under the sanitizers.
    void damaged_workbook_parts_fail_cleanly()
    {
        const QByteArray sheet =
            "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c>"
            "<c r=\"C1\"><v>2.5</v></c></row><row r=\"3\"><c r=\"B3\" t=\"inlineStr\"><is><r><t>a"
            "</t></r><r><t>_x0041_&amp;</t></r></is></c><c r=\"D3\" t=\"b\"><v>1</v></c><c r=\"E3\" "
            "t=\"str\"><f>A1</f><v>x</v></c></row>";
        const QByteArray shared = "<si><t>Email</t></si><si><r><t>Na</t></r><r><t>me</t></r><rPh><t>k</t></rPh></si>";
        const qsizetype mutations = qEnvironmentVariableIsSet("QUILLPOST_XLSX_MUTATIONS")
                                        ? qEnvironmentVariableIntValue("QUILLPOST_XLSX_MUTATIONS")
                                        : 200;
        QRandomGenerator random(15);
        const QString path = dir.filePath(u"damaged.xlsx"_s);
        qsizetype read = 0;
        for (qsizetype round = 0; round < mutations; ++round) {
            QByteArray damaged_sheet = sheet;
            QByteArray damaged_shared = shared;
            damage(random.bounded(3) == 0 ? damaged_shared : damaged_sheet, random);
            write_zip(path, workbook(damaged_sheet, damaged_shared));
            const QByteArray bytes = read_bytes(path);
            try {
                const Rows rows = read_xlsx(bytes, u"damaged.xlsx"_s);
                QVERIFY(rows.size() <= damaged_sheet.count("row"));
                ++read;
            } catch (const ImportError& error) {
                QVERIFY2(error.text().startsWith(u"Файл «damaged.xlsx»"_s), qPrintable(error.text()));
            }
        }
        QVERIFY(read > 0 && read < mutations);
    }

    void number_texts()
    {
        QCOMPARE(number_text(42), u"42"_s);
        QCOMPARE(number_text(3.5), u"3.5"_s);
        QCOMPARE(number_text(0.1 + 0.2), u"0.30000000000000004"_s);
        QCOMPARE(number_text(1e15), u"1000000000000000"_s);
        QCOMPARE(number_text(1e16), u"1e+16"_s);
        QCOMPARE(number_text(0.0001), u"0.0001"_s);
        QCOMPARE(number_text(-2.5e-7), u"-2.5e-07"_s);
        QCOMPARE(number_text(0), u"0"_s);
    }

    void damaged_workbooks_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");

        const QString damaged = u"Файл «%1» повреждён: книгу Excel (XLSX) не удаётся прочитать."_s;
        const QString not_zip = u"Файл «%1» повреждён или не является книгой Excel (XLSX)."_s;
        QTest::newRow("cut short") << test::fixture(u"broken.xlsx"_s) << not_zip.arg(u"broken.xlsx"_s);
        QTest::newRow("other zip") << test::fixture(u"not_a_workbook.xlsx"_s)
                                   << u"Файл «not_a_workbook.xlsx» не является книгой Excel (XLSX)."_s;
        QTest::newRow("text file") << file(u"text.xlsx"_s, "email\na@example.ru\n"_ba) << not_zip.arg(u"text.xlsx"_s);

        const QString bad_xml = dir.filePath(u"bad_xml.xlsx"_s);
        write_zip(bad_xml, workbook("<row><c t=\"inlineStr\"><is><t>a@example.ru</t></is></row>"));
        QTest::newRow("malformed XML") << bad_xml << damaged.arg(u"bad_xml.xlsx"_s);

        // Entities could expand a few bytes into gigabytes; a workbook never declares a document type.
        const QString entities = dir.filePath(u"entities.xlsx"_s);
        Parts with_entities = workbook("<row><c t=\"inlineStr\"><is><t>&b;</t></is></c></row>");
        for (auto& [name, content] : with_entities)
            if (name == "xl/worksheets/sheet1.xml")
                content.prepend("<!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>");
        write_zip(entities, with_entities);
        QTest::newRow("document type with entities") << entities << damaged.arg(u"entities.xlsx"_s);

        const QString bad_index = dir.filePath(u"bad_index.xlsx"_s);
        write_zip(bad_index, workbook("<row><c t=\"s\"><v>1</v></c></row>", "<si><t>only</t></si>"));
        QTest::newRow("shared string out of range") << bad_index << damaged.arg(u"bad_index.xlsx"_s);

        const QString bad_reference = dir.filePath(u"bad_reference.xlsx"_s);
        write_zip(bad_reference, workbook("<row><c r=\"XFE1\"><v>1</v></c></row>"));
        QTest::newRow("column past XFD") << bad_reference << damaged.arg(u"bad_reference.xlsx"_s);

        Parts parts = workbook("<row><c><v>1</v></c></row>");
        parts.removeIf([](const auto& part) {
            return part.first == "xl/worksheets/sheet1.xml";
        });
        const QString no_sheet = dir.filePath(u"no_sheet.xlsx"_s);
        write_zip(no_sheet, parts);
        QTest::newRow("sheet missing") << no_sheet << damaged.arg(u"no_sheet.xlsx"_s);

        // Damage inside the compressed sheet shows up only while it unpacks.
        const QString corrupt = dir.filePath(u"corrupt.xlsx"_s);
        QByteArray rows;
        for (int i = 1; i <= 2000; ++i)
            rows +=
                "<row><c t=\"inlineStr\"><is><t>user" + QByteArray::number(i * 7919) + "@example.ru</t></is></c></row>";
        write_zip(corrupt, workbook(rows));
        QByteArray bytes = read_bytes(corrupt);
        const qsizetype sheet = bytes.indexOf("xl/worksheets/sheet1.xml") + 24;
        for (qsizetype i = sheet + 200; i < sheet + 260; ++i)
            bytes[i] = char(bytes[i] ^ 0x5a);
        write_file(corrupt, bytes);
        QTest::newRow("corrupt deflate stream") << corrupt << damaged.arg(u"corrupt.xlsx"_s);

        // Every open element costs its parser memory: nesting beyond what workbooks have is refused on every
        // path, a million levels (some 19 MB of XML, gigabytes to a parser) as soon as the limit is passed.
        const struct
        {
            const char* row;
            qsizetype depth;
            Nesting where;
        } deep[] = {
            {"nesting beyond the limit, scanned", XML_MAX_DEPTH + 1, Nesting::sheet},
            {"nesting beyond the limit, by Expat", XML_MAX_DEPTH + 1, Nesting::sheet_by_expat},
            {"nesting beyond the limit, workbook part", XML_MAX_DEPTH + 1, Nesting::workbook_part},
            {"a million levels", 1'000'000, Nesting::sheet},
            {"a million levels in the workbook part", 1'000'000, Nesting::workbook_part},
        };
        for (std::size_t i = 0; i < std::size(deep); ++i) {
            const QString name = u"deep_%1.xlsx"_s.arg(i);
            write_zip(dir.filePath(name), nested_workbook(deep[i].depth, deep[i].where));
            QTest::newRow(deep[i].row) << dir.filePath(name) << damaged.arg(name);
        }

        // A part that unpacks to hundreds of times its packed size is made so; real workbooks stay far below.
        const QByteArray sheet_name = "xl/worksheets/sheet1.xml";
        const QString inflated = dir.filePath(u"inflated.xlsx"_s);
        RepeatedText repeated{"<worksheet><sheetData>", "<x/>", 500'000, "</sheetData></worksheet>", 0, {}};
        write_zip(inflated, workbook({}), sheet_name, &repeated);
        QTest::newRow("part out of proportion to its packed size") << inflated << damaged.arg(u"inflated.xlsx"_s);
        QByteArray lying = read_bytes(inflated);
        declare_small_sizes(lying);
        QTest::newRow("the same, declaring a small size")
            << file(u"inflated_liar.xlsx"_s, lying) << damaged.arg(u"inflated_liar.xlsx"_s);
    }

    // The nesting that workbooks need is read on every path.
    void nesting_up_to_the_limit_is_read_data()
    {
        QTest::addColumn<Nesting>("where");
        QTest::newRow("scanned") << Nesting::sheet;
        QTest::newRow("by Expat") << Nesting::sheet_by_expat;
        QTest::newRow("workbook part") << Nesting::workbook_part;
    }

    void nesting_up_to_the_limit_is_read()
    {
        QFETCH(Nesting, where);
        const QString path = dir.filePath(u"deep_enough.xlsx"_s);
        write_zip(path, nested_workbook(XML_MAX_DEPTH, where));
        QCOMPARE(read_xlsx(read_bytes(path), u"deep_enough.xlsx"_s), Rows{{u"a@example.ru"_s}});
    }

    void damaged_workbooks()
    {
        QFETCH(QString, path);
        QTEST(error_of([&] {
                  read_table(path);
              }),
              "message");
    }

    void zip_bombs_are_refused()
    {
        const QString too_large =
            u"Файл «%1» слишком велик после распаковки: книга не будет прочитана, чтобы не исчерпать память."_s;
        const Parts parts = workbook({});
        const QByteArray sheet = "xl/worksheets/sheet1.xml";
        const QByteArray empty_sheet = std::find_if(parts.begin(), parts.end(), [&](const auto& part) {
                                           return part.first == sheet;
                                       })->second;
        const QByteArray head = empty_sheet.first(empty_sheet.indexOf("</sheetData>"));
        const QByteArray tail = "<row><c t=\"inlineStr\"><is><t>end</t></is></c></row></sheetData></worksheet>";
        // 210 MB of XML that packs into half a megabyte, with honest sizes in the headers.
        const QString honest = dir.filePath(u"bomb.xlsx"_s);
        RepeatedText huge{head, "<x/>", XLSX_XML_LIMIT / 4 + 2'500'000, tail, 0, {}};
        write_zip(honest, parts, sheet, &huge);
        QCOMPARE(error_of([&] {
                     read_table(honest);
                 }),
                 too_large.arg(u"bomb.xlsx"_s));

        // A file lying about its sizes is caught while it unpacks.
        const QString liar = dir.filePath(u"liar.xlsx"_s);
        RepeatedText small{head, random_elements(2'000'000), 1, tail, 0, {}};
        write_zip(liar, parts, sheet, &small);
        QByteArray bytes = read_bytes(liar);
        declare_small_sizes(bytes);
        QCOMPARE(read_xlsx(bytes, u"liar.xlsx"_s), Rows{{u"end"_s}});
        QCOMPARE(error_of([&] {
                     read_xlsx(bytes, u"liar.xlsx"_s, 1'000'000);
                 }),
                 too_large.arg(u"liar.xlsx"_s));

        // A few bytes of XML per row that ask for 16383 empty cells each.
        const QString wide = dir.filePath(u"wide.xlsx"_s);
        QByteArray wide_rows;
        for (int row = 1; row <= 300; ++row)
            wide_rows += "<row r=\"" + QByteArray::number(row) + "\"><c r=\"XFD" + QByteArray::number(row) + "\"><v>" +
                         QByteArray::number(row) + "</v></c></row>";
        write_zip(wide, workbook(wide_rows));
        QCOMPARE(error_of([&] {
                     read_table(wide);
                 }),
                 too_large.arg(u"wide.xlsx"_s));
    }

    void extension_in_any_case()
    {
        REQUIRE_FIXTURE(test::fixture(u"contacts_spreadsheet_app.xlsx"_s));
        const QByteArray book = read_bytes(test::fixture(u"contacts_spreadsheet_app.xlsx"_s));
        QCOMPARE(read_table(file(u"Book.XLSX"_s, book)).rows.size(), 6);
        QCOMPARE(read_table(file(u"list.TxT"_s, "a@example.ru\n"_ba)).rows, Rows{{u"a@example.ru"_s}});
        QCOMPARE(read_table(file(u"list.Csv"_s, "email;name\na@example.ru;Ann\n"_ba)).headers,
                 (QStringList{u"email"_s, u"name"_s}));
    }

    void other_formats_are_refused_unread()
    {
        for (const QString& name : {u"book.xls"_s, u"book.XLS"_s, u"notes.docx"_s, u"contacts"_s, u"list.csv.zip"_s})
            QCOMPARE(error_of([&] {
                         read_table(dir.filePath(u"missing/"_s + name));
                     }),
                     u"Поддерживаются только TXT, CSV и XLSX"_s);
    }

    void missing_file_names_the_reason()
    {
        const QString reason = QString::fromLocal8Bit(std::strerror(ENOENT));
        for (const QString& name : {u"gone.txt"_s, u"gone.csv"_s, u"gone.xlsx"_s})
            QCOMPARE(error_of([&] {
                         read_table(dir.filePath(name));
                     }),
                     u"Не удалось открыть файл «%1»: %2"_s.arg(name, reason));
    }

    // Texts of every length across many blocks, each read back as it went in, as a view and as a string.
    void text_pool_keeps_every_text()
    {
        TextPool pool;
        QStringList expected;
        for (int i = 0; i < 40'000; ++i) {
            const QString text = i % 7 == 0 ? QString() : u"Ячейка %1 "_s.arg(i).repeated(i % 13);
            expected.append(text);
            QCOMPARE(i % 2 ? pool.add(text) : pool.add_utf8(text.toUtf8()), TextPool::Id(i));
        }
        const QString huge(300'000, u'ж'); // larger than a block
        expected.append(huge);
        pool.add(huge);
        QVERIFY(pool.well_formed);
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(pool.view(TextPool::Id(i)), expected[i]);
            const QString text = pool.text(TextPool::Id(i));
            QCOMPARE(text, expected[i]);
            QCOMPARE(text.isNull(), expected[i].isEmpty());
        }
        QVERIFY(pool.text(TextPool::NONE).isNull());
    }

    // The window reads the compact table and maps it; other callers read lists of strings. Both give the
    // same, here for a list large enough to fill several blocks and the files of the other tests.
    void compact_table_and_lists_agree()
    {
        QByteArray csv = "Email;Name;Город;;Вложения\r\n";
        for (int i = 0; i < 30'000; ++i)
            csv += (i % 9 == 8 ? "USER" + QByteArray::number(i - 3) + "@Example.RU"
                               : "user" + QByteArray::number(i) + "@example.ru") +
                   ";Имя " + QByteArray::number(i) + ";  Омск  ;x;" + (i % 1000 == 0 ? "a.pdf" : "") +
                   (i % 5000 == 0 ? "\r\n ; ;\r\n" : "\r\n");
        QStringList files = {file(u"large.csv"_s, csv)};
        for (const QString& name :
             {u"contacts_semicolon_bom.csv"_s, u"contacts_tab.csv"_s, u"contacts_comma_quoted.csv"_s,
              u"contacts_spreadsheet_app.xlsx"_s, u"second_sheet_active_openpyxl.xlsx"_s, u"list_bom.txt"_s}) {
            REQUIRE_FIXTURE(test::fixture(name));
            files.append(test::fixture(name));
        }
        for (const QString& path : std::as_const(files)) {
            const ImportTable compact = read_import(path);
            const Table lists = read_table(path);
            const std::optional<qsizetype> column =
                lists.headers.contains(u"email"_s) ? std::nullopt : std::optional<qsizetype>(0);
            const MappedRows from_compact = map_table(compact, column, dir.path());
            const MappedRows from_lists = map_rows(lists.headers, lists.rows, column, dir.path());
            QCOMPARE(describe(from_compact.recipients), describe(from_lists.recipients));
            QCOMPARE(from_compact.invalid, from_lists.invalid);
        }
        const ImportTable large = read_import(files.first());
        QCOMPARE(large.size(), 30'000);
        const MappedRows mapped = map_table(large, std::nullopt, dir.path());
        QCOMPARE(mapped.recipients.size(), size_t(30'000 - 30'000 / 9));
        QCOMPARE(describe(mapped.recipients.back()), u"user29999@example.ru|Имя 29999||||город=Омск"_s);
        QCOMPARE(describe(mapped.recipients.front()),
                 u"user0@example.ru|Имя 0||||город=Омск;attachments=[\"%1/a.pdf\"]"_s.arg(dir.path()));
    }

    void map_rows_fills_standard_and_extra_fields()
    {
        const QStringList headers = {u"email"_s,      u"name"_s, u"company"_s,   u"город"_s, u""_s,
                                     u"first name"_s, u"name"_s, u"last_name"_s, u"город"_s};
        const Rows rows = {
            {u" a@example.ru "_s, u"Old"_s, u" Acme "_s, u" Омск "_s, u"hidden"_s, u"Ann"_s, u" New "_s, u"Lee"_s,
             u"Томск"_s, u"beyond the headers"_s},
            {u"b@example.ru"_s, u"Bob"_s},
        };
        const MappedRows mapped = map_rows(headers, rows);
        QCOMPARE(describe(mapped.recipients),
                 (QStringList{u"a@example.ru|New||Lee|Acme|город=Томск;first name=Ann"_s, u"b@example.ru|Bob||||"_s}));
        QVERIFY(mapped.invalid.isEmpty());
    }

    void map_rows_skips_and_reports()
    {
        const QStringList headers = {u"name"_s, u"email"_s};
        const Rows rows = {
            {u"First"_s, u"  Anna@Example.COM "_s},
            {u"Dup"_s, u"anna@example.com"_s},
            {u"Blank"_s, u" \t "_s},
            {u"Short"_s},
            {},
            {u"Bad"_s, u"not-an-address"_s},
            {u"Bad again"_s, u"not-an-address"_s},
            {u"Dup in capitals"_s, u"ANNA@EXAMPLE.COM"_s},
            {u"Second"_s, u"b@example.ru"_s},
        };
        const MappedRows mapped = map_rows(headers, rows);
        QCOMPARE(describe(mapped.recipients),
                 (QStringList{u"Anna@Example.COM|First||||"_s, u"b@example.ru|Second||||"_s}));
        QCOMPARE(mapped.invalid, (QStringList{u"not-an-address"_s, u"not-an-address"_s}));
    }

    void map_rows_needs_an_address_column()
    {
        const QString message = u"Не выбрана колонка email"_s;
        QCOMPARE(error_of([] {
                     map_rows({}, {});
                 }),
                 message);
        QCOMPARE(error_of([] {
                     map_rows({u"mail"_s, u"emails"_s}, {{u"a@example.ru"_s}});
                 }),
                 message);
        QCOMPARE(error_of([] {
                     map_rows({u"email"_s}, {{u"a@example.ru"_s}}, -1);
                 }),
                 message);
        // The chosen column wins over a column named "email".
        const MappedRows mapped = map_rows({u"email"_s, u"work"_s}, {{u"a@example.ru"_s, u"w@example.ru"_s}}, 1);
        QCOMPARE(describe(mapped.recipients), QStringList{u"w@example.ru|||||work=w@example.ru"_s});
    }

    void russian_headers_fill_standard_fields_data()
    {
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<QStringList>("row");
        QTest::addColumn<int>("address");
        QTest::addColumn<QString>("recipient");

        for (const QString& header : {u"e-mail"_s, u"Эл. почта"_s, u" электронная почта "_s, u"почта"_s})
            QTest::addRow("address under %s", qPrintable(header))
                << QStringList{u"имя"_s, header} << QStringList{u"Анна"_s, u" a@x.ru "_s} << 1
                << u"a@x.ru||Анна|||имя=Анна;"_s + header.trimmed() + u"=a@x.ru"_s;
        QTest::newRow("every Russian name at once")
            << QStringList{u"почта"_s, u"фио"_s, u"имя"_s, u"фамилия"_s, u"организация"_s}
            << QStringList{u"a@x.ru"_s, u"Анна Ли"_s, u"Анна"_s, u"Ли"_s, u"ООО"_s} << 0
            << u"a@x.ru|Анна Ли|Анна|Ли|ООО|почта=a@x.ru;фио=Анна Ли;имя=Анна;фамилия=Ли;организация=ООО"_s;
        QTest::newRow("two Russian names of one field: the later wins")
            << QStringList{u"почта"_s, u"имя и фамилия"_s, u"фио"_s, u"компания"_s, u"организация"_s}
            << QStringList{u"a@x.ru"_s, u"Первое"_s, u"Второе"_s, u"К1"_s, u"К2"_s} << 0
            << u"a@x.ru|Второе|||К2|почта=a@x.ru;имя и фамилия=Первое;фио=Второе;компания=К1;организация=К2"_s;
        QTest::newRow("English names win, before or after")
            << QStringList{u"имя"_s,  u"first_name"_s, u"почта"_s,   u"email"_s,
                           u"name"_s, u"фио"_s,        u"Company"_s, u"компания"_s}
            << QStringList{u"Р"_s, u"E"_s, u"b@x.ru"_s, u"a@x.ru"_s, u"EN"_s, u"РФ"_s, u"EC"_s, u"РК"_s} << 3
            << u"a@x.ru|EN|E||EC|имя=Р;почта=b@x.ru;фио=РФ;компания=РК"_s;
        QTest::newRow("duplicated header")
            << QStringList{u"почта"_s, u"фамилия"_s, u"фамилия"_s} << QStringList{u"a@x.ru"_s, u"Первая"_s, u"Вторая"_s}
            << 0 << u"a@x.ru|||Вторая||почта=a@x.ru;фамилия=Вторая"_s;
        QTest::newRow("first of two address names")
            << QStringList{u"эл. почта"_s, u"e-mail"_s} << QStringList{u"a@x.ru"_s, u"b@x.ru"_s} << 0
            << u"a@x.ru|||||эл. почта=a@x.ru;e-mail=b@x.ru"_s;
        QTest::newRow("empty header and near misses are no standard names")
            << QStringList{u"почта"_s, u""_s, u"имя отчество"_s, u"эл.почта"_s, u"e mail"_s, u"имена"_s}
            << QStringList{u"a@x.ru"_s, u"скрыто"_s, u"X"_s, u"b@x.ru"_s, u"c@x.ru"_s, u"Y"_s} << 0
            << u"a@x.ru|||||почта=a@x.ru;имя отчество=X;эл.почта=b@x.ru;e mail=c@x.ru;имена=Y"_s;
    }

    void russian_headers_fill_standard_fields()
    {
        QFETCH(QStringList, headers);
        QFETCH(QStringList, row);
        QFETCH(int, address);
        QFETCH(QString, recipient);
        QCOMPARE(address_column(headers), std::optional<qsizetype>(address));
        QCOMPARE(describe(map_rows(headers, {row}).recipients), QStringList{recipient});
    }

    // A list saved by a Russian spreadsheet program: Windows-1251, semicolons, the headers in Russian.
    void windows_1251_list_with_russian_headers()
    {
        const QString text = u"E-mail;ФИО;Имя;Фамилия;Организация;Город\r\n"
                             u"ivan@example.ru;Петров Иван;Иван;Петров;ООО «Ромашка»;Омск\r\n"
                             u"olga@example.ru;Ёлкина Ольга;Ольга;Ёлкина;;Тверь\r\n"_s;
        QByteArray bytes;
        for (const QChar c : text) {
            const char16_t u = c.unicode();
            bytes += u < 0x80                   ? char(u)
                     : u >= 0x410 && u <= 0x44F ? char(0xC0 + (u - 0x410))
                     : u == u'Ё'                ? '\xA8'
                     : u == u'«' || u == u'»'   ? char(u)
                                                : '?';
        }
        QVERIFY(!bytes.contains('?'));
        const ImportTable table = read_import(file(u"клиенты.csv"_s, bytes));
        QCOMPARE(address_column(table.headers), std::optional<qsizetype>(0));
        const MappedRows mapped = map_table(table);
        QCOMPARE(
            describe(mapped.recipients),
            (QStringList{u"ivan@example.ru|Петров Иван|Иван|Петров|ООО «Ромашка»|e-mail=ivan@example.ru;фио=Петров "
                         u"Иван;имя=Иван;фамилия=Петров;организация=ООО «Ромашка»;город=Омск"_s,
                         u"olga@example.ru|Ёлкина Ольга|Ольга|Ёлкина||e-mail=olga@example.ru;фио=Ёлкина "
                         u"Ольга;имя=Ольга;фамилия=Ёлкина;организация=;город=Тверь"_s}));
        // Both the standard name and the column's own name reach the letter.
        const QString letter = u"{first_name} {Имя} {last_name} {ФАМИЛИЯ} {company}/{Организация} {город}"_s;
        QCOMPARE(render_template(letter, mapped.recipients[0].values()),
                 u"Иван Иван Петров Петров ООО «Ромашка»/ООО «Ромашка» Омск"_s);
        QCOMPARE(render_template(letter, mapped.recipients[1].values()), u"Ольга Ольга Ёлкина Ёлкина / Тверь"_s);
    }

    void files_column_keeps_paths_inside_the_folder()
    {
        // A ";" in the folder's name, and in a value filled into a file name, must survive being stored.
        QTemporaryDir root;
        const QString folder = root.filePath(u"Клиенты; архив"_s);
        QVERIFY(QDir().mkpath(folder + u"/счета"_s));
        write_file(folder + u"/счёт.pdf"_s, "12345");
        write_file(folder + u"/счета/Gamma; Ltd.pdf"_s, "123");
        QVERIFY(QFile::link(folder + u"/счёт.pdf"_s, folder + u"/копия.pdf"_s));
        const QString path = folder + u"/список.csv"_s;
        write_file(path, (u"email,company,Вложения\n"
                          u"a@x.ru,Acme,счёт.pdf\n"
                          u"b@x.ru,Beta,копия.pdf\n"
                          u"c@x.ru,Gamma; Ltd,\" счета/{company}.pdf ; счета/../акт.pdf;\"\n"
                          u"d@x.ru,Delta,\n"
                          u"e@x.ru,,нет/{company}{city}.pdf\n"_s)
                             .toUtf8());
        const Table table = read_table(path);
        const MappedRows mapped = map_rows(table.headers, table.rows, std::nullopt, folder);
        const auto stored = [&folder](const QStringList& names) -> QString {
            QStringList paths;
            for (const QString& name : names)
                paths.append(u"\""_s + folder + u'/' + name + u'"');
            return u"attachments=["_s + paths.join(u", "_s) + u']';
        };
        QCOMPARE(describe(mapped.recipients),
                 (QStringList{
                     u"a@x.ru||||Acme|"_s + stored({u"счёт.pdf"_s}),
                     u"b@x.ru||||Beta|"_s + stored({u"копия.pdf"_s}),
                     u"c@x.ru||||Gamma; Ltd|"_s + stored({u"счета/Gamma; Ltd.pdf"_s, u"акт.pdf"_s}),
                     u"d@x.ru||||Delta|"_s,
                     // Nothing here exists: the import keeps the paths, the check before sending names them.
                     u"e@x.ru|||||"_s + stored({u"нет/.pdf"_s}),
                 }));
        QCOMPARE(recipient_files(mapped.recipients[2]),
                 (QStringList{folder + u"/счета/Gamma; Ltd.pdf"_s, folder + u"/акт.pdf"_s}));
        QVERIFY(recipient_files(mapped.recipients[3]).isEmpty());

        const FilesCheck check = check_files(mapped.recipients, {});
        QCOMPARE(check.letters, 4);
        QCOMPARE(check.own_bytes, 5 + 5 + 3);
        QCOMPARE(check.missing, (QStringList{u"c@x.ru"_s, u"e@x.ru"_s}));

        // Rows stored before the files were kept as JSON join absolute paths with ";".
        const Recipient earlier{u"f@x.ru"_s, {}, {}, {}, {}, {{u"attachments"_s, u"/d/a.pdf;/d/b.pdf"_s}}};
        QCOMPARE(recipient_files(earlier), (QStringList{u"/d/a.pdf"_s, u"/d/b.pdf"_s}));
    }

    void hostile_files_cell_is_refused_data()
    {
        QTest::addColumn<QString>("cell");
        QTest::addColumn<QString>("name");   // the row's name, for a cell built from it
        QTest::addColumn<QString>("reason"); // "outside", "network" or "kind"
        QTest::newRow("absolute path elsewhere") << u"%outside%/секрет.txt"_s << QString() << u"outside"_s;
        QTest::newRow("up and out") << u"../секрет.txt"_s << QString() << u"outside"_s;
        QTest::newRow("down, then further up") << u"папка/../../секрет.txt"_s << QString() << u"outside"_s;
        QTest::newRow("built from a value") << u"{name}"_s << u"../секрет.txt"_s << u"outside"_s;
        QTest::newRow("link to a file outside") << u"ссылка.pdf"_s << QString() << u"outside"_s;
        QTest::newRow("through a linked folder") << u"выход/секрет.txt"_s << QString() << u"outside"_s;
        QTest::newRow("link to nowhere") << u"никуда.pdf"_s << QString() << u"kind"_s;
        QTest::newRow("UNC") << u"\\\\host\\share\\x.pdf"_s << QString() << u"network"_s;
        QTest::newRow("UNC, forward slashes") << u"//host/share/x.pdf"_s << QString() << u"network"_s;
        QTest::newRow("UNC from a value") << u"{name}"_s << u"\\\\host\\share\\x.pdf"_s << u"network"_s;
        QTest::newRow("long path prefix") << u"\\\\?\\C:\\Users\\x.pdf"_s << QString() << u"network"_s;
        QTest::newRow("device") << u"\\\\.\\pipe\\x"_s << QString() << u"network"_s;
        QTest::newRow("folder") << u"папка"_s << QString() << u"kind"_s;
        QTest::newRow("the folder itself") << u"."_s << QString() << u"kind"_s;
        QTest::newRow("FIFO") << u"канал"_s << QString() << u"kind"_s;
    }

    void hostile_files_cell_is_refused()
    {
        QFETCH(QString, cell);
        QFETCH(QString, name);
        QFETCH(QString, reason);
        // The list's folder sits beside a file of the user's that it must not reach.
        QTemporaryDir root;
        const QString outside = root.path();
        const QString folder = root.filePath(u"список"_s);
        QVERIFY(QDir().mkpath(folder + u"/папка"_s));
        write_file(folder + u"/счёт.pdf"_s, "invoice");
        write_file(outside + u"/секрет.txt"_s, "secret");
        QVERIFY(QFile::link(outside + u"/секрет.txt"_s, folder + u"/ссылка.pdf"_s));
        QVERIFY(QFile::link(outside, folder + u"/выход"_s));
        QVERIFY(QFile::link(outside + u"/нет.pdf"_s, folder + u"/никуда.pdf"_s));
        QCOMPARE(::mkfifo(QFile::encodeName(folder + u"/канал"_s).constData(), 0600), 0);
        cell.replace(u"%outside%"_s, outside);

        const QStringList headers = {u"email"_s, u"name"_s, u"файл"_s};
        const Rows rows = {{u"a@x.ru"_s, u"Анна"_s, u"счёт.pdf"_s}, {u"b@x.ru"_s, name, cell}};
        const QString written = name.isEmpty() ? cell : name;
        const QString from = name.isEmpty() ? QString() : u" из «%1»"_s.arg(cell);
        const QString expected =
            u"Строка 3 (b@x.ru), файл «%1»%2: "_s.arg(written, from) +
            (reason == u"outside"_s ? u"он лежит вне папки «%1», из которой берутся личные вложения."_s.arg(folder)
             : reason == u"network"_s ? u"сетевые пути и пути к устройствам не допускаются."_s
                                      : u"это не обычный файл."_s);
        try {
            map_rows(headers, rows, std::nullopt, folder);
            QFAIL("the cell was accepted");
        } catch (const ImportError& error) {
            QCOMPARE(error.text(), expected);
        }
        // The same list without the hostile row imports, so the refusal is the cell's alone.
        QCOMPARE(map_rows(headers, rows.first(1), std::nullopt, folder).recipients.size(), 1u);
    }

    void files_column_names_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<bool>("files");
        for (const QString& header : {u"attachment"_s, u" Attachments "_s, u"ВЛОЖЕНИЕ"_s, u"вложения"_s, u"Файл"_s})
            QTest::newRow(qPrintable(header)) << header << true;
        for (const QString& header : {u"файлы"_s, u"attachment file"_s, u"вложение 1"_s})
            QTest::newRow(qPrintable(header)) << header << false;
    }

    void files_column_names()
    {
        QFETCH(QString, header);
        QFETCH(bool, files);
        const MappedRows mapped = map_rows({u"email"_s, header}, {{u"a@x.ru"_s, u"f.pdf"_s}}, std::nullopt, dir.path());
        const QString field = files ? u"attachments=[\"%1/f.pdf\"]"_s.arg(dir.path()) : header.trimmed() + u"=f.pdf"_s;
        QCOMPARE(describe(mapped.recipients), QStringList{u"a@x.ru|||||"_s + field});
    }
};

QTEST_GUILESS_MAIN(TestImportService)
#include "test_import_service.moc"

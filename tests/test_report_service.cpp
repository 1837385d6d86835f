#include "core/store/db.h"
#include "core/store/campaign_service.h"
#include "core/import/import_service.h"
#include "core/export/report_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <csignal>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

using Rows = QList<QStringList>;
Q_DECLARE_METATYPE(Rows)

namespace {

// Values that a careless writer gets wrong: separators, quotes, line breaks, non-ASCII, text that
// looks like a number or a formula, and an empty time between filled cells.
Rows sample_rows()
{
    return {
        EXPORT_COLUMNS,
        {u"ivan@example.com"_s, u"Иван Петров"_s, u"Отправлено"_s, u"2026-12-01T10:15:00+03:00"_s, QString()},
        {u"o'neil@example.com"_s, u"O\"Neil, Jr."_s, u"Ошибка"_s, QString(), u"550 5.1.1 User unknown\r\nline 2"_s},
        {u"nums@example.com"_s, u"00123"_s, u"Ожидает"_s, QString(), u"=SUM(A1:A2)"_s},
        {u"emoji@example.com"_s, u"Ёлка 🎄"_s, u"custom"_s, QString(), u"a\nb"_s},
    };
}

// A worksheet cell breaks lines with LF alone.
Rows sample_rows_in_cells()
{
    Rows rows = sample_rows();
    rows[2][4] = u"550 5.1.1 User unknown\nline 2"_s;
    return rows;
}

// Runs Debian's python3 on `script` with the file as its argument and parses the JSON it prints.
QJsonDocument python_reads(const QString& script, const QString& path)
{
    QProcess python;
    python.start(QStringLiteral(QUILLPOST_PYTHON3), {u"-c"_s, script, path});
    if (!python.waitForFinished(60'000) || python.exitCode() != 0)
        qWarning("python3 failed: %s", python.readAllStandardError().constData());
    return QJsonDocument::fromJson(python.readAllStandardOutput());
}

Rows json_rows(const QJsonArray& array)
{
    Rows rows;
    for (const QJsonValue& row : array) {
        QStringList cells;
        for (const QJsonValue& cell : row.toArray())
            cells.append(cell.toString()); // null: an empty cell
        rows.append(cells);
    }
    return rows;
}

Rows padded(Rows rows, qsizetype width)
{
    for (QStringList& row : rows)
        while (row.size() < width)
            row.append(QString());
    return rows;
}

QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void write_all(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestReportService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void format_follows_the_path_alone_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("csv");
        QTest::newRow("csv") << u"/tmp/result.csv"_s << true;
        QTest::newRow("capitals") << u"/tmp/RESULT.CSV"_s << true;
        QTest::newRow("mixed case") << u"/tmp/result.CsV"_s << true;
        QTest::newRow("xlsx") << u"/tmp/result.xlsx"_s << false;
        QTest::newRow("no extension") << u"/tmp/result"_s << false;
        QTest::newRow("csv inside the name") << u"/tmp/result.csv.bak"_s << false;
        QTest::newRow("other extension") << u"/tmp/result.txt"_s << false;
    }

    void format_follows_the_path_alone()
    {
        QFETCH(QString, path);
        QFETCH(bool, csv);
        QCOMPARE(export_format(path) == ExportFormat::csv, csv);
    }

    void csv_fields_are_quoted_only_when_needed_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QByteArray>("written");
        QTest::newRow("plain") << u"ivan@example.com"_s << QByteArray("ivan@example.com");
        QTest::newRow("empty") << QString() << QByteArray();
        QTest::newRow("cyrillic") << u"Иван"_s << QByteArray("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD");
        QTest::newRow("comma") << u"a,b"_s << QByteArray("\"a,b\"");
        QTest::newRow("quote") << u"say \"hi\""_s << QByteArray("\"say \"\"hi\"\"\"");
        QTest::newRow("line feed") << u"a\nb"_s << QByteArray("\"a\nb\"");
        QTest::newRow("carriage return") << u"a\rb"_s << QByteArray("\"a\rb\"");
        QTest::newRow("semicolon and apostrophe stay bare") << u"a;b'c"_s << QByteArray("a;b'c");
        QTest::newRow("spaces stay bare") << u" a b "_s << QByteArray(" a b ");
    }

    void csv_fields_are_quoted_only_when_needed()
    {
        QFETCH(QString, field);
        QFETCH(QByteArray, written);
        QCOMPARE(csv_bytes({{field, u"x"_s}}), QByteArray("\xEF\xBB\xBF") + written + ",x\r\n");
    }

    void csv_file_starts_with_the_bom_and_ends_rows_with_cr_lf()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"result.csv"_s);
        export_table(path, sample_rows());
        const QByteArray bytes = read_all(path);
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"
                                 "email,name,status,time,error\r\n"));
        QVERIFY(bytes.contains("\r\nivan@example.com,\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD \xD0\x9F"));
        QVERIFY(bytes.endsWith("custom,,\"a\nb\"\r\n"));
        QCOMPARE(bytes.count("\r\n"), 6); // five rows, one of them with a CR LF inside a quoted field
    }

    void csv_reads_back_with_pythons_csv_module()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"result.csv"_s);
        export_table(path, sample_rows());
        const QJsonDocument read = python_reads(u"import csv, json, sys\n"
                                                u"with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
                                                u"    print(json.dumps(list(csv.reader(f))))\n"_s,
                                                path);
        QVERIFY(read.isArray());
        QCOMPARE(json_rows(read.array()), sample_rows());
    }

    void xlsx_reads_back_with_openpyxl_as_text_cells_on_one_sheet()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"result"_s); // no extension: still a workbook
        export_table(path, sample_rows());
        QVERIFY(read_all(path).startsWith("PK\x03\x04"));
        const QJsonDocument read = python_reads(
            u"import json, sys, openpyxl\n"
            u"book = openpyxl.load_workbook(open(sys.argv[1], 'rb'))\n"
            u"sheet = book.active\n"
            u"rows = [[c.value for c in row] for row in sheet.iter_rows()]\n"
            u"types = sorted({c.data_type for row in sheet.iter_rows() for c in row if c.value is not None})\n"
            u"print(json.dumps({'sheets': book.sheetnames, 'rows': rows, 'types': types}))\n"_s,
            path);
        const QJsonObject book = read.object();
        QCOMPARE(book[u"sheets"_s].toArray(), QJsonArray{u"Результат"_s});
        QCOMPARE(book[u"types"_s].toArray(), QJsonArray{u"s"_s});
        QCOMPARE(json_rows(book[u"rows"_s].toArray()), sample_rows_in_cells());
        // The empty time is no cell at all, not an empty text.
        QVERIFY(book[u"rows"_s].toArray()[2].toArray()[3].isNull());
    }

    void xlsx_reads_back_with_our_own_reader()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"result.XLSX"_s);
        export_table(path, sample_rows());
        const Table table = read_table(path);
        QCOMPARE(table.headers, EXPORT_COLUMNS);
        QCOMPARE(padded(table.rows, 5), sample_rows_in_cells().mid(1));
    }

    void an_overlong_value_is_cut_to_what_a_cell_holds()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"long.xlsx"_s);
        const QString error = QString(40'000, u'ж');
        export_table(path, {EXPORT_COLUMNS, {u"a@example.com"_s, {}, {}, {}, error}});
        QCOMPARE(read_table(path).rows.value(0).value(4), error.left(32767));
    }

    void a_failed_write_leaves_the_old_file_and_no_leftovers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("expected");
        for (const QString& name : {u"result.csv"_s, u"result.xlsx"_s}) {
            QTest::addRow("read-only %s", qPrintable(name))
                << name << u"read-only"_s << u"файл доступен только для чтения"_s;
            QTest::addRow("folder in the way %s", qPrintable(name))
                << name << u"folder"_s << u"по этому пути находится папка"_s;
            QTest::addRow("missing folder %s", qPrintable(name))
                << u"missing/"_s + name << u"none"_s << u"не удалось создать файл в папке"_s;
            QTest::addRow("full disk %s", qPrintable(name)) << name << u"full"_s << u"не удалось"_s;
        }
    }

    void a_failed_write_leaves_the_old_file_and_no_leftovers()
    {
        QFETCH(QString, name);
        QFETCH(QString, problem);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(name);
        const QByteArray old = "the previous good export\n";
        if (problem == u"folder")
            QVERIFY(QDir(dir.path()).mkdir(name));
        else if (problem != u"none")
            write_all(path, old);
        if (problem == u"read-only")
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        const QStringList before = entries(dir.path());

        Rows rows{EXPORT_COLUMNS};
        // Digits of a simple generator, so that the zipped workbook too outgrows the limit below.
        quint64 state = 88172645463325252ULL;
        for (int i = 0; i < 20'000; ++i) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            rows.append({u"person%1@example.com"_s.arg(i), u"Имя %1"_s.arg(state, 0, 36), u"Ожидает"_s, {}, {}});
        }
        rlimit saved{};
        if (problem == u"full") {
            // A file size limit makes every write past 16 KiB fail as a full disk would.
            std::signal(SIGXFSZ, SIG_IGN);
            getrlimit(RLIMIT_FSIZE, &saved);
            rlimit small = saved;
            small.rlim_cur = 16 * 1024;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        QString failure;
        try {
            export_table(path, rows);
        } catch (const ExportError& error) {
            failure = error.text();
        }
        if (problem == u"full")
            setrlimit(RLIMIT_FSIZE, &saved);

        QVERIFY2(failure.startsWith(expected),
                 qPrintable(failure + u" size "_s + QString::number(QFileInfo(path).size())));
        QCOMPARE(entries(dir.path()), before);
        if (problem == u"read-only" || problem == u"full")
            QCOMPARE(read_all(path), old);
    }

    void an_existing_file_is_replaced_whole()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"result.csv"_s);
        write_all(path, QByteArray(100'000, 'x'));
        export_table(path, {EXPORT_COLUMNS});
        QCOMPARE(read_all(path), QByteArray("\xEF\xBB\xBF"
                                            "email,name,status,time,error\r\n"));
        QCOMPARE(entries(dir.path()), QStringList{u"result.csv"_s});
    }

    void history_has_one_line_per_campaign_newest_first()
    {
        QTemporaryDir dir;
        Database db(dir.filePath(u"q.sqlite3"_s));
        QCOMPARE(history_text(db), u"История пуста"_s);

        CampaignService campaigns(db);
        CampaignDraft empty;
        empty.subject = u"Пустая"_s;
        empty.sender_email = u"me@example.com"_s;
        const qint64 first = campaigns.create(empty);
        CampaignDraft draft = empty;
        draft.subject = u"Привет, {name}!"_s;
        for (const QString& address : {u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s, u"d@x.test"_s}) {
            Recipient r;
            r.email = address;
            draft.recipients.push_back(r);
        }
        const qint64 second = campaigns.create(draft);
        const std::vector<Row> rows = campaigns.recipients(second);
        campaigns.mark(rows[0].integer(u"id"), u"sent"_s);
        campaigns.mark(rows[1].integer(u"id"), u"sent"_s);
        campaigns.mark(rows[2].integer(u"id"), u"error"_s, u"550"_s);
        campaigns.campaign_status(second, u"completed"_s);
        db.execute(u"UPDATE campaigns SET created_at=? WHERE id=?"_s, {u"2026-12-01 08:00:00"_s, first});
        db.execute(u"UPDATE campaigns SET created_at=? WHERE id=?"_s, {u"2026-12-02 09:30:00"_s, second});

        QCOMPARE(history_text(db), u"2026-12-02 09:30:00 — Привет, {name}! — completed: 2/4 отправлено, ошибок 1\n"
                                   u"2026-12-01 08:00:00 — Пустая — draft: 0/0 отправлено, ошибок 0"_s);
    }
};

QTEST_GUILESS_MAIN(TestReportService)
#include "test_report_service.moc"

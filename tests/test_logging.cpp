#include "core/platform/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

Q_LOGGING_CATEGORY(lc_library, "qt.library.test")

namespace {

QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestLogging : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void record_form()
    {
        const QDateTime when(QDate(2026, 1, 2), QTime(3, 4, 5, 67));
        const QByteArray line = format_record(when, u"WARNING", u"qt.qpa.xcb", u"Ошибка — тест"_s);
#ifdef Q_OS_WIN
        QCOMPARE(line, u"2026-01-02 03:04:05,067 WARNING qt.qpa.xcb: Ошибка — тест\r\n"_s.toUtf8());
#else
        QCOMPARE(line, u"2026-01-02 03:04:05,067 WARNING qt.qpa.xcb: Ошибка — тест\n"_s.toUtf8());
#endif
    }

    void level_names()
    {
        QCOMPARE(level_name(QtDebugMsg), QStringView());
        QCOMPARE(level_name(QtInfoMsg), u"INFO");
        QCOMPARE(level_name(QtWarningMsg), u"WARNING");
        QCOMPARE(level_name(QtCriticalMsg), u"ERROR");
        QCOMPARE(level_name(QtFatalMsg), u"CRITICAL");
    }

    void rotation_at_the_byte_boundary()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"quillpost.log"_s);
        RotatingLog log(path, 100, 3);
        QVERIFY(QFileInfo::exists(path)); // opened at once, empty

        // A first record larger than the limit still goes into the empty file.
        log.write(QByteArray(150, 'a'));
        QCOMPARE(QFileInfo(path).size(), 150);
        QVERIFY(!QFileInfo::exists(path + u".1"_s));

        log.write(QByteArray(10, 'b')); // non-empty and over the limit: rotate first
        QCOMPARE(read(path + u".1"_s), QByteArray(150, 'a'));
        QCOMPARE(read(path), QByteArray(10, 'b'));

        log.write(QByteArray(89, 'c')); // 10 + 89 = 99 < 100: stays
        QCOMPARE(QFileInfo(path).size(), 99);
        QVERIFY(!QFileInfo::exists(path + u".2"_s));

        log.write(QByteArray(1, 'd')); // 99 + 1 reaches the limit exactly: rotate
        QCOMPARE(read(path), QByteArray(1, 'd'));
        QCOMPARE(read(path + u".1"_s), QByteArray(10, 'b') + QByteArray(89, 'c'));
        QCOMPARE(read(path + u".2"_s), QByteArray(150, 'a'));

        for (char c : {'e', 'f', 'g'})
            log.write(QByteArray(100, c));
        // Three backups at most; the oldest ones are gone.
        QCOMPARE(read(path), QByteArray(100, 'g'));
        QCOMPARE(read(path + u".1"_s), QByteArray(100, 'f'));
        QCOMPARE(read(path + u".2"_s), QByteArray(100, 'e'));
        QCOMPARE(read(path + u".3"_s), QByteArray(1, 'd'));
        QVERIFY(!QFileInfo::exists(path + u".4"_s));
    }

    void qt_messages_reach_the_file()
    {
        QTemporaryDir dir;
        configure_logging(dir.path());
        const QString path = dir.filePath(u"quillpost.log"_s);
        QVERIFY(QFileInfo::exists(path));

        qDebug("dropped below INFO");
        qInfo("plain info");
        qCWarning(lc_library, "library warning %d", 7);
        qCritical("Критично");
        qInstallMessageHandler(nullptr);

        const QStringList lines = QString::fromUtf8(read(path)).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        const QRegularExpression form(u"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} "_s);
        for (const QString& line : lines)
            QVERIFY2(form.match(line).hasMatch(), qPrintable(line));
        QVERIFY(lines[0].endsWith(u" INFO default: plain info"_s));
        QVERIFY(lines[1].endsWith(u" WARNING qt.library.test: library warning 7"_s));
        QVERIFY(lines[2].endsWith(u" ERROR default: Критично"_s));
    }

    void unwritable_folder_fails()
    {
        QTemporaryDir dir;
        QVERIFY_THROWS_EXCEPTION(std::exception, configure_logging(dir.filePath(u"missing/folder"_s)));
    }
};

QTEST_GUILESS_MAIN(TestLogging)
#include "test_logging.moc"

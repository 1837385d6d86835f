#include "core/platform/paths.h"
#include "support/temp_data.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sqlite3.h>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

class TestPaths : public QObject
{
    Q_OBJECT

private:
    static void write(const QString& path, const QByteArray& bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    static QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // A database of the earlier release holding `value`. A crashed one never merged its write-ahead log:
    // the value's transaction is committed there and nowhere else.
    static void make_legacy(const QString& path, const QByteArray& value, bool crashed)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
        if (crashed) {
            QCOMPARE(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
        }
        const QByteArray script =
            "PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('" + value + "');";
        QCOMPARE(sqlite3_exec(db, script.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        QCOMPARE(sqlite3_close(db), SQLITE_OK);
    }
    static QByteArray stored_value(const QString& path)
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* statement = nullptr;
        QByteArray value = "(nothing)";
        if (sqlite3_prepare_v2(db, "SELECT v FROM t", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return value;
    }

private Q_SLOTS:
    void base_without_localappdata()
    {
        const QByteArray saved = qgetenv("LOCALAPPDATA");
        qunsetenv("LOCALAPPDATA");
        QCOMPARE(base_dir(), QDir::homePath() + u"/AppData/Local"_s);
        if (!saved.isNull())
            qputenv("LOCALAPPDATA", saved);
    }

    void creates_data_folder()
    {
        test::TempDataDir temp;
        const QString folder = data_dir();
        QCOMPARE(folder, temp.file(u"Quillpost"_s));
        QVERIFY(QFileInfo(folder).isDir());
        QCOMPARE(data_dir(), folder); // an existing folder is no error
        QVERIFY(!QFileInfo::exists(temp.file(u"Quillpost/quillpost.sqlite3"_s)));
    }

    void copies_legacy_database_once_with_times_and_bits()
    {
        test::TempDataDir temp;
        const QString legacy = temp.file(u"Ravenwire/ravenwire.sqlite3"_s);
        const QString current = temp.file(u"Quillpost/quillpost.sqlite3"_s);
        make_legacy(legacy, "legacy", false);
        const QByteArray legacy_bytes = read(legacy);
        QFile legacy_file(legacy);
        QVERIFY(legacy_file.open(QIODevice::ReadWrite));
        const QDateTime modified = QDateTime::fromString(u"2024-03-01T10:20:30"_s, Qt::ISODate);
        const QDateTime accessed = QDateTime::fromString(u"2024-03-02T11:22:33"_s, Qt::ISODate);
        QVERIFY(legacy_file.setFileTime(modified, QFileDevice::FileModificationTime));
        QVERIFY(legacy_file.setFileTime(accessed, QFileDevice::FileAccessTime));
        legacy_file.close();
        const auto bits = QFileDevice::ReadOwner | QFileDevice::ReadGroup;
        QVERIFY(QFile::setPermissions(legacy, bits));

        data_dir();
        // Times first: reading the copy would move its access time.
        const QFileInfo copy(current);
        QCOMPARE(copy.lastModified(), modified);
        QCOMPARE(copy.lastRead(), accessed);
        QCOMPARE(copy.permissions() & ~QFileDevice::Permissions(0x0F00), bits);
        QVERIFY(!(copy.permissions() & QFileDevice::WriteOwner));
        QCOMPARE(stored_value(current), QByteArray("legacy"));
        QCOMPARE(read(legacy), legacy_bytes);
        // The engine's reader leaves no log files of its own beside the earlier release's database.
        QCOMPARE(QDir(temp.file(u"Ravenwire"_s)).entryList(QDir::Files), QStringList(u"ravenwire.sqlite3"_s));
        QVERIFY(!QFileInfo::exists(current + u".part"_s));

        // Both present: the new file wins and stays as it is.
        QVERIFY(QFile::setPermissions(current, bits | QFileDevice::WriteOwner));
        write(current, "new bytes");
        data_dir();
        QCOMPARE(read(current), QByteArray("new bytes"));

        // The new file deleted while the legacy one remains: copied again.
        QVERIFY(QFile::remove(current));
        data_dir();
        QCOMPARE(stored_value(current), QByteArray("legacy"));
    }

    void transactions_left_in_the_write_ahead_log_are_copied()
    {
        test::TempDataDir temp;
        const QString legacy = temp.file(u"Ravenwire/ravenwire.sqlite3"_s);
        const QString current = temp.file(u"Quillpost/quillpost.sqlite3"_s);
        make_legacy(legacy, "last change", true);
        const QByteArray legacy_bytes = read(legacy);
        const QByteArray log_bytes = read(legacy + u"-wal"_s);
        QVERIFY(log_bytes.contains("last change"));
        QVERIFY(!legacy_bytes.contains("last change")); // the file alone has lost it

        data_dir();
        // Merged into the copy, not carried beside it.
        QVERIFY(!QFileInfo::exists(current + u"-wal"_s));
        QCOMPARE(stored_value(current), QByteArray("last change"));
        QCOMPARE(read(legacy), legacy_bytes);
        QCOMPARE(read(legacy + u"-wal"_s), log_bytes);
    }

    void legacy_file_that_is_no_database_fails_without_a_copy()
    {
        test::TempDataDir temp;
        write(temp.file(u"Ravenwire/ravenwire.sqlite3"_s), QByteArray(8192, 'x'));
        try {
            data_dir();
            QFAIL("a damaged legacy database was copied");
        } catch (const FileSystemError& error) {
            QVERIFY2(error.text().contains(u"ravenwire.sqlite3"_s), qPrintable(error.text()));
        }
        QCOMPARE(QDir(temp.file(u"Quillpost"_s)).entryList(QDir::Files), QStringList());
    }

    void unusable_base_folder_fails_with_its_name()
    {
        test::TempDataDir temp;
        // A file where the data folder should be: creating the folder must fail.
        write(temp.file(u"Quillpost"_s), "not a folder");
        try {
            data_dir();
            QFAIL("data_dir accepted a file as its folder");
        } catch (const FileSystemError& error) {
            QVERIFY2(error.text().contains(u"Quillpost"_s), qPrintable(error.text()));
        }
    }

    void resource_path_is_beside_the_executable()
    {
        QCOMPARE(resource_path(u"quillpost.ico"_s),
                 QCoreApplication::applicationDirPath() + u"/resources/quillpost.ico"_s);
    }
};

QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"

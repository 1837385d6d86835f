#include "core/platform/paths.h"
#include "support/temp_data.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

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
        write(legacy, "legacy bytes");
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
        QCOMPARE(read(current), QByteArray("legacy bytes"));
        QCOMPARE(copy.permissions() & ~QFileDevice::Permissions(0x0F00), bits);
        QVERIFY(!(copy.permissions() & QFileDevice::WriteOwner));
        QCOMPARE(read(legacy), QByteArray("legacy bytes"));
        QVERIFY(!QFileInfo::exists(current + u".part"_s));

        // Both present: the new file wins and stays as it is.
        QVERIFY(QFile::setPermissions(current, bits | QFileDevice::WriteOwner));
        write(current, "new bytes");
        data_dir();
        QCOMPARE(read(current), QByteArray("new bytes"));

        // The new file deleted while the legacy one remains: copied again.
        QVERIFY(QFile::remove(current));
        data_dir();
        QCOMPARE(read(current), QByteArray("legacy bytes"));
    }

    void companion_files_are_not_copied()
    {
        test::TempDataDir temp;
        write(temp.file(u"Ravenwire/ravenwire.sqlite3"_s), "db");
        write(temp.file(u"Ravenwire/ravenwire.sqlite3-wal"_s), "wal");
        data_dir();
        QVERIFY(QFileInfo::exists(temp.file(u"Quillpost/quillpost.sqlite3"_s)));
        QVERIFY(!QFileInfo::exists(temp.file(u"Quillpost/quillpost.sqlite3-wal"_s)));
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

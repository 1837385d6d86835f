#include "core/platform/paths.h"

#include "core/config.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

FileSystemError::FileSystemError(const QString& text) : Error(text)
{
}

QString base_dir()
{
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (!local.isEmpty())
        return local;
    return QDir::homePath() + u"/AppData/Local"_s;
}

namespace {

struct SqliteClose
{
    void operator()(sqlite3* db) const
    {
        sqlite3_close_v2(db);
    }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteClose>;

QString engine_text(sqlite3* db, int rc)
{
    return QString::fromUtf8(db && sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

int open_database(const QString& path, int flags, SqliteHandle& db)
{
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(QDir::toNativeSeparators(path).toUtf8().constData(), &raw, flags, nullptr);
    db.reset(raw);
    return rc;
}

// Through the engine, as a reader sees the database: the transactions that a crashed earlier release
// committed to its write-ahead log but never merged into the file are part of the copy. Answers the
// engine's reason for a failure, or nothing.
QString backup_database(const QString& from, const QString& to)
{
    SqliteHandle source;
    SqliteHandle target;
    int rc = open_database(from, SQLITE_OPEN_READONLY, source);
    if (rc != SQLITE_OK)
        return engine_text(source.get(), rc);
    // Read-only, and no merge of the log at close: the earlier release's files stay as they are.
    sqlite3_db_config(source.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    rc = open_database(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, target);
    // The copy counts only once renamed, so a journal of its own would guard nothing.
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(target.get(), "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return engine_text(target.get(), rc);
    sqlite3_backup* backup = sqlite3_backup_init(target.get(), "main", source.get(), "main");
    if (!backup)
        return engine_text(target.get(), sqlite3_errcode(target.get()));
    // A busy source ends the step without an error that the finish would report.
    const int stepped = sqlite3_backup_step(backup, -1);
    rc = sqlite3_backup_finish(backup);
    if (rc != SQLITE_OK)
        return engine_text(target.get(), rc);
    return stepped == SQLITE_DONE ? QString() : engine_text(nullptr, stepped);
}

// A reader makes the log and its index beside the database when they are missing; what it made goes again.
QString backup_leaving_source_alone(const QString& from, const QString& to)
{
    QStringList made;
    for (const QString& companion : QStringList{from + u"-wal"_s, from + u"-shm"_s}) {
        if (!QFileInfo::exists(companion))
            made.append(companion);
    }
    const QString failure = backup_database(from, to);
    for (const QString& companion : made)
        QFile::remove(companion);
    return failure;
}

} // namespace

void copy_database(const QString& from, const QString& to)
{
    const auto fail = [&](const QString& reason) {
        return FileSystemError(u"Не удалось скопировать %1 в %2: %3"_s.arg(from, to, reason));
    };
    const QFileInfo info(from);
    // Taken before copying: reading the source may move its access time.
    const QDateTime modified = info.lastModified();
    const QDateTime accessed = info.lastRead();
    // The "User" flags describe the caller's access, not the file's bits; Qt would set them as
    // owner bits (root can write anything), so keep only the owner, group and other bits.
    const QFileDevice::Permissions bits =
        info.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
    const QString partial = to + u".part"_s;
    QFile::remove(partial);
    if (const QString reason = backup_leaving_source_alone(from, partial); !reason.isEmpty()) {
        QFile::remove(partial);
        throw fail(reason);
    }
    QFile copy(partial);
    // A read-only source gives a read-only copy, so open it for the time stamps first and put the
    // bits back afterwards.
    const bool timed = copy.setPermissions(bits | QFileDevice::WriteOwner | QFileDevice::ReadOwner) &&
                       copy.open(QIODevice::ReadWrite) &&
                       copy.setFileTime(modified, QFileDevice::FileModificationTime) &&
                       copy.setFileTime(accessed, QFileDevice::FileAccessTime);
    copy.close();
    if (!timed || !copy.setPermissions(bits) || !copy.rename(to)) {
        const QString reason = copy.errorString();
        QFile::remove(partial);
        throw fail(reason);
    }
}

QString data_dir()
{
    const QString base = base_dir();
    const QString folder = QDir(base).filePath(APP_NAME.toString());
    if (!QDir().mkpath(folder))
        throw FileSystemError(u"Не удалось создать папку %1"_s.arg(QDir::toNativeSeparators(folder)));

    const QString legacy = QDir(base).filePath(u"Ravenwire/ravenwire.sqlite3"_s);
    const QString current = QDir(folder).filePath(u"quillpost.sqlite3"_s);
    if (QFileInfo::exists(legacy) && !QFileInfo::exists(current))
        copy_database(legacy, current);
    return folder;
}

QString resource_path(const QString& name)
{
    // Windows and the build tree keep "resources" beside the executable. An installed Linux
    // tree keeps programs in bin/ and their data in share/<program>/, so look there when
    // nothing lies beside the executable.
    const QDir program(QCoreApplication::applicationDirPath());
    QString folder = program.filePath(u"resources"_s);
    const QString shared = program.filePath(u"../share/quillpost/resources"_s);
    if (!QFileInfo(folder).isDir() && QFileInfo(shared).isDir())
        folder = QDir::cleanPath(shared);
    return QDir(folder).filePath(name);
}

} // namespace quillpost

#include "core/platform/paths.h"

#include "core/config.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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

void copy_with_times(const QString& from, const QString& to)
{
    QFile source(from);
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
    if (!source.copy(partial))
        throw FileSystemError(u"Не удалось скопировать %1 в %2: %3"_s.arg(from, to, source.errorString()));
    QFile copy(partial);
    // QFile::copy carries the permission bits but not the times. A read-only source gives a
    // read-only copy, so open it for the time stamps first and put the bits back afterwards.
    const bool timed = copy.setPermissions(bits | QFileDevice::WriteOwner | QFileDevice::ReadOwner) &&
                       copy.open(QIODevice::ReadWrite) &&
                       copy.setFileTime(modified, QFileDevice::FileModificationTime) &&
                       copy.setFileTime(accessed, QFileDevice::FileAccessTime);
    copy.close();
    if (!timed || !copy.setPermissions(bits) || !copy.rename(to)) {
        const QString reason = copy.errorString();
        QFile::remove(partial);
        throw FileSystemError(u"Не удалось скопировать %1 в %2: %3"_s.arg(from, to, reason));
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
        copy_with_times(legacy, current);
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

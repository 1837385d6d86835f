#include "core/platform/logging.h"

#include "core/platform/paths.h"
#include "core/platform/text_file.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

constexpr qint64 LOG_MAX_BYTES = 1'000'000;
constexpr int LOG_BACKUPS = 3;

std::unique_ptr<RotatingLog> installed_log;

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const QStringView level = level_name(type);
    if (level.isEmpty() || !installed_log)
        return;
    const QString logger = context.category && *context.category ? QString::fromUtf8(context.category) : u"default"_s;
    installed_log->write(format_record(QDateTime::currentDateTime(), level, logger, message));
}

} // namespace

RotatingLog::RotatingLog(const QString& path, qint64 max_bytes, int backups)
    : path(path), max_bytes(max_bytes), backups(backups), file(path)
{
    file.open(QIODevice::WriteOnly | QIODevice::Append);
}

bool RotatingLog::is_open() const
{
    return file.isOpen();
}

QString RotatingLog::error_string() const
{
    return file.errorString();
}

void RotatingLog::write(const QByteArray& record)
{
    const std::lock_guard lock(guard);
    if (!file.isOpen())
        return;
    const qint64 size = file.size();
    if (size > 0 && size + record.size() >= max_bytes)
        rotate();
    file.write(record);
    file.flush();
}

void RotatingLog::rotate()
{
    // Windows cannot rename an open file, so close before shifting the backups.
    file.close();
    for (int n = backups - 1; n >= 1; --n) {
        const QString older = path + u'.' + QString::number(n + 1);
        const QString newer = path + u'.' + QString::number(n);
        if (QFileInfo::exists(newer)) {
            QFile::remove(older);
            QFile::rename(newer, older);
        }
    }
    if (backups > 0) {
        const QString first = path + u".1"_s;
        QFile::remove(first);
        QFile::rename(path, first);
    } else {
        QFile::remove(path);
    }
    file.open(QIODevice::WriteOnly | QIODevice::Append);
}

QByteArray format_record(const QDateTime& when, QStringView level, QStringView logger, const QString& message)
{
    const QStringView line_end(native_line_end());
    const QString line =
        when.toString(u"yyyy-MM-dd HH:mm:ss,zzz"_s) + u' ' + level + u' ' + logger + u": "_s + message + line_end;
    return line.toUtf8();
}

QStringView level_name(QtMsgType type)
{
    switch (type) {
    case QtInfoMsg:
        return u"INFO";
    case QtWarningMsg:
        return u"WARNING";
    case QtCriticalMsg:
        return u"ERROR";
    case QtFatalMsg:
        return u"CRITICAL";
    case QtDebugMsg:
        break;
    }
    return {};
}

void configure_logging(const QString& folder)
{
    const QString path = QDir(folder).filePath(u"quillpost.log"_s);
    auto log = std::make_unique<RotatingLog>(path, LOG_MAX_BYTES, LOG_BACKUPS);
    if (!log->is_open())
        throw FileSystemError(
            u"Не удалось открыть журнал %1: %2"_s.arg(QDir::toNativeSeparators(path), log->error_string()));
    // Swap the handler away from the old file before that file is closed.
    qInstallMessageHandler(nullptr);
    installed_log = std::move(log);
    qInstallMessageHandler(message_handler);
}

} // namespace quillpost

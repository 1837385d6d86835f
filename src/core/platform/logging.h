#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <mutex>

namespace quillpost {

/// A log file that rotates to ".1" … ".N" before a record would take it to the size limit.
class RotatingLog final
{
public:
    RotatingLog(const QString& path, qint64 max_bytes, int backups);
    Q_DISABLE_COPY_MOVE(RotatingLog)

    bool is_open() const;
    QString error_string() const;
    void write(const QByteArray& record);

private:
    void rotate();

    QString path;
    qint64 max_bytes = 0;
    int backups = 0;
    QFile file;
    std::mutex guard; // records arrive from every thread that Qt or a library logs on
};

/// One log line: "YYYY-MM-DD HH:MM:SS,mmm LEVEL logger: message" and the platform's line end.
QByteArray format_record(const QDateTime& when, QStringView level, QStringView logger, const QString& message);

/// The level name of a Qt message type, or an empty text for the types that are not logged.
QStringView level_name(QtMsgType type);

/// Opens "quillpost.log" in `folder` and routes Qt's INFO-and-above messages there.
void configure_logging(const QString& folder);

} // namespace quillpost

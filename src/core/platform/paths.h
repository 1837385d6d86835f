#pragma once

#include "core/text/error.h"

#include <QString>

#include <stdexcept>

namespace quillpost {

/// A file-system failure during start-up; the text names the file and the system's reason.
class FileSystemError final : public Error
{
public:
    explicit FileSystemError(const QString& text);
};

/// The data folder (created when missing), after copying the earlier release's database in once.
QString data_dir();

/// The path of `name` in the "resources" folder beside the executable, or in share/quillpost of an
/// installed Linux tree when there is none beside it; existence of the file is not checked.
QString resource_path(const QString& name);

/// The base folder under which the data folder lives: LOCALAPPDATA, else home + "AppData/Local".
QString base_dir();

/// Copies the database `from` to `to` through the engine, the transactions still in its write-ahead log
/// included, with the file's modification and access times and permission bits; `from` stays as it was.
/// The copy appears under its final name only when complete, so an interrupted copy leaves nothing behind.
void copy_database(const QString& from, const QString& to);

} // namespace quillpost

#pragma once

#include "core/text/recipient.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace quillpost {

/// The key of a recipient's `extra` that holds the recipient's own files: absolute paths joined by ";".
extern const QString FILES_FIELD;

/// Whether a list's column names files for its row: "attachment(s)", "вложение", "вложения", "файл".
bool is_files_header(QStringView header);

/// The files of one cell as stored: placeholders filled from `values`, each ";"-separated part made
/// absolute against `folder`, the parts joined by ";" again.
QString resolve_files(QStringView cell, const QString& folder, const TextMap& values);

/// The recipient's own files, in the order written; none when the field is absent.
QStringList recipient_files(const Recipient& recipient);

/// What the recipients' own files mean for sending, found before a campaign starts.
struct FilesCheck
{
    QStringList missing;     ///< addresses whose own file is absent or unreadable, in list order
    bool any = false;        ///< whether any recipient has a file of its own
    qint64 largest = 0;      ///< bytes of files in the heaviest letter, common ones included
    QString largest_address; ///< the recipient of that letter
};

/// Checks every recipient's own files; `common` are the campaign's files that every letter carries.
FilesCheck check_files(const std::vector<Recipient>& recipients, const QStringList& common);

} // namespace quillpost

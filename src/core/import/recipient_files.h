#pragma once

#include "core/text/recipient.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

namespace quillpost {

/// The key of a recipient's `extra` that holds the recipient's own files: a JSON array of absolute paths.
extern const QString FILES_FIELD;

/// Whether a list's column names files for its row: "attachment(s)", "вложение", "вложения", "файл".
bool is_files_header(QStringView header);
/// Whether any of a list's columns names files.
bool has_files_column(const QStringList& headers);

/// Turns the files cells of a list into the stored form. Only the folder that the user chose for the list
/// may give files: a path that leads out of it (after following links), a network or device path, a folder
/// or any other kind of file than a regular one fails the import with an ImportError naming the row. A file
/// that is not there yet passes: the check before sending names it.
class FilesResolver final
{
public:
    explicit FilesResolver(const QString& folder);

    /// The stored form of one row's files: `cells` is its files cells joined by ";", placeholders filled
    /// from `values`; empty when they name none. `row` is the row as the user counts it, the header being 1.
    QString resolve(QStringView cells, const TextMap& values, qsizetype row, const QString& address);

private:
    const QString& _base();
    QString _refusal(const QString& path);

    QString folder;
    QString base;                     // the folder with its links followed; empty until first needed
    QHash<QString, QString> refusals; // by absolute path: why it is refused, empty when it is not
};

/// The recipient's own files, in the order written; none when the field is absent. A field that is no
/// JSON array is read in the earlier stored form, paths joined by ";".
QStringList recipient_files(const Recipient& recipient);

/// What the recipients' own files mean for sending, found before a campaign starts.
struct FilesCheck
{
    QStringList missing;       ///< addresses whose own file is absent or unreadable, in list order
    qsizetype letters = 0;     ///< how many letters carry files of their own
    qint64 own_bytes = 0;      ///< bytes of the own files of all letters together
    qint64 largest = 0;        ///< bytes of files in the heaviest letter, common ones included
    QString largest_address;   ///< the recipient of that letter
    std::vector<qint64> bytes; ///< bytes of files in each letter, common ones included, in list order
};

/// Checks every recipient's own files; `common` are the campaign's files that every letter carries.
FilesCheck check_files(const std::vector<Recipient>& recipients, const QStringList& common);

} // namespace quillpost

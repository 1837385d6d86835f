#pragma once

#include "core/store/db.h"
#include "core/text/error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace quillpost {

/// The header row of a result export.
extern const QStringList EXPORT_COLUMNS;
/// The one worksheet of an XLSX export.
extern const QString EXPORT_SHEET;

/// A result file that could not be written; the text says why, in Russian.
class ExportError final : public Error
{
public:
    explicit ExportError(const QString& text);
};

enum class ExportFormat { csv, xlsx };

/// CSV for a path ending in ".csv" in any letter case, XLSX for every other path.
ExportFormat export_format(const QString& path);

/// UTF-8 with a byte-order mark, commas, CR LF after each row, quotes only around a field that needs them.
QByteArray csv_bytes(const QList<QStringList>& rows);

/// Writes `rows` (the header first) to `path` in the format its name asks for. The file is written beside
/// the target under another name and moved over it only when complete, so a failure leaves any old file
/// as it was; throws ExportError.
void export_table(const QString& path, const QList<QStringList>& rows);
void write_csv(const QString& path, const QList<QStringList>& rows);
/// One sheet EXPORT_SHEET of text cells; an empty value leaves its cell empty.
void write_xlsx(const QString& path, const QList<QStringList>& rows);

/// One line per campaign, newest first: created, subject, status, sent/total and errors; "История пуста"
/// when there is no campaign.
QString history_text(Database& db);

} // namespace quillpost

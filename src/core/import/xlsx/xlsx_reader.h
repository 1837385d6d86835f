#pragma once

#include "core/import/import_table.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace quillpost {

/// How much XML a workbook may unpack to, in bytes, before it is taken for a zip bomb.
inline constexpr qint64 XLSX_XML_LIMIT = 200LL * 1024 * 1024;
/// How many empty cells a worksheet may need before its values in total: one cell in column XFD
/// costs a few bytes of XML but 16383 empty cells in memory.
inline constexpr qsizetype XLSX_GAP_LIMIT = 4'000'000;

/// The rows of the active worksheet of an XLSX file held in `data`, each from column A to its last value, as
/// the rows of a table not yet finished; rows without any value are left out. `file_name` names the file in
/// the ImportError thrown on failure.
ImportTable read_xlsx_table(QByteArrayView data, const QString& file_name, qint64 xml_limit = XLSX_XML_LIMIT);

/// read_xlsx_table with every cell as a string of its own.
QList<QStringList> read_xlsx(const QByteArray& data, const QString& file_name, qint64 xml_limit = XLSX_XML_LIMIT);

/// Writes number_text's form of `value` into `buffer` (64 bytes at least); gives its length.
qsizetype number_chars(double value, char* buffer);

/// The shortest text that reads back as the same number, without exponent between 1e-4 and 1e16: "42", "3.5".
QString number_text(double value);

} // namespace quillpost

#pragma once

#include "core/import/import_error.h"
#include "core/import/import_table.h"
#include "core/text/email_parser.h"
#include "core/text/error.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

namespace quillpost {

/// The recognised column names; a header is one of them only when it equals it after trimming and lower-casing.
extern const QStringList KNOWN;

/// A table read from a file: the header row (trimmed, lower case) and the data rows as they are.
struct Table
{
    QStringList headers;
    QList<QStringList> rows;
};

/// Reads a TXT, CSV or XLSX file (chosen by the extension in any letter case) into the compact form that the
/// import works on; throws ImportError.
ImportTable read_import(const QString& path);

/// read_import with every cell as a string of its own.
Table read_table(const QString& path);

/// The address column that needs no question to the user: the first headed "email", else the first headed by
/// another name of it ("e-mail", "эл. почта", "электронная почта", "почта"); none when no header names it.
std::optional<qsizetype> address_column(const QStringList& headers);

/// The recipients of a table in file order and its rejected addresses, every occurrence.
struct MappedRows
{
    std::vector<Recipient> recipients;
    QStringList invalid;
};

/// The texts of the address column (address_column, else the first one) in file order, blank cells left out;
/// a header row that names no address column but holds an "@" is taken for data, since a plain list has none.
QStringList address_cells(const ImportTable& table);

/// Turns table rows into recipients; without `email_column` the address_column is the address. Russian
/// headers such as "имя" or "компания" fill their standard field too, unless an English header names it.
/// Files named in a files column are resolved against `folder`, the one folder they may come from; a file
/// elsewhere fails the mapping (FilesResolver).
MappedRows map_rows(const QStringList& headers, const QList<QStringList>& rows,
                    std::optional<qsizetype> email_column = std::nullopt, const QString& folder = {});
/// map_rows for a table as read_import gives it: the recipients share the table's texts.
MappedRows map_table(const ImportTable& table, std::optional<qsizetype> email_column = std::nullopt,
                     const QString& folder = {});

} // namespace quillpost

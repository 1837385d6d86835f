#pragma once

#include "core/import/import_table.h"

#include <QByteArrayView>

#include <optional>

namespace quillpost {

/// How a CSV text is written: the field separator, the quote mark, and whether blanks after a separator are skipped.
struct CsvDialect
{
    char delimiter = ',';
    char quote = '"';
    bool skip_initial_space = false;
};

/// How many characters (code points) from the start of a CSV text decide its dialect.
inline constexpr qsizetype CSV_SAMPLE_LENGTH = 4096;

/// The dialect of a UTF-8 CSV text, decided by its first CSV_SAMPLE_LENGTH characters; the separator is a comma, a
/// semicolon or a tab. Throws ImportError when none of them can be established.
CsvDialect sniff_csv_dialect(QByteArrayView utf8);

/// The records of a UTF-8 CSV text as the rows of a table, not yet finished; bytes that are not UTF-8 are
/// replaced by U+FFFD; a blank line gives an empty record, and any line break (LF, CR, CR LF, VT, FF, NEL, LS,
/// PS) outside quotes ends a record. Throws ImportError on an unclosed quote.
ImportTable parse_csv(QByteArrayView utf8, const CsvDialect& dialect);

/// The records of a whole UTF-8 CSV text (without byte-order mark), its dialect sniffed from its beginning;
/// an empty text, like one of blanks only, has no dialect.
ImportTable read_csv_text(QByteArrayView utf8);

/// read_csv_text for a text that is well-formed UTF-8 (without byte-order mark); nothing when it is not.
std::optional<ImportTable> read_csv_text_if_utf8(QByteArrayView bytes);

} // namespace quillpost

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringList>

namespace quillpost {

/// The length in bytes of the line break that starts at `pos` of a UTF-8 text, or 0: LF, CR, CR LF, VT, FF,
/// NEL, LS and PS, the line ends of the files that spreadsheet and text programs write.
qsizetype line_break_length(QByteArrayView utf8, qsizetype pos);

/// The 1-based number of the line in which the byte at `offset` lies.
qsizetype line_number(QByteArrayView utf8, qsizetype offset);

/// The length of the well-formed UTF-8 sequence (RFC 3629 section 4) that begins at `at`; 0 when it is
/// malformed, -1 when it may be one that the bytes end too soon to hold.
qsizetype utf8_sequence_length(QByteArrayView bytes, qsizetype at);

/// The offset of the first byte that is not part of well-formed UTF-8 (RFC 3629 section 4), or -1.
qsizetype invalid_utf8_at(QByteArrayView bytes);

/// The text of a CSV file as UTF-8 without byte-order mark: UTF-16 when a UTF-16 byte-order mark says so,
/// UTF-8 when the bytes are UTF-8 or a UTF-8 byte-order mark says so (broken sequences become U+FFFD),
/// else Windows-1251, the code page in which spreadsheet programs save text on Russian systems.
QByteArray spreadsheet_text_as_utf8(QByteArray bytes);

/// Decodes well-formed UTF-8 of one, two and three bytes, the whole of Russian and Western office text, at a
/// fraction of the cost of the general decoder, into `out` (room for utf8.size() units); gives the end of the
/// output, or null at anything else.
char16_t* decode_common_utf8(QByteArrayView utf8, char16_t* out);

} // namespace quillpost

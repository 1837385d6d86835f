#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QStringDecoder>
#include <QStringList>

#include <vector>

namespace quillpost {

/// The length in bytes of the line break that starts at `pos` of a UTF-8 text, or 0: LF, CR, CR LF, VT, FF,
/// NEL, LS and PS, the line ends of the files that spreadsheet and text programs write.
qsizetype line_break_length(QByteArrayView utf8, qsizetype pos);

/// The 1-based number of the line in which the byte at `offset` lies.
qsizetype line_number(QByteArrayView utf8, qsizetype offset);

/// The offset of the first byte that is not part of well-formed UTF-8 (RFC 3629 section 4), or -1.
qsizetype invalid_utf8_at(QByteArrayView bytes);

/// The text of a CSV file as UTF-8 without byte-order mark: UTF-16 when a UTF-16 byte-order mark says so,
/// UTF-8 when the bytes are UTF-8 or a UTF-8 byte-order mark says so (broken sequences become U+FFFD),
/// else Windows-1251, the code page in which spreadsheet programs save text on Russian systems.
QByteArray spreadsheet_text_as_utf8(QByteArray bytes);

/// Many short texts made in one allocation: the texts it hands out share it, each as a slice that Qt copies
/// on write like any other string. A table of a hundred thousand rows then costs a hundred thousand
/// allocations instead of a million. The slices are made through QString::DataPointer, which Qt 6 exposes
/// for this kind of use; the test of the import checks that a slice behaves as a string of its own.
class TextBatch final
{
public:
    /// Adds a text given as UTF-8; broken sequences become U+FFFD and clear `well_formed`.
    void add_utf8(QByteArrayView utf8);
    void add(QStringView text);
    qsizetype size() const
    {
        return qsizetype(ends.size());
    }
    /// Appends the texts added since the last call to `out` in their order, and starts afresh.
    void take(QStringList& out);

    bool well_formed = true;

private:
    std::vector<char16_t> units; // the texts back to back, each followed by a NUL as QString keeps it
    std::vector<qsizetype> ends; // where each text ends in `units`
    QStringDecoder decoder{QStringConverter::Utf8, QStringConverter::Flag::Stateless};
};

} // namespace quillpost

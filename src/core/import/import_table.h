#pragma once

#include "core/import/large_pages.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringDecoder>
#include <QStringList>

#include <limits>
#include <vector>

namespace quillpost {

/// Many texts in a few large blocks of UTF-16, each text followed by a NUL as QString keeps it. A text handed
/// out as a QString shares its block, which Qt copies on write like any other string, so a list of a hundred
/// thousand rows costs a few allocations, not a million, and the recipients made of it copy no text. The
/// slices are made through QString::DataPointer, which Qt 6 exposes for this kind of use; the test of the
/// import checks that a slice behaves as a string of its own.
class TextPool final
{
public:
    using Id = quint32;
    /// The id of no text: an empty cell.
    static constexpr Id NONE = std::numeric_limits<Id>::max();

    /// `expected_units` sizes the first block: about the UTF-16 length of all the texts to come.
    explicit TextPool(qsizetype expected_units = 0);
    /// Room for about this many texts.
    void reserve(qsizetype count)
    {
        ends.reserve(count);
    }

    /// Adds a text given as UTF-8; broken sequences become U+FFFD and clear `well_formed`.
    Id add_utf8(QByteArrayView utf8);
    Id add(QStringView text);
    qsizetype size() const
    {
        return qsizetype(ends.size());
    }
    QStringView view(Id id) const;
    /// The text as a string that shares its block; a null string for NONE and for an empty text.
    QString text(Id id) const;

    bool well_formed = true;

private:
    struct Block
    {
        QString units;
        Id first = 0;        // the id of its first text
        qsizetype begin = 0; // where its first text begins
    };

    // Where a text lies: its block, and its first unit and length there.
    struct Slice
    {
        const Block& block;
        qsizetype start;
        qsizetype length;
    };

    char16_t* room(qsizetype units);
    Id close(const char16_t* end);
    const Block& block_of(Id id) const;
    Slice slice(Id id) const;

    std::vector<Block> blocks;
    LargeArray<quint32> ends; // where each text ends (its NUL) in its block
    qsizetype used = 0;       // of the last block
    qsizetype next_block = 0;
    QStringDecoder decoder{QStringConverter::Utf8, QStringConverter::Flag::Stateless};
};

/// The rows of a file as the import reads them, their texts held in a TextPool: a row is a run of cells, each
/// the id of a text or NONE. The window reads the header row to offer columns; map_rows reads the rows.
class ImportTable final
{
public:
    explicit ImportTable(qsizetype expected_units = 0) : pool(expected_units)
    {
    }

    /// The header row (trimmed, lower case), or given names when the file has none.
    QStringList headers;
    TextPool pool;

    void add_cell(TextPool::Id id)
    {
        cells.push_back(id);
    }
    void end_row()
    {
        row_ends.push_back(quint32(cells.size()));
    }
    /// Room for about this many cells and rows, so that the arrays are not copied as they grow.
    void reserve(qsizetype cell_count, qsizetype row_count);

    /// Leaves out the rows without any text and, unless `fixed_headers` are given, takes the first row left
    /// for the header row.
    void finish(const QStringList& fixed_headers = {});

    qsizetype size() const
    {
        return qsizetype(row_ends.size());
    }
    qsizetype width(qsizetype row) const
    {
        return qsizetype(row_ends[row]) - row_start(row);
    }
    QStringView view(qsizetype row, qsizetype column) const
    {
        return pool.view(cells[row_start(row) + column]);
    }
    QString text(qsizetype row, qsizetype column) const
    {
        return pool.text(cells[row_start(row) + column]);
    }
    QStringList row(qsizetype row) const;
    QList<QStringList> rows() const;

private:
    qsizetype row_start(qsizetype row) const
    {
        return row == 0 ? 0 : qsizetype(row_ends[row - 1]);
    }
    bool is_blank(qsizetype row) const;

    LargeArray<TextPool::Id> cells; // row after row
    LargeArray<quint32> row_ends;   // where each row's cells end in `cells`; ids are 32 bits, and so are counts
};

} // namespace quillpost

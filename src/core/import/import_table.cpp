#include "core/import/import_table.h"

#include "core/import/import_text.h"
#include "core/import/large_pages.h"

#include <algorithm>
#include <cstring>

namespace quillpost {

namespace {

// A few megabytes a block: few allocations, and not much kept alive by one text that outlives the rest.
constexpr qsizetype MIN_BLOCK_UNITS = 32 * 1024;
constexpr qsizetype MAX_BLOCK_UNITS = 8 * 1024 * 1024;

} // namespace

TextPool::TextPool(qsizetype expected_units)
    : next_block(std::clamp<qsizetype>(expected_units, MIN_BLOCK_UNITS, MAX_BLOCK_UNITS))
{
}

char16_t* TextPool::room(qsizetype units)
{
    if (blocks.empty() || blocks.back().units.size() - used < units + 1) {
        // The block's allocation (its size and NUL, Qt's header) fills whole large pages.
        const qsizetype capacity =
            large_page_capacity(std::max(next_block, units + 1) * qsizetype(sizeof(char16_t))) / 2 - 1;
        Block block{QString(capacity, Qt::Uninitialized), Id(ends.size())};
        // Written through the data pointer: QString::data() would copy a block that slices share.
        char16_t* const start = block.units.data_ptr().data();
        advise_large_pages(start, capacity * qsizetype(sizeof(char16_t)));
        if (const qsizetype skip = (static_cast<const char16_t*>(next_large_page(start)) - start);
            skip + units + 1 <= capacity && skip < capacity / 4)
            block.begin = skip;
        used = block.begin;
        blocks.push_back(std::move(block));
        // Where the first block was sized too small, as for a sheet of inline strings, the next ones grow.
        next_block = std::min(next_block * 2, MAX_BLOCK_UNITS);
    }
    return blocks.back().units.data_ptr().data() + used;
}

TextPool::Id TextPool::close(const char16_t* end)
{
    char16_t* const start = blocks.back().units.data_ptr().data();
    used = end - start;
    start[used] = 0;
    ends.push_back(quint32(used));
    ++used;
    return Id(ends.size() - 1);
}

TextPool::Id TextPool::add_utf8(QByteArrayView utf8)
{
    // UTF-8 never takes fewer bytes than UTF-16 takes units, and the decoder puts one U+FFFD for a broken byte.
    char16_t* const out = room(utf8.size());
    char16_t* end = decode_common_utf8(utf8, out);
    if (!end) {
        if (invalid_utf8_at(utf8) >= 0)
            well_formed = false;
        end = reinterpret_cast<char16_t*>(decoder.appendToBuffer(reinterpret_cast<QChar*>(out), utf8));
    }
    return close(end);
}

TextPool::Id TextPool::add(QStringView text)
{
    char16_t* const out = room(text.size());
    if (!text.isEmpty())
        std::memcpy(out, text.utf16(), size_t(text.size()) * sizeof(char16_t));
    return close(out + text.size());
}

const TextPool::Block& TextPool::block_of(Id id) const
{
    if (blocks.size() == 1)
        return blocks.front();
    const auto after = std::upper_bound(blocks.begin(), blocks.end(), id, [](Id wanted, const Block& block) {
        return wanted < block.first;
    });
    return *(after - 1);
}

TextPool::Slice TextPool::slice(Id id) const
{
    const Block& block = block_of(id);
    const qsizetype start = id == block.first ? block.begin : qsizetype(ends[id - 1]) + 1;
    return {block, start, qsizetype(ends[id]) - start};
}

QStringView TextPool::view(Id id) const
{
    if (id == NONE)
        return {};
    const Slice found = slice(id);
    return QStringView(found.block.units.data_ptr().data() + found.start, found.length);
}

QString TextPool::text(Id id) const
{
    if (id == NONE)
        return {};
    const Slice found = slice(id);
    if (found.length == 0)
        return {};
    // Each slice holds a reference of its own on the block, as a copy of it would; nothing else changes.
    QString::DataPointer& shared = const_cast<QString&>(found.block.units).data_ptr();
    shared.d_ptr()->ref();
    return QString(QString::DataPointer(shared.d_ptr(), shared.data() + found.start, found.length));
}

void ImportTable::reserve(qsizetype cell_count, qsizetype row_count)
{
    cells.reserve(cell_count);
    row_ends.reserve(row_count);
    pool.reserve(cell_count);
}

bool ImportTable::is_blank(qsizetype row) const
{
    for (qsizetype column = 0; column < width(row); ++column)
        if (!view(row, column).trimmed().isEmpty())
            return false;
    return true;
}

void ImportTable::finish(const QStringList& fixed_headers)
{
    // Rows without any text are left out, so a file that begins with blank lines still gives its real header row.
    qsizetype kept_rows = 0;
    qsizetype kept_cells = 0;
    for (qsizetype row = 0; row < size(); ++row) {
        if (is_blank(row))
            continue;
        const qsizetype start = row_start(row);
        if (kept_cells != start)
            std::memmove(cells.data() + kept_cells, cells.data() + start, size_t(width(row)) * sizeof(TextPool::Id));
        kept_cells += width(row);
        row_ends[kept_rows++] = quint32(kept_cells);
    }
    cells.resize(kept_cells);
    row_ends.resize(kept_rows);
    if (kept_rows == 0 || !fixed_headers.isEmpty()) {
        headers = kept_rows == 0 ? QStringList() : fixed_headers;
        return;
    }
    for (qsizetype column = 0; column < width(0); ++column)
        headers.append(view(0, column).trimmed().toString().toLower());
    const quint32 first = row_ends[0];
    std::memmove(cells.data(), cells.data() + first, size_t(kept_cells - qsizetype(first)) * sizeof(TextPool::Id));
    cells.resize(kept_cells - qsizetype(first));
    for (qsizetype row = 1; row < kept_rows; ++row)
        row_ends[row - 1] = row_ends[row] - first;
    row_ends.resize(kept_rows - 1);
}

QStringList ImportTable::row(qsizetype row) const
{
    QStringList cells_of_row;
    cells_of_row.reserve(width(row));
    for (qsizetype column = 0; column < width(row); ++column)
        cells_of_row.append(text(row, column));
    return cells_of_row;
}

QList<QStringList> ImportTable::rows() const
{
    QList<QStringList> all;
    all.reserve(size());
    for (qsizetype r = 0; r < size(); ++r)
        all.append(row(r));
    return all;
}

} // namespace quillpost

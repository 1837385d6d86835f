#include "core/import/csv_reader.h"

#include "core/import/import_error.h"
#include "core/import/import_table.h"
#include "core/import/import_text.h"
#include "core/text/simd.h"

#include <QtAlgorithms>

#include <array>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// The text is parsed as UTF-8 bytes and only the cells are decoded: separators, quotes and line breaks
// are never part of a multi-byte sequence, and the file is not held twice.

bool may_break_line(uchar c)
{
    return (c >= 0x0A && c <= 0x0D) || c == 0xC2 || c == 0xE2;
}

struct ParseStats
{
    qsizetype delimiters = 0;            // separators outside quotes
    qsizetype blank_after_delimiter = 0; // of those, the ones followed by a blank
    qsizetype quoted_fields = 0;      // fields opened by the quote mark and closed right before a separator or line end
    qsizetype unclosed_quote_at = -1; // where a quoted field that never closed began
};

// Reads records in the manner of the common spreadsheet programs: a doubled quote inside a quoted
// field is one quote, a quote inside an unquoted field is an ordinary character, and text that
// follows a closing quote is added to the field. The sink receives each field's UTF-8 bytes and the end
// of each record; a blank line is a record without fields.
class Parser
{
public:
    Parser(QByteArrayView text, const CsvDialect& dialect) : text(text), dialect(dialect)
    {
    }

    template <class Sink>
    void run(Sink& sink)
    {
        qsizetype fields = 0;
        while (pos < text.size()) {
            if (fields == 0) {
                if (const qsizetype length = line_break_length(text, pos)) {
                    pos += length;
                    sink.end_record();
                    continue;
                }
            }
            const bool record_goes_on = field(sink);
            ++fields;
            if (!record_goes_on) {
                sink.end_record();
                fields = 0;
            }
        }
        // Only a separator at the very end leaves a record open: its last field is empty.
        if (fields > 0) {
            sink.field(QByteArrayView());
            sink.end_record();
        }
    }

    ParseStats stats;

private:
    // Reads one field and what ends it; true when a separator followed, so the record goes on.
    template <class Sink>
    bool field(Sink& sink)
    {
        if (dialect.skip_initial_space)
            while (pos < text.size() && text[pos] == ' ')
                ++pos;
        if (pos < text.size() && text[pos] == dialect.quote)
            return quoted_field(sink);
        const qsizetype start = pos;
        skip_to_end_of_field();
        sink.field(text.sliced(start, pos - start));
        return end_of_field();
    }

    template <class Sink>
    bool quoted_field(Sink& sink)
    {
        const qsizetype opened = pos++;
        qsizetype start = pos;
        built.resize(0);
        QByteArrayView value;
        for (;;) {
            const qsizetype quote = text.indexOf(dialect.quote, pos);
            if (quote < 0) {
                stats.unclosed_quote_at = opened;
                built.append(text.sliced(start));
                sink.field(built);
                pos = text.size();
                return false;
            }
            if (quote + 1 < text.size() && text[quote + 1] == dialect.quote) {
                built += text.sliced(start, quote + 1 - start);
                pos = start = quote + 2;
                continue;
            }
            const QByteArrayView last = text.sliced(start, quote - start);
            value = built.isEmpty() ? last : QByteArrayView(built.append(last));
            pos = quote + 1;
            break;
        }
        if (pos >= text.size() || text[pos] == dialect.delimiter || line_break_length(text, pos)) {
            ++stats.quoted_fields;
            sink.field(value);
            return end_of_field();
        }
        if (value.data() != built.constData())
            built = value.toByteArray();
        const qsizetype rest = pos;
        skip_to_end_of_field();
        built.append(text.sliced(rest, pos - rest));
        sink.field(built);
        return end_of_field();
    }

    void skip_to_end_of_field()
    {
        const char* data = text.data();
        const qsizetype size = text.size();
        const uchar delimiter = uchar(dialect.delimiter);
#if QUILLPOST_SSE2
        // Sixteen bytes at a time to the first that may end the field: the separator, a control character
        // up to CR, or the lead byte of NEL, LS and PS. The byte loop below then decides.
        const __m128i separator = _mm_set1_epi8(char(delimiter));
        const __m128i last_control = _mm_set1_epi8(0x0D);
        const __m128i lead_c2 = _mm_set1_epi8(char(0xC2));
        const __m128i lead_e2 = _mm_set1_epi8(char(0xE2));
        while (pos + 16 <= size) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
            const __m128i hits =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, separator),
                                          _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk)),
                             _mm_or_si128(_mm_cmpeq_epi8(chunk, lead_c2), _mm_cmpeq_epi8(chunk, lead_e2)));
            const int mask = _mm_movemask_epi8(hits);
            if (mask == 0) {
                pos += 16;
                continue;
            }
            pos += qCountTrailingZeroBits(uint(mask));
            const uchar c = uchar(data[pos]);
            if (c == delimiter || (may_break_line(c) && line_break_length(text, pos)))
                return;
            ++pos;
        }
#endif
        while (pos < size) {
            const uchar c = uchar(data[pos]);
            if (c == delimiter || (may_break_line(c) && line_break_length(text, pos)))
                return;
            ++pos;
        }
    }

    // Consumes the separator or line break at `pos`; true for a separator.
    bool end_of_field()
    {
        if (pos >= text.size())
            return false;
        if (text[pos] != dialect.delimiter) {
            pos += line_break_length(text, pos);
            return false;
        }
        ++pos;
        ++stats.delimiters;
        if (pos < text.size() && text[pos] == ' ')
            ++stats.blank_after_delimiter;
        return true;
    }

    QByteArrayView text;
    CsvDialect dialect;
    qsizetype pos = 0;
    QByteArray built; // a field whose quotes had to be undone
};

// Thrown by a strict RecordSink at the first field that is not UTF-8.
struct NotUtf8
{
};

// Puts the records into a table.
class RecordSink final
{
public:
    RecordSink(ImportTable& table, bool strict) : table(table), strict(strict)
    {
    }

    void field(QByteArrayView utf8)
    {
        table.add_cell(table.pool.add_utf8(utf8));
        if (strict && !table.pool.well_formed)
            throw NotUtf8();
    }

    void end_record()
    {
        table.end_row();
    }

private:
    ImportTable& table;
    bool strict = false;
};

// Counts the fields of every record, for the dialect detection.
class WidthSink final
{
public:
    void field(QByteArrayView)
    {
        ++fields;
    }

    void end_record()
    {
        widths.push_back(std::exchange(fields, 0));
    }

    std::vector<qsizetype> widths;

private:
    qsizetype fields = 0;
};

// The length in bytes of the first `count` characters of a UTF-8 text.
qsizetype character_prefix(QByteArrayView text, qsizetype count)
{
    qsizetype i = 0;
    for (qsizetype characters = 0; i < text.size(); ++i) {
        if ((uchar(text[i]) & 0xC0) == 0x80) // a continuation byte
            continue;
        if (characters++ == count)
            break;
    }
    return i;
}

struct Candidate
{
    CsvDialect dialect;
    qsizetype quoted_fields = 0;
    qsizetype fields = 0;     // the most common number of fields in a record
    double consistency = 0.0; // the share of records with that number
};

Candidate evaluate(QByteArrayView sample, bool truncated, char delimiter, char quote)
{
    Candidate candidate{{delimiter, quote, true}};
    WidthSink widths;
    Parser parser(sample, candidate.dialect);
    parser.run(widths);
    // Blanks after a separator are skipped when every separator has them, as in "a@b.ru, Anna, Omsk".
    if (parser.stats.delimiters == 0 || parser.stats.blank_after_delimiter < parser.stats.delimiters) {
        candidate.dialect.skip_initial_space = false;
        widths = WidthSink();
        parser = Parser(sample, candidate.dialect);
        parser.run(widths);
    }
    candidate.quoted_fields = parser.stats.quoted_fields;
    // The sample may end in the middle of a record.
    if (truncated && widths.widths.size() > 1)
        widths.widths.pop_back();

    std::map<qsizetype, qsizetype> histogram;
    qsizetype total = 0;
    for (const qsizetype fields : widths.widths) {
        if (fields == 0)
            continue;
        ++histogram[fields];
        ++total;
    }
    qsizetype best = 0;
    for (const auto& [fields, count] : histogram) {
        if (count >= best) {
            best = count;
            candidate.fields = fields;
        }
    }
    candidate.consistency = total > 0 ? double(best) / double(total) : 0.0;
    return candidate;
}

} // namespace

CsvDialect sniff_csv_dialect(QByteArrayView utf8)
{
    const qsizetype length = character_prefix(utf8, CSV_SAMPLE_LENGTH);
    const QByteArrayView sample = utf8.first(length);
    const bool truncated = length < utf8.size();

    // Preference on a tie follows how common the separators are.
    constexpr std::array<char, 3> delimiters = {',', '\t', ';'};
    std::optional<Candidate> best;
    for (const char delimiter : delimiters) {
        // The apostrophe is the quote mark only when it really opens and closes more fields than the double quote.
        Candidate candidate = evaluate(sample, truncated, delimiter, '"');
        const Candidate apostrophe = evaluate(sample, truncated, delimiter, '\'');
        if (apostrophe.quoted_fields > candidate.quoted_fields)
            candidate = apostrophe;
        if (candidate.fields < 2)
            continue;
        if (!best || std::tie(candidate.consistency, candidate.fields) > std::tie(best->consistency, best->fields))
            best = candidate;
    }
    if (!best)
        throw ImportError(u"Не удалось определить разделитель колонок CSV-файла: ожидается запятая, точка с запятой "
                          u"или табуляция. Список адресов в одну колонку сохраните как TXT."_s);
    return best->dialect;
}

namespace {

// About how many cells and records the text holds, judged by its beginning, so that the table is made at
// its size once.
std::pair<qsizetype, qsizetype> expected_size(QByteArrayView utf8, const CsvDialect& dialect)
{
    const QByteArrayView sample = utf8.first(std::min<qsizetype>(utf8.size(), 64 * 1024));
    const qsizetype records = sample.count('\n') + sample.count('\r') + 1;
    const qsizetype cells = sample.count(dialect.delimiter) + records;
    const double scale = double(utf8.size()) / double(std::max<qsizetype>(sample.size(), 1)) * 1.1;
    return {qsizetype(double(cells) * scale) + 16, qsizetype(double(records) * scale) + 16};
}

ImportTable parse(QByteArrayView utf8, const CsvDialect& dialect, bool strict)
{
    ImportTable table(utf8.size() + 1);
    const auto [cells, records] = expected_size(utf8, dialect);
    table.reserve(cells, records);
    Parser parser(utf8, dialect);
    RecordSink sink(table, strict);
    parser.run(sink);
    // An unclosed quote would silently swallow every later record into one cell.
    if (parser.stats.unclosed_quote_at >= 0)
        throw ImportError(u"В CSV-файле не закрыта кавычка, открытая в строке %1."_s.arg(
            line_number(utf8, parser.stats.unclosed_quote_at)));
    return table;
}

} // namespace

ImportTable parse_csv(QByteArrayView utf8, const CsvDialect& dialect)
{
    return parse(utf8, dialect, false);
}

ImportTable read_csv_text(QByteArrayView utf8)
{
    return parse(utf8, sniff_csv_dialect(utf8), false);
}

std::optional<ImportTable> read_csv_text_if_utf8(QByteArrayView bytes)
{
    // The bytes are checked as the cells are decoded: every byte that is not ASCII lies in a cell.
    CsvDialect dialect;
    try {
        dialect = sniff_csv_dialect(bytes);
    } catch (const ImportError&) {
        if (invalid_utf8_at(bytes) >= 0)
            return std::nullopt;
        throw;
    }
    try {
        return parse(bytes, dialect, true);
    } catch (const NotUtf8&) {
        return std::nullopt;
    }
}

} // namespace quillpost

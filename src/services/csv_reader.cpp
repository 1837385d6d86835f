#include "services/csv_reader.h"

#include "services/import_service.h"

#include <QStringDecoder>
#include <QVarLengthArray>

#include <algorithm>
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

// The length of the line break that starts at `pos`, or 0.
qsizetype line_break_at(QByteArrayView text, qsizetype pos)
{
    const auto byte = [&](qsizetype i) {
        return i < text.size() ? uchar(text[i]) : 0;
    };
    const uchar c = byte(pos);
    if (c < 0x20)
        return c == '\r' && byte(pos + 1) == '\n' ? 2 : (c >= 0x0A && c <= 0x0D ? 1 : 0);
    if (c == 0xC2) // NEL
        return byte(pos + 1) == 0x85 ? 2 : 0;
    if (c == 0xE2) // LS, PS
        return byte(pos + 1) == 0x80 && (byte(pos + 2) == 0xA8 || byte(pos + 2) == 0xA9) ? 3 : 0;
    return 0;
}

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
// follows a closing quote is added to the field.
class Parser
{
public:
    Parser(QByteArrayView text, const CsvDialect& dialect) : text(text), dialect(dialect)
    {
    }

    QList<QStringList> records()
    {
        QList<QStringList> out;
        QStringList record;
        qsizetype width = 0;
        while (pos < text.size()) {
            if (record.isEmpty()) {
                if (const qsizetype length = line_break_at(text, pos)) {
                    pos += length;
                    out.append(QStringList());
                    continue;
                }
                record.reserve(width);
            }
            QString value;
            const bool record_goes_on = field(value);
            record.append(std::move(value));
            if (!record_goes_on) {
                width = record.size();
                out.append(std::exchange(record, QStringList()));
            }
        }
        // Only a separator at the very end leaves a record open: its last field is empty.
        if (!record.isEmpty()) {
            record.append(QString());
            out.append(std::move(record));
        }
        return out;
    }

    ParseStats stats;

private:
    // Reads one field and what ends it; true when a separator followed, so the record goes on.
    bool field(QString& out)
    {
        if (dialect.skip_initial_space)
            while (pos < text.size() && text[pos] == ' ')
                ++pos;
        if (pos < text.size() && text[pos] == dialect.quote)
            return quoted_field(out);
        const qsizetype start = pos;
        skip_to_end_of_field();
        out = decode(text.sliced(start, pos - start));
        return end_of_field();
    }

    bool quoted_field(QString& out)
    {
        const qsizetype opened = pos++;
        qsizetype start = pos;
        QByteArray built;
        for (;;) {
            const qsizetype quote = text.indexOf(dialect.quote, pos);
            if (quote < 0) {
                stats.unclosed_quote_at = opened;
                out = decode(built.append(text.sliced(start)));
                pos = text.size();
                return false;
            }
            if (quote + 1 < text.size() && text[quote + 1] == dialect.quote) {
                built += text.sliced(start, quote + 1 - start);
                pos = start = quote + 2;
                continue;
            }
            const QByteArrayView last = text.sliced(start, quote - start);
            out = decode(built.isEmpty() ? last : QByteArrayView(built.append(last)));
            pos = quote + 1;
            break;
        }
        if (pos >= text.size() || text[pos] == dialect.delimiter || line_break_at(text, pos)) {
            ++stats.quoted_fields;
            return end_of_field();
        }
        const qsizetype rest = pos;
        skip_to_end_of_field();
        out += decode(text.sliced(rest, pos - rest));
        return end_of_field();
    }

    // A cell of exactly its own size: QString::fromUtf8 would keep room for one UTF-16 unit per byte,
    // twice what Cyrillic text needs, for as long as the table lives.
    QString decode(QByteArrayView bytes)
    {
        if (bytes.isEmpty())
            return QString();
        scratch.resize(bytes.size());
        const QChar* end = decoder.appendToBuffer(scratch.data(), bytes);
        return QString(scratch.constData(), end - scratch.constData());
    }

    void skip_to_end_of_field()
    {
        const char* data = text.data();
        while (pos < text.size()) {
            const uchar c = uchar(data[pos]);
            if (c == uchar(dialect.delimiter) || (may_break_line(c) && line_break_at(text, pos)))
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
            pos += line_break_at(text, pos);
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
    // Each cell on its own: a broken sequence at the end of one cell must not reach into the next.
    QStringDecoder decoder{QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom};
    QVarLengthArray<QChar, 256> scratch;
};

qsizetype line_number(QByteArrayView text, qsizetype offset)
{
    qsizetype line = 1;
    for (qsizetype i = 0; i < offset;) {
        const qsizetype length = line_break_at(text, i);
        line += length > 0;
        i += qMax<qsizetype>(length, 1);
    }
    return line;
}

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
    Parser parser(sample, candidate.dialect);
    QList<QStringList> records = parser.records();
    // Blanks after a separator are skipped when every separator has them, as in "a@b.ru, Anna, Omsk".
    if (parser.stats.delimiters == 0 || parser.stats.blank_after_delimiter < parser.stats.delimiters) {
        candidate.dialect.skip_initial_space = false;
        parser = Parser(sample, candidate.dialect);
        records = parser.records();
    }
    candidate.quoted_fields = parser.stats.quoted_fields;
    // The sample may end in the middle of a record.
    if (truncated && records.size() > 1)
        records.removeLast();

    std::map<qsizetype, qsizetype> histogram;
    qsizetype total = 0;
    for (const QStringList& record : std::as_const(records)) {
        if (record.isEmpty())
            continue;
        ++histogram[record.size()];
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

QList<QStringList> parse_csv(QByteArrayView utf8, const CsvDialect& dialect)
{
    Parser parser(utf8, dialect);
    QList<QStringList> records = parser.records();
    // An unclosed quote would silently swallow every later record into one cell.
    if (parser.stats.unclosed_quote_at >= 0)
        throw ImportError(u"В CSV-файле не закрыта кавычка, открытая в строке %1."_s.arg(
            line_number(utf8, parser.stats.unclosed_quote_at)));
    return records;
}

QList<QStringList> read_csv_text(QByteArrayView utf8)
{
    const bool blank = std::all_of(utf8.begin(), utf8.end(), [](char c) {
        return c == ' ' || (c >= 0x09 && c <= 0x0D);
    });
    if (blank)
        return {};
    return parse_csv(utf8, sniff_csv_dialect(utf8));
}

} // namespace quillpost

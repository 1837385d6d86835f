#include "core/import/xlsx/xlsx_reader.h"

#include "core/import/import_text.h"
#include "core/import/xlsx/ooxml_package.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

using Token = QXmlStreamReader::TokenType;

// Excel's widest sheet ends at column XFD.
constexpr qsizetype MAX_COLUMNS = 16384;
// Spreadsheet programs write a cell holding a shared string in some thirty bytes.
constexpr qint64 BYTES_PER_CELL = 32;

// The "_xHHHH_" escapes with which workbooks store characters that XML cannot hold.
QString unescape(QString text)
{
    if (!text.contains(u"_x"))
        return text;
    const auto is_hex = [](QChar c) {
        return c.isDigit() || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    };
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        if (text[i] == u'_' && i + 6 < text.size() && text[i + 1] == u'x' && text[i + 6] == u'_' &&
            std::all_of(text.begin() + i + 2, text.begin() + i + 6, is_hex)) {
            out += QChar(char16_t(QStringView(text).sliced(i + 2, 4).toUInt(nullptr, 16)));
            i += 7;
            continue;
        }
        out += text[i++];
    }
    return out;
}

QString workbook_part(OoxmlPackage& package)
{
    const QString part = target_by_type(read_relationships(package, QString()), u"/officeDocument");
    if (!part.isEmpty() && package.contains(part))
        return part;
    if (package.contains(u"xl/workbook.xml"_s))
        return u"xl/workbook.xml"_s;
    package.not_workbook();
}

// The relationship id of the sheet the workbook opens with: the first view's active tab, else the first sheet.
QString active_sheet_id(OoxmlPackage& package, const QString& workbook)
{
    XmlPart xml(package, workbook);
    QStringList sheet_ids;
    qsizetype active = -1;
    for (Token token = xml.next(); token != Token::EndDocument; token = xml.next()) {
        if (token != Token::StartElement)
            continue;
        const QXmlStreamAttributes attributes = xml.xml.attributes();
        if (xml.xml.name() == u"workbookView" && active < 0) {
            active = attributes.value("activeTab"_L1).toLongLong();
        } else if (xml.xml.name() == u"sheet") {
            QString id;
            for (const QXmlStreamAttribute& attribute : attributes)
                if (attribute.name() == u"id" && !attribute.namespaceUri().isEmpty())
                    id = attribute.value().toString();
            sheet_ids.append(id);
        }
    }
    if (sheet_ids.isEmpty())
        package.not_workbook();
    return sheet_ids.value(active, sheet_ids.first());
}

// The text of a <si> or <is> just opened: its <t>, or the <t> of each formatted run. Phonetic hints (<rPh>)
// are not part of the text.
class RichText final
{
public:
    bool open() const
    {
        return depth > 0;
    }

    void begin()
    {
        depth = 1;
        phonetic = 0;
        in_text = false;
        utf8.resize(0);
    }

    void start(const char* name)
    {
        ++depth;
        phonetic += std::strcmp(name, "rPh") == 0;
        in_text = std::strcmp(name, "t") == 0;
    }

    // True when the element that began the text closes.
    bool end(const char* name)
    {
        --depth;
        phonetic -= std::strcmp(name, "rPh") == 0;
        in_text = false;
        return depth == 0;
    }

    void text(const char* data, int length)
    {
        if (in_text && phonetic == 0)
            utf8.append(data, length);
    }

    QByteArray utf8;

private:
    int depth = 0;
    int phonetic = 0;
    bool in_text = false;
};

// Adds a text of the workbook, undoing its "_xHHHH_" escapes.
TextPool::Id add_text(TextPool& pool, QByteArrayView utf8)
{
    if (utf8.contains("_x"))
        return pool.add(unescape(QString::fromUtf8(utf8)));
    return pool.add_utf8(utf8);
}

// Adds the shared strings to the pool in their order, so that the id of each is its index.
class SharedStringsReader final : public XmlHandler
{
public:
    explicit SharedStringsReader(TextPool& pool) : pool(pool)
    {
    }

    void start(const char* name, const char**) override
    {
        if (rich.open())
            rich.start(name);
        else if (std::strcmp(name, "si") == 0)
            rich.begin();
    }

    void end(const char* name) override
    {
        if (rich.open() && rich.end(name))
            add_text(pool, rich.utf8);
    }

    void text(const char* data, int length) override
    {
        if (rich.open())
            rich.text(data, length);
    }

private:
    RichText rich;
    TextPool& pool;
};

// The number of shared strings, read into the empty pool of the table.
qsizetype read_shared_strings(OoxmlPackage& package, const std::vector<Relationship>& relationships, TextPool& pool,
                              bool fast)
{
    const QString part = target_by_type(relationships, u"/sharedStrings");
    if (part.isEmpty() || !package.contains(part))
        return 0;
    SharedStringsReader reader(pool);
    LargePart(package, part).parse(reader, fast);
    return pool.size();
}

// The 0-based column of a cell reference such as "B12"; -1 when it is none.
qsizetype column_of(const char* reference)
{
    qsizetype column = 0;
    qsizetype letters = 0;
    for (; reference[letters] && letters < 4; ++letters) {
        const char c = char(reference[letters] & ~0x20); // upper case for letters
        if (c < 'A' || c > 'Z')
            break;
        column = column * 26 + (c - 'A' + 1);
    }
    if (letters == 0 || column > MAX_COLUMNS)
        return -1;
    return column - 1;
}

QString number_value(const QString& value)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return {};
    char ascii[64];
    if (trimmed.size() >= qsizetype(sizeof ascii))
        return value;
    for (qsizetype i = 0; i < trimmed.size(); ++i)
        ascii[i] = char(trimmed[i].unicode() < 0x80 ? trimmed[i].unicode() : 0);
    double number = 0;
    const auto [end, error] = std::from_chars(ascii, ascii + trimmed.size(), number);
    if (error != std::errc() || end != ascii + trimmed.size() || !std::isfinite(number))
        return value;
    return number_text(number);
}

// Adds the text of a number cell's value: the number's shortest form, or the value itself when it is no
// number; NONE when that is empty.
TextPool::Id add_number(TextPool& pool, QByteArrayView value)
{
    const QByteArrayView trimmed = value.trimmed();
    double number = 0;
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
    if (!trimmed.isEmpty() && error == std::errc() && end == trimmed.data() + trimmed.size() && std::isfinite(number)) {
        char buffer[64];
        return pool.add_utf8(QByteArrayView(buffer, number_chars(number, buffer)));
    }
    const QString text = number_value(QString::fromUtf8(value));
    return text.isEmpty() ? TextPool::NONE : pool.add(text);
}

// The value types of a cell (its attribute "t").
enum class CellType { Number, Shared, Inline, Boolean, Other };

CellType cell_type(const char* t)
{
    if (!t || !*t || std::strcmp(t, "n") == 0)
        return CellType::Number;
    if (std::strcmp(t, "s") == 0)
        return CellType::Shared;
    if (std::strcmp(t, "inlineStr") == 0)
        return CellType::Inline;
    return std::strcmp(t, "b") == 0 ? CellType::Boolean : CellType::Other;
}

// The rows of a worksheet, into the table whose pool begins with the shared strings.
class SheetReader final : public XmlHandler
{
public:
    SheetReader(OoxmlPackage& package, ImportTable& table, qsizetype shared)
        : package(package), table(table), shared(shared)
    {
    }

    void start(const char* name, const char** attributes) override
    {
        if (!in_row) {
            in_row = std::strcmp(name, "row") == 0;
            next_column = 0;
            width = 0;
        } else if (!in_cell) {
            if (std::strcmp(name, "c") == 0)
                start_cell(attributes);
        } else if (rich.open()) {
            rich.start(name);
        } else if (std::strcmp(name, "is") == 0) {
            rich.begin();
        } else {
            // The formula <f> is skipped, so a formula cell gives its cached value.
            in_value = std::strcmp(name, "v") == 0;
        }
    }

    void end(const char* name) override
    {
        if (in_cell) {
            if (rich.open())
                rich.end(name);
            else if (std::strcmp(name, "c") == 0)
                end_cell();
            else
                in_value = false;
        } else if (in_row && std::strcmp(name, "row") == 0) {
            end_row();
        }
    }

    void text(const char* data, int length) override
    {
        if (rich.open())
            rich.text(data, length);
        else if (in_value)
            value.append(data, length);
    }

private:
    void start_cell(const char** attributes)
    {
        in_cell = true;
        const char* reference = xml_attribute(attributes, "r");
        column = reference && *reference ? column_of(reference) : next_column;
        if (column < 0 || column >= MAX_COLUMNS)
            package.damaged();
        next_column = column + 1;
        type = cell_type(xml_attribute(attributes, "t"));
        value.resize(0);
        rich.utf8.resize(0);
    }

    void end_cell()
    {
        in_cell = false;
        in_value = false;
        const TextPool::Id id = rich.utf8.isEmpty() ? value_id() : add_text(table.pool, rich.utf8);
        if (id == TextPool::NONE)
            return;
        if (column >= width) {
            gap_left -= column - width;
            if (gap_left < 0)
                package.too_large();
            width = column + 1;
            row.resize(size_t(width), TextPool::NONE);
        }
        row[size_t(column)] = id;
    }

    // The text of `value` for the cell's type, added to the pool or found among the shared strings; NONE when
    // the cell has none.
    TextPool::Id value_id()
    {
        if (value.isEmpty())
            return TextPool::NONE;
        switch (type) {
        case CellType::Shared: {
            bool ok = false;
            const qsizetype index = QByteArrayView(value).trimmed().toLongLong(&ok);
            if (!ok || index < 0 || index >= shared)
                package.damaged();
            return table.pool.view(TextPool::Id(index)).isEmpty() ? TextPool::NONE : TextPool::Id(index);
        }
        case CellType::Boolean:
            return table.pool.add_utf8(value == "1" ? "TRUE" : value == "0" ? "FALSE" : QByteArrayView(value));
        case CellType::Number:
            return add_number(table.pool, value);
        case CellType::Inline:
        case CellType::Other:
            return add_text(table.pool, value);
        }
        return TextPool::NONE;
    }

    void end_row()
    {
        in_row = false;
        if (row.empty())
            return;
        for (const TextPool::Id id : row)
            table.add_cell(id);
        table.end_row();
        row.clear();
    }

    OoxmlPackage& package;
    ImportTable& table;
    qsizetype shared = 0; // the number of shared strings, the first texts of the pool
    bool in_row = false;
    bool in_cell = false;
    bool in_value = false;
    qsizetype next_column = 0;
    qsizetype column = 0;
    qsizetype width = 0; // of the row so far
    CellType type = CellType::Number;
    QByteArray value;
    RichText rich;
    std::vector<TextPool::Id> row; // the row's cells so far, NONE in its gaps
    qsizetype gap_left = XLSX_GAP_LIMIT;
};

} // namespace

qsizetype number_chars(double value, char* buffer)
{
    const double magnitude = std::fabs(value);
    const auto format = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4) ? std::chars_format::scientific
                                                                                  : std::chars_format::fixed;
    const auto [end, error] = std::to_chars(buffer, buffer + 64, value, format);
    if (error != std::errc())
        return qsizetype(std::snprintf(buffer, 64, "%.17g", value));
    return end - buffer;
}

QString number_text(double value)
{
    char buffer[64];
    return QString::fromLatin1(buffer, number_chars(value, buffer));
}

namespace {

// The sheet and the shared strings are scanned fast, or else, when the scanner leaves them to Expat, parsed
// with Expat from the start.
ImportTable read_workbook(QByteArrayView data, const QString& file_name, qint64 xml_limit, bool fast)
{
    OoxmlPackage package(data, file_name, xml_limit);
    const QString workbook = workbook_part(package);
    const QString sheet_id = active_sheet_id(package, workbook);
    const std::vector<Relationship> relationships = read_relationships(package, workbook);
    const QString sheet = target_by_id(relationships, sheet_id);
    if (sheet.isEmpty() || !package.contains(sheet))
        package.damaged();
    // Sized by what the parts say they unpack to, which only sizes the first allocations: a lie costs nothing.
    const QString shared_part = target_by_type(relationships, u"/sharedStrings");
    ImportTable table(shared_part.isEmpty() ? 0 : package.declared_size(shared_part));
    const qsizetype cells = package.declared_size(sheet) / BYTES_PER_CELL;
    table.reserve(cells, cells / 4);
    const qsizetype shared = read_shared_strings(package, relationships, table.pool, fast);
    SheetReader reader(package, table, shared);
    LargePart(package, sheet).parse(reader, fast);
    return table;
}

} // namespace

ImportTable read_xlsx_table(QByteArrayView data, const QString& file_name, qint64 xml_limit)
{
    try {
        return read_workbook(data, file_name, xml_limit, true);
    } catch (const XmlDeclined&) {
        return read_workbook(data, file_name, xml_limit, false);
    }
}

QList<QStringList> read_xlsx(const QByteArray& data, const QString& file_name, qint64 xml_limit)
{
    return read_xlsx_table(data, file_name, xml_limit).rows();
}

} // namespace quillpost

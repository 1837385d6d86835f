#include "services/xlsx_reader.h"

#include "services/ooxml_package.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

using Token = QXmlStreamReader::TokenType;

// Excel's widest sheet ends at column XFD.
constexpr qsizetype MAX_COLUMNS = 16384;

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

// The text of the element just opened (<si> or <is>): its <t>, or the <t> of each formatted run.
// Phonetic hints (<rPh>) are not part of the text.
QString read_rich_text(XmlPart& part)
{
    QString text;
    int depth = 1;
    int phonetic = 0;
    bool in_text = false;
    while (depth > 0) {
        switch (part.next_inside()) {
        case Token::StartElement:
            ++depth;
            phonetic += part.xml.name() == u"rPh";
            in_text = part.xml.name() == u"t";
            break;
        case Token::EndElement:
            --depth;
            phonetic -= part.xml.name() == u"rPh";
            in_text = false;
            break;
        case Token::Characters:
            if (in_text && phonetic == 0)
                text += part.xml.text();
            break;
        default:
            break;
        }
    }
    return unescape(std::move(text));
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

QStringList read_shared_strings(OoxmlPackage& package, const std::vector<Relationship>& relationships)
{
    QStringList strings;
    const QString part = target_by_type(relationships, u"/sharedStrings");
    if (part.isEmpty() || !package.contains(part))
        return strings;
    XmlPart xml(package, part);
    for (Token token = xml.next(); token != Token::EndDocument; token = xml.next())
        if (token == Token::StartElement && xml.xml.name() == u"si")
            strings.append(read_rich_text(xml));
    return strings;
}

// The 0-based column of a cell reference such as "B12"; -1 when it is none.
qsizetype column_of(QStringView reference)
{
    qsizetype column = 0;
    qsizetype letters = 0;
    for (; letters < reference.size() && letters < 4; ++letters) {
        const char16_t c = reference[letters].toUpper().unicode();
        if (c < u'A' || c > u'Z')
            break;
        column = column * 26 + (c - u'A' + 1);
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

// The value types of a cell (its attribute "t").
enum class CellType { Number, Shared, Inline, Boolean, Other };

CellType cell_type(QStringView t)
{
    if (t.isEmpty() || t == u"n")
        return CellType::Number;
    if (t == u"s")
        return CellType::Shared;
    if (t == u"inlineStr")
        return CellType::Inline;
    return t == u"b" ? CellType::Boolean : CellType::Other;
}

class SheetReader final
{
public:
    SheetReader(XmlPart& part, const QStringList& shared) : part(part), shared(shared)
    {
    }

    QList<QStringList> rows()
    {
        QList<QStringList> rows;
        for (Token token = part.next(); token != Token::EndDocument; token = part.next()) {
            if (token != Token::StartElement || part.xml.name() != u"row")
                continue;
            QStringList row = read_row();
            if (!row.isEmpty()) {
                width = row.size();
                rows.append(std::move(row));
            }
        }
        return rows;
    }

private:
    QStringList read_row()
    {
        QStringList row;
        row.reserve(width);
        qsizetype next_column = 0;
        for (;;) {
            const Token token = part.next_inside();
            if (token == Token::StartElement && part.xml.name() == u"c")
                read_cell(row, next_column);
            else if (token == Token::EndElement && part.xml.name() == u"row")
                return row;
        }
    }

    void read_cell(QStringList& row, qsizetype& next_column)
    {
        const QXmlStreamAttributes attributes = part.xml.attributes();
        const QStringView reference = attributes.value("r"_L1);
        const qsizetype column = reference.isEmpty() ? next_column : column_of(reference);
        if (column < 0 || column >= MAX_COLUMNS)
            part.package.damaged();
        next_column = column + 1;
        const CellType type = cell_type(attributes.value("t"_L1));
        QString text = read_cell_content();
        if (text.isEmpty())
            text = cell_text(type);
        if (text.isEmpty())
            return;
        if (column >= row.size()) {
            gap_left -= column - row.size();
            if (gap_left < 0)
                part.package.too_large();
            row.resize(column + 1);
        }
        row[column] = std::move(text);
    }

    // Reads the rest of the cell: its <v> into `value`; the text of an inline string <is> is the result.
    // The formula <f> is skipped, so a formula cell gives its cached value.
    QString read_cell_content()
    {
        value.resize(0);
        QString inline_text;
        bool in_value = false;
        for (Token token = part.next_inside(); token != Token::EndElement || part.xml.name() != u"c";
             token = part.next_inside()) {
            if (token == Token::StartElement) {
                in_value = part.xml.name() == u"v";
                if (part.xml.name() == u"is")
                    inline_text = read_rich_text(part);
            } else if (token == Token::EndElement) {
                in_value = false;
            } else if (token == Token::Characters && in_value) {
                value += part.xml.text();
            }
        }
        return inline_text;
    }

    // The plain text of `value` for the given cell type.
    QString cell_text(CellType type) const
    {
        if (value.isEmpty())
            return {};
        switch (type) {
        case CellType::Shared: {
            bool ok = false;
            const qsizetype index = QStringView(value).trimmed().toLongLong(&ok);
            if (!ok || index < 0 || index >= shared.size())
                part.package.damaged();
            return shared.at(index);
        }
        case CellType::Boolean:
            return value == u"1" ? u"TRUE"_s : value == u"0" ? u"FALSE"_s : value;
        case CellType::Number:
            return number_value(value);
        case CellType::Inline:
        case CellType::Other:
            break;
        }
        return unescape(value);
    }

    XmlPart& part;
    const QStringList& shared;
    QString value;
    qsizetype width = 0; // of the last row, to size the next one at once
    qsizetype gap_left = XLSX_GAP_LIMIT;
};

} // namespace

QString number_text(double value)
{
    const double magnitude = std::fabs(value);
    const auto format = magnitude >= 1e16 || (magnitude != 0 && magnitude < 1e-4) ? std::chars_format::scientific
                                                                                  : std::chars_format::fixed;
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
    if (error != std::errc())
        return QString::number(value, 'g', 17);
    return QString::fromLatin1(buffer, end - buffer);
}

QList<QStringList> read_xlsx(const QByteArray& data, const QString& file_name, qint64 xml_limit)
{
    OoxmlPackage package(data, file_name, xml_limit);
    const QString workbook = workbook_part(package);
    const QString sheet_id = active_sheet_id(package, workbook);
    const std::vector<Relationship> relationships = read_relationships(package, workbook);
    const QString sheet = target_by_id(relationships, sheet_id);
    if (sheet.isEmpty() || !package.contains(sheet))
        package.damaged();
    const QStringList shared = read_shared_strings(package, relationships);
    XmlPart part(package, sheet);
    return SheetReader(part, shared).rows();
}

} // namespace quillpost

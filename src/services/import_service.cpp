#include "services/import_service.h"

#include "services/csv_reader.h"
#include "services/import_text.h"
#include "services/recipient_files.h"
#include "services/xlsx_reader.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

ImportError::ImportError(const QString& text) : Error(text)
{
}

const QStringList KNOWN = {u"name"_s, u"email"_s, u"company"_s, u"last_name"_s, u"first_name"_s};

namespace {

QByteArray read_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ImportError(u"Не удалось открыть файл «%1»: %2"_s.arg(QFileInfo(path).fileName(), file.errorString()));
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw ImportError(u"Не удалось прочитать файл «%1»: %2"_s.arg(QFileInfo(path).fileName(), file.errorString()));
    return data;
}

QByteArrayView without_bom(const QByteArray& data)
{
    const QByteArrayView bytes(data);
    return bytes.startsWith("\xEF\xBB\xBF") ? bytes.sliced(3) : bytes;
}

QList<QStringList> read_txt(const QString& path)
{
    const QByteArray data = read_file(path);
    const QByteArrayView bytes = without_bom(data);
    if (const qsizetype bad = invalid_utf8_at(bytes); bad >= 0)
        throw ImportError(u"Файл «%1» не в кодировке UTF-8: недопустимые байты в строке %2. Сохраните список в UTF-8."_s
                              .arg(QFileInfo(path).fileName())
                              .arg(line_number(bytes, bad)));
    QList<QStringList> rows;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= bytes.size();) {
        const qsizetype length = i < bytes.size() ? line_break_length(bytes, i) : 1;
        if (length == 0) {
            ++i;
            continue;
        }
        const QString line = QString::fromUtf8(bytes.sliced(start, i - start)).trimmed();
        if (!line.isEmpty())
            rows.append(QStringList{line});
        i += length;
        start = i;
    }
    return rows;
}

QList<QStringList> read_csv(const QString& path)
{
    QByteArray bytes = read_file(path);
    const bool bom = bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF");
    if (!bom)
        if (std::optional<QList<QStringList>> records = read_csv_text_if_utf8(bytes))
            return std::move(*records);
    // Spreadsheet programs save in the locale's code page or in UTF-16 too, not only in UTF-8.
    const QByteArray text = spreadsheet_text_as_utf8(std::move(bytes));
    return read_csv_text(text);
}

bool is_blank(const QStringList& row)
{
    return std::all_of(row.begin(), row.end(), [](const QString& cell) {
        return QStringView(cell).trimmed().isEmpty();
    });
}

// Rows without any text are left out, so a file that begins with blank lines still gives its real header row.
Table to_table(QList<QStringList> rows, const QStringList& fixed_headers = {})
{
    rows.removeIf(is_blank);
    Table table;
    if (rows.isEmpty())
        return table;
    if (!fixed_headers.isEmpty()) {
        table.headers = fixed_headers;
        table.rows = std::move(rows);
        return table;
    }
    for (const QString& header : std::as_const(rows.first()))
        table.headers.append(header.trimmed().toLower());
    rows.removeFirst();
    table.rows = std::move(rows);
    return table;
}

} // namespace

Table read_table(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot < 0 ? QString() : name.sliced(dot).toLower();
    if (extension == u".txt")
        return to_table(read_txt(path), {u"email"_s});
    if (extension == u".csv")
        return to_table(read_csv(path));
    if (extension == u".xlsx")
        return to_table(read_xlsx(read_file(path), name));
    throw ImportError(u"Поддерживаются только TXT, CSV и XLSX"_s);
}

namespace {

// The standard fields in the order of KNOWN, after None.
enum class Field { None, Name, Email, Company, LastName, FirstName, Extra, Files };

struct Column
{
    Field field = Field::None;
    QString extra_key;
};

std::vector<Column> column_roles(const QStringList& headers)
{
    std::vector<Column> columns;
    columns.reserve(headers.size());
    for (const QString& header : headers) {
        const QString trimmed = header.trimmed();
        const qsizetype known = KNOWN.indexOf(trimmed.toLower());
        if (known >= 0)
            columns.push_back({Field(known + 1), {}});
        else if (is_files_header(trimmed))
            columns.push_back({Field::Files, {}});
        else if (!trimmed.isEmpty())
            columns.push_back({Field::Extra, trimmed});
        else
            columns.push_back({});
    }
    return columns;
}

// The cell without white space at its ends. Most cells have none and then keep sharing their text.
QString trimmed(const QString& cell)
{
    const auto is_space = [](QChar c) {
        return c.unicode() < 0x80 ? c == u' ' || (c >= u'\t' && c <= u'\r') : c.isSpace();
    };
    if (cell.isEmpty() || (!is_space(cell.front()) && !is_space(cell.back())))
        return cell;
    return cell.trimmed();
}

Recipient make_recipient(const QString& address, const QStringList& row, const std::vector<Column>& columns,
                         qsizetype extra_columns, const QString& folder)
{
    QString files;
    Recipient recipient{address, {}, {}, {}, {}, {}};
    recipient.extra.reserve(size_t(extra_columns));
    const qsizetype count = std::min(row.size(), qsizetype(columns.size()));
    for (qsizetype i = 0; i < count; ++i) {
        const Column& column = columns[size_t(i)];
        switch (column.field) {
        case Field::Name:
            recipient.name = trimmed(row[i]);
            break;
        case Field::Company:
            recipient.company = trimmed(row[i]);
            break;
        case Field::LastName:
            recipient.last_name = trimmed(row[i]);
            break;
        case Field::FirstName:
            recipient.first_name = trimmed(row[i]);
            break;
        case Field::Extra:
            recipient.extra[column.extra_key] = trimmed(row[i]);
            break;
        case Field::Files:
            files += u';' + row[i];
            break;
        case Field::Email:
        case Field::None:
            break;
        }
    }
    // Filled in once every field of the row is known, since a file may be named after any of them.
    if (!files.isEmpty())
        if (QString paths = resolve_files(files, folder, recipient.values()); !paths.isEmpty())
            recipient.extra[FILES_FIELD] = std::move(paths);
    return recipient;
}

// Most addresses are written in lower-case ASCII, which folds to itself: no new text for their key.
QString address_key(const QString& address)
{
    for (const QChar c : address)
        if (c.unicode() >= 0x80 || (c >= u'A' && c <= u'Z'))
            return fold_case(address);
    return address;
}

} // namespace

MappedRows map_rows(const QStringList& headers, const QList<QStringList>& rows, std::optional<qsizetype> email_column,
                    const QString& folder)
{
    const std::vector<Column> columns = column_roles(headers);
    if (!email_column) {
        const auto found = std::find_if(columns.begin(), columns.end(), [](const Column& column) {
            return column.field == Field::Email;
        });
        if (found != columns.end())
            email_column = found - columns.begin();
    }
    if (!email_column || *email_column < 0)
        throw ImportError(u"Не выбрана колонка email"_s);

    const qsizetype extra_columns = std::count_if(columns.begin(), columns.end(), [](const Column& column) {
        return column.field == Field::Extra;
    });
    MappedRows result;
    result.recipients.reserve(size_t(rows.size()));
    QSet<QString> seen;
    seen.reserve(rows.size());
    for (const QStringList& row : rows) {
        const QString address = *email_column < row.size() ? trimmed(row[*email_column]) : QString();
        if (address.isEmpty())
            continue;
        if (!is_valid_email(address)) {
            result.invalid.append(address);
            continue;
        }
        const qsizetype known = seen.size();
        seen.insert(address_key(address));
        if (seen.size() == known)
            continue;
        result.recipients.push_back(make_recipient(address, row, columns, extra_columns, folder));
    }
    return result;
}

} // namespace quillpost

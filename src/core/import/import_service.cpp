#include "core/import/import_service.h"

#include "core/import/csv_reader.h"
#include "core/import/import_text.h"
#include "core/import/large_pages.h"
#include "core/import/recipient_files.h"
#include "core/import/xlsx/xlsx_reader.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const QStringList KNOWN = {u"name"_s, u"email"_s, u"company"_s, u"last_name"_s, u"first_name"_s};

namespace {

LargeBuffer read_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ImportError(u"Не удалось открыть файл «%1»: %2"_s.arg(QFileInfo(path).fileName(), file.errorString()));
    // Room for one byte more than the size shows, to notice a file that grew meanwhile or a device without size.
    LargeBuffer data(std::max<qint64>(file.size(), 0) + 1);
    for (qint64 read = 0;; data.size += read) {
        if (data.size == data.capacity()) {
            LargeBuffer more(data.capacity() * 2);
            std::memcpy(more.data(), data.data(), size_t(data.size));
            more.size = data.size;
            data = std::move(more);
        }
        read = file.read(data.data() + data.size, data.capacity() - data.size);
        if (read <= 0)
            break;
    }
    if (file.error() != QFileDevice::NoError)
        throw ImportError(u"Не удалось прочитать файл «%1»: %2"_s.arg(QFileInfo(path).fileName(), file.errorString()));
    return data;
}

ImportTable read_txt(const QString& path)
{
    const LargeBuffer data = read_file(path);
    QByteArrayView bytes = data.view();
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes = bytes.sliced(3);
    if (const qsizetype bad = invalid_utf8_at(bytes); bad >= 0)
        throw ImportError(u"Файл «%1» не в кодировке UTF-8: недопустимые байты в строке %2. Сохраните список в UTF-8."_s
                              .arg(QFileInfo(path).fileName())
                              .arg(line_number(bytes, bad)));
    ImportTable table(bytes.size() + 1);
    qsizetype start = 0;
    for (qsizetype i = 0; i <= bytes.size();) {
        const qsizetype length = i < bytes.size() ? line_break_length(bytes, i) : 1;
        if (length == 0) {
            ++i;
            continue;
        }
        const QString line = QString::fromUtf8(bytes.sliced(start, i - start)).trimmed();
        if (!line.isEmpty()) {
            table.add_cell(table.pool.add(line));
            table.end_row();
        }
        i += length;
        start = i;
    }
    table.finish({u"email"_s});
    return table;
}

ImportTable read_csv(const QString& path)
{
    const LargeBuffer bytes = read_file(path);
    const QByteArrayView view = bytes.view();
    const bool utf8_bom = view.startsWith("\xEF\xBB\xBF");
    std::optional<ImportTable> table;
    if (!view.startsWith("\xFF\xFE") && !view.startsWith("\xFE\xFF"))
        table = read_csv_text_if_utf8(utf8_bom ? view.sliced(3) : view);
    // Spreadsheet programs save in the locale's code page or in UTF-16 too, not only in UTF-8.
    if (!table)
        table = read_csv_text(spreadsheet_text_as_utf8(view.toByteArray()));
    table->finish();
    return std::move(*table);
}

} // namespace

ImportTable read_import(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot < 0 ? QString() : name.sliced(dot).toLower();
    if (extension == u".txt")
        return read_txt(path);
    if (extension == u".csv")
        return read_csv(path);
    if (extension == u".xlsx") {
        ImportTable table = read_xlsx_table(read_file(path).view(), name);
        table.finish();
        return table;
    }
    throw ImportError(u"Поддерживаются только TXT, CSV и XLSX"_s);
}

Table read_table(const QString& path)
{
    const ImportTable table = read_import(path);
    return {table.headers, table.rows()};
}

namespace {

// The standard fields in the order of KNOWN, after None.
enum class Field { None, Name, Email, Company, LastName, FirstName, Extra, Files };

struct Column
{
    Field field = Field::None;
    QString extra_key; // when not empty, the cell is also an extra field under this name
};

// The headers of Russian lists, and the hyphenated address, that name a standard field as well.
Field standard_alias(const QString& header)
{
    static const std::pair<QString, Field> ALIASES[] = {
        {u"e-mail"_s, Field::Email},        {u"эл. почта"_s, Field::Email},  {u"электронная почта"_s, Field::Email},
        {u"почта"_s, Field::Email},         {u"фио"_s, Field::Name},         {u"имя и фамилия"_s, Field::Name},
        {u"имя"_s, Field::FirstName},       {u"фамилия"_s, Field::LastName}, {u"компания"_s, Field::Company},
        {u"организация"_s, Field::Company},
    };
    for (const auto& [alias, field] : ALIASES)
        if (header == alias)
            return field;
    return Field::Extra;
}

std::vector<Column> column_roles(const QStringList& headers)
{
    std::vector<Column> columns;
    columns.reserve(headers.size());
    bool english[int(Field::Files) + 1] = {}; // by field: named by one of KNOWN
    for (const QString& header : headers) {
        const QString trimmed = header.trimmed();
        const QString lower = trimmed.toLower();
        const qsizetype known = KNOWN.indexOf(lower);
        if (known >= 0) {
            columns.push_back({Field(known + 1), {}});
            english[known + 1] = true;
        } else if (is_files_header(trimmed)) {
            columns.push_back({Field::Files, {}});
        } else if (!trimmed.isEmpty()) {
            // The column keeps its own name as well, so that {имя} works beside {first_name}.
            columns.push_back({standard_alias(lower), trimmed});
        } else {
            columns.push_back({});
        }
    }
    // Lists that name a field in both languages filled it from the English column before Russian names
    // were read, and still do.
    for (Column& column : columns)
        if (!column.extra_key.isEmpty() && english[int(column.field)])
            column.field = Field::Extra;
    return columns;
}

// The rows a mapping reads: the lists of a caller, or a table read from a file.
class ListRows final
{
public:
    explicit ListRows(const QList<QStringList>& rows) : rows(rows)
    {
    }
    qsizetype size() const
    {
        return rows.size();
    }
    qsizetype width(qsizetype row) const
    {
        return rows[row].size();
    }
    QStringView view(qsizetype row, qsizetype column) const
    {
        return rows[row][column];
    }
    QString text(qsizetype row, qsizetype column) const
    {
        return rows[row][column];
    }

private:
    const QList<QStringList>& rows;
};

// The cell without white space at its ends. Most cells have none and then keep sharing their text.
template <class Rows>
QString trimmed(const Rows& rows, qsizetype row, qsizetype column)
{
    const QStringView cell = rows.view(row, column);
    // No character from U+0100 to U+167F is a space: a cell ending in Cyrillic needs no lookup.
    const auto is_space = [](QChar c) {
        if (c.unicode() < 0x80)
            return c == u' ' || (c >= u'\t' && c <= u'\r');
        return (c.unicode() < 0x100 || c.unicode() >= 0x1680) && c.isSpace();
    };
    if (cell.isEmpty() || (!is_space(cell.front()) && !is_space(cell.back())))
        return rows.text(row, column);
    return cell.trimmed().toString();
}

template <class Rows>
Recipient make_recipient(const QString& address, const Rows& rows, qsizetype row, const std::vector<Column>& columns,
                         qsizetype extra_columns, FilesResolver& resolver)
{
    QString files;
    Recipient recipient{address, {}, {}, {}, {}, {}};
    recipient.extra.reserve(size_t(extra_columns));
    const qsizetype count = std::min(rows.width(row), qsizetype(columns.size()));
    for (qsizetype i = 0; i < count; ++i) {
        const Column& column = columns[size_t(i)];
        if (column.field == Field::Files) {
            files += u';';
            files += rows.view(row, i);
            continue;
        }
        if (column.field == Field::None || (column.field == Field::Email && column.extra_key.isEmpty()))
            continue;
        QString value = trimmed(rows, row, i);
        switch (column.field) {
        case Field::Name:
            recipient.name = value;
            break;
        case Field::Company:
            recipient.company = value;
            break;
        case Field::LastName:
            recipient.last_name = value;
            break;
        case Field::FirstName:
            recipient.first_name = value;
            break;
        default:
            break;
        }
        if (!column.extra_key.isEmpty())
            recipient.extra[column.extra_key] = std::move(value);
    }
    // Filled in once every field of the row is known, since a file may be named after any of them.
    // The header row is the first the user sees, and the rows follow it.
    if (!files.isEmpty())
        if (QString paths = resolver.resolve(files, recipient.values(), row + 2, address); !paths.isEmpty())
            recipient.extra[FILES_FIELD] = std::move(paths);
    return recipient;
}

// What the first look at a row's address found, in place of its hash; no valid address hashes to these.
constexpr quint32 NO_ADDRESS = 0;
constexpr quint32 INVALID = 1;

// Most addresses are written in lower-case ASCII, which folds to itself.
bool folds(QStringView address)
{
    return std::any_of(address.begin(), address.end(), [](QChar c) {
        return c.unicode() >= 0x80 || (c >= u'A' && c <= u'Z');
    });
}

// The addresses kept so far, found by their case-folded form in one table of slots: a set of strings would
// allocate for every address, and the addresses themselves are at hand in the recipients.
class SeenAddresses final
{
public:
    SeenAddresses(qsizetype expected, const std::vector<Recipient>& kept) : kept(kept)
    {
        qsizetype capacity = 64;
        while (capacity < expected * 2)
            capacity *= 2;
        slots.resize(capacity);
        std::fill_n(slots.data(), capacity, Slot());
    }

    // The hash by which an address is looked up: that of its case-folded form.
    static quint32 hash_of(QStringView address)
    {
        const auto hash = quint32(folds(address) ? qHash(fold_case(address)) : qHash(address));
        return hash > INVALID ? hash : hash + 2;
    }

    // Brings the slot of a hash into the cache ahead of its use: with a hundred thousand addresses the
    // table is larger than the cache, and waiting for each slot in turn is most of the time spent on it.
    void prefetch(quint32 hash) const
    {
#if defined(__GNUC__)
        __builtin_prefetch(slots.data() + (qsizetype(hash) & (slots.size() - 1)));
#else
        Q_UNUSED(hash);
#endif
    }

    // True for an address not met before, which is then to be kept as the next recipient.
    bool insert(const QString& address, quint32 hash)
    {
        const qsizetype mask = slots.size() - 1;
        qsizetype i = qsizetype(hash) & mask;
        if (slots[i].recipient != 0) {
            const QString folded = folds(address) ? fold_case(address) : address;
            for (; slots[i].recipient != 0; i = (i + 1) & mask)
                if (slots[i].hash == hash && same_key(kept[slots[i].recipient - 1].email, folded))
                    return false;
        }
        slots[i] = {hash, quint32(kept.size() + 1)};
        if (2 * (kept.size() + 1) > size_t(slots.size()))
            grow();
        return true;
    }

private:
    struct Slot
    {
        quint32 hash = 0;
        quint32 recipient = 0; // 1 + its index among the kept, 0 for a free slot
    };

    static bool same_key(const QString& email, QStringView key)
    {
        return folds(email) ? fold_case(email) == key : email == key;
    }

    void grow()
    {
        const LargeArray<Slot> old = std::move(slots);
        slots = LargeArray<Slot>();
        slots.resize(old.size() * 2);
        std::fill_n(slots.data(), slots.size(), Slot());
        const qsizetype mask = slots.size() - 1;
        for (qsizetype j = 0; j < old.size(); ++j) {
            if (old[j].recipient == 0)
                continue;
            qsizetype i = qsizetype(old[j].hash) & mask;
            while (slots[i].recipient != 0)
                i = (i + 1) & mask;
            slots[i] = old[j];
        }
    }

    const std::vector<Recipient>& kept;
    LargeArray<Slot> slots;
};

// "email" itself, else the first of its other names: an English name wins over Russian ones in column_roles.
std::optional<qsizetype> address_column(const std::vector<Column>& columns)
{
    const auto found = std::find_if(columns.begin(), columns.end(), [](const Column& column) {
        return column.field == Field::Email;
    });
    if (found == columns.end())
        return std::nullopt;
    return found - columns.begin();
}

template <class Rows>
MappedRows map(const QStringList& headers, const Rows& rows, std::optional<qsizetype> email_column,
               const QString& folder)
{
    const std::vector<Column> columns = column_roles(headers);
    if (!email_column)
        email_column = address_column(columns);
    if (!email_column || *email_column < 0)
        throw ImportError(u"Не выбрана колонка email"_s);

    const qsizetype extra_columns = std::count_if(columns.begin(), columns.end(), [](const Column& column) {
        return !column.extra_key.isEmpty();
    });
    MappedRows result;
    result.recipients.reserve(
        size_t(large_page_capacity(rows.size() * qsizetype(sizeof(Recipient))) / qsizetype(sizeof(Recipient))));
    advise_large_pages(result.recipients.data(), qsizetype(result.recipients.capacity() * sizeof(Recipient)));
    // The addresses are checked and hashed first, so that their slots can be fetched ahead.
    const qsizetype column = *email_column;
    LargeArray<quint32> hashes; // NO_ADDRESS, INVALID or the hash of a valid address
    hashes.resize(rows.size());
    for (qsizetype row = 0; row < rows.size(); ++row) {
        const QStringView address = column < rows.width(row) ? rows.view(row, column).trimmed() : QStringView();
        hashes[row] = address.isEmpty()          ? NO_ADDRESS
                      : !is_valid_email(address) ? INVALID
                                                 : SeenAddresses::hash_of(address);
    }
    constexpr qsizetype AHEAD = 16;
    SeenAddresses seen(rows.size(), result.recipients);
    FilesResolver resolver(folder);
    for (qsizetype row = 0; row < rows.size(); ++row) {
        if (row + AHEAD < rows.size() && hashes[row + AHEAD] > INVALID)
            seen.prefetch(hashes[row + AHEAD]);
        if (hashes[row] == NO_ADDRESS)
            continue;
        const QString address = trimmed(rows, row, column);
        if (hashes[row] == INVALID)
            result.invalid.append(address);
        else if (seen.insert(address, hashes[row]))
            result.recipients.push_back(make_recipient(address, rows, row, columns, extra_columns, resolver));
    }
    return result;
}

} // namespace

std::optional<qsizetype> address_column(const QStringList& headers)
{
    return address_column(column_roles(headers));
}

MappedRows map_rows(const QStringList& headers, const QList<QStringList>& rows, std::optional<qsizetype> email_column,
                    const QString& folder)
{
    return map(headers, ListRows(rows), email_column, folder);
}

MappedRows map_table(const ImportTable& table, std::optional<qsizetype> email_column, const QString& folder)
{
    return map(table.headers, table, email_column, folder);
}

QStringList address_cells(const ImportTable& table)
{
    QStringList cells;
    cells.reserve(table.size() + 1);
    const std::optional<qsizetype> named = address_column(table.headers);
    const qsizetype column = named.value_or(0);
    if (!named && !table.headers.isEmpty() && table.headers.first().contains(u'@'))
        cells.append(table.headers.first());
    for (qsizetype row = 0; row < table.size(); ++row) {
        if (column < table.width(row) && !table.view(row, column).trimmed().isEmpty())
            cells.append(table.text(row, column));
    }
    return cells;
}

} // namespace quillpost

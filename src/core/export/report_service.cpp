#include "core/export/report_service.h"

#include "core/store/campaign_service.h"
#include "core/store/statuses.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const QStringList EXPORT_COLUMNS = {u"email"_s, u"name"_s, u"status"_s, u"time"_s, u"error"_s};
const QString EXPORT_SHEET = u"Результат"_s;

namespace {

// The most characters a worksheet cell holds.
constexpr qsizetype CELL_LIMIT = 32767;

// From UTF-16 the path library makes the system's own form: wide characters on Windows, UTF-8
// (the file name encoding Qt assumes) elsewhere.
std::filesystem::path native_path(const QString& path)
{
    return std::filesystem::path(path.toStdU16String());
}

void append_field(QByteArray& out, const QString& field)
{
    const QByteArray utf8 = field.toUtf8();
    // RFC 4180 section 2: quotes only around a field with a comma, a quote or a line break.
    if (!utf8.contains(',') && !utf8.contains('"') && !utf8.contains('\n') && !utf8.contains('\r')) {
        out += utf8;
        return;
    }
    out += '"';
    for (const char c : utf8) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// A target the user marked read-only keeps its content: a rename would replace it regardless on
// POSIX, so the flag is honoured here on every system alike.
void refuse_read_only(const QString& path)
{
    const QFileInfo info(path);
    if (info.isDir())
        throw ExportError(u"по этому пути находится папка"_s);
    if (info.exists() && !(info.permissions() & QFileDevice::WriteOwner))
        throw ExportError(u"файл доступен только для чтения"_s);
}

void write_beside_then_replace(const QString& path, const std::function<void(const QString& temp)>& write)
{
    refuse_read_only(path);
    const QFileInfo target(path);
    QTemporaryFile temp(target.absolutePath() + u"/."_s + target.fileName() + u".XXXXXX"_s);
    if (!temp.open())
        throw ExportError(u"не удалось создать файл в папке «"_s + QDir::toNativeSeparators(target.absolutePath()) +
                          u"»: "_s + temp.errorString());
    temp.close();
    write(temp.fileName());
    const QFileDevice::Permissions permissions = target.exists() ? target.permissions()
                                                                 : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                       QFileDevice::ReadGroup | QFileDevice::ReadOther;
    QFile::setPermissions(temp.fileName(), permissions);
    std::error_code error;
    std::filesystem::rename(native_path(temp.fileName()), native_path(path), error);
    if (error)
        throw ExportError(u"не удалось заменить файл: "_s + QString::fromLocal8Bit(error.message()));
}

// A cell breaks lines with LF alone; a CR would be stored as the escape _x000D_, which not every reader decodes.
QString cell_text(const QString& value)
{
    if (!value.contains(u'\r'))
        return value;
    QString text = value;
    text.replace(u"\r\n"_s, u"\n"_s).replace(u'\r', u'\n');
    return text;
}

struct ZipClose
{
    void operator()(zip_t* archive) const
    {
        zip_discard(archive);
    }
};

struct ZipFileClose
{
    void operator()(zip_file_t* file) const
    {
        zip_fclose(file);
    }
};

// The end of a part of the package, what stays of it after unpacking it all; none when the part is
// missing or cannot be unpacked.
std::optional<QByteArray> part_tail(zip_t* archive, const char* part)
{
    constexpr qsizetype keep = 64 * 1024;
    const std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen(archive, part, ZIP_FL_NOCASE));
    if (!file)
        return std::nullopt;
    QByteArray tail;
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), zip_uint64_t(buffer.size()));
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        tail.append(buffer.constData(), qsizetype(got));
        if (tail.size() > 2 * keep)
            tail.remove(0, tail.size() - keep);
    }
    return tail.trimmed();
}

// The library keeps the worksheet in a temporary file of the system and does not notice when writing
// it fails (a full disk there), which would leave a workbook cut short without an error. The parts it
// copied from there must end as XML ends, with the last row in place.
void check_workbook(const QString& path, qsizetype last_row)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ExportError(u"не удалось прочитать записанный файл: "_s + file.errorString());
    const QByteArray data = file.readAll();
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data.constData(), zip_uint64_t(data.size()), 0, &error);
    std::unique_ptr<zip_t, ZipClose> archive(source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr);
    if (source && !archive)
        zip_source_free(source);
    zip_error_fini(&error);
    if (archive) {
        const std::optional<QByteArray> sheet = part_tail(archive.get(), "xl/worksheets/sheet1.xml");
        const bool has_strings = zip_name_locate(archive.get(), "xl/sharedStrings.xml", ZIP_FL_NOCASE) >= 0;
        const std::optional<QByteArray> strings =
            has_strings ? part_tail(archive.get(), "xl/sharedStrings.xml") : std::optional<QByteArray>("</sst>");
        const QByteArray row = "<row r=\"" + QByteArray::number(last_row) + '"';
        if (sheet && sheet->endsWith("</worksheet>") && strings && strings->endsWith("</sst>") &&
            (last_row == 0 || sheet->contains(row)))
            return;
    }
    throw ExportError(u"не удалось записать файл целиком"_s);
}

struct WorkbookClose
{
    void operator()(lxw_workbook* workbook) const
    {
        workbook_close(workbook);
    }
};

} // namespace

ExportError::ExportError(const QString& text) : Error(text)
{
}

ExportFormat export_format(const QString& path)
{
    return path.endsWith(u".csv"_s, Qt::CaseInsensitive) ? ExportFormat::csv : ExportFormat::xlsx;
}

QByteArray csv_bytes(const QList<QStringList>& rows)
{
    QByteArray out("\xEF\xBB\xBF");
    out.reserve(rows.size() * 80);
    for (const QStringList& row : rows) {
        for (qsizetype i = 0; i < row.size(); ++i) {
            if (i > 0)
                out += ',';
            append_field(out, row[i]);
        }
        out += "\r\n";
    }
    return out;
}

void write_csv(const QString& path, const QList<QStringList>& rows)
{
    const QByteArray bytes = csv_bytes(rows);
    write_beside_then_replace(path, [&bytes](const QString& temp) {
        QFile file(temp);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
            !file.flush())
            throw ExportError(u"не удалось записать файл: "_s + file.errorString());
        file.close();
        if (file.error() != QFileDevice::NoError)
            throw ExportError(u"не удалось записать файл: "_s + file.errorString());
    });
}

void write_xlsx(const QString& path, const QList<QStringList>& rows)
{
    write_beside_then_replace(path, [&rows](const QString& temp) {
        const QByteArray file_name = QFile::encodeName(temp);
        lxw_workbook_options options{};
        std::unique_ptr<lxw_workbook, WorkbookClose> workbook(workbook_new_opt(file_name.constData(), &options));
        if (!workbook)
            throw ExportError(u"не удалось создать книгу XLSX"_s);
        lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), EXPORT_SHEET.toUtf8().constData());
        if (!sheet)
            throw ExportError(u"не удалось создать лист книги XLSX"_s);
        qsizetype last_row = 0; // numbered from 1, as the sheet numbers them
        for (qsizetype r = 0; r < rows.size(); ++r) {
            const QStringList& row = rows[r];
            for (qsizetype c = 0; c < row.size(); ++c) {
                if (row[c].isEmpty())
                    continue;
                const QByteArray text = cut_code_points(cell_text(row[c]), CELL_LIMIT).toUtf8();
                const lxw_error rc =
                    worksheet_write_string(sheet, lxw_row_t(r), lxw_col_t(c), text.constData(), nullptr);
                if (rc != LXW_NO_ERROR)
                    throw ExportError(u"не удалось записать ячейку: "_s + QString::fromUtf8(lxw_strerror(rc)));
                last_row = r + 1;
            }
        }
        const lxw_error rc = workbook_close(workbook.release());
        if (rc != LXW_NO_ERROR)
            throw ExportError(u"не удалось записать файл: "_s + QString::fromUtf8(lxw_strerror(rc)));
        check_workbook(temp, last_row);
    });
}

void export_table(const QString& path, const QList<QStringList>& rows)
{
    if (export_format(path) == ExportFormat::csv)
        write_csv(path, rows);
    else
        write_xlsx(path, rows);
}

QString history_text(Database& db)
{
    const std::vector<Row> rows =
        db.fetch_all(u"SELECT c.*,COUNT(r.id) total,SUM(r.status=?) sent,SUM(r.status=?) errors "
                     u"FROM campaigns c LEFT JOIN campaign_recipients r ON r.campaign_id=c.id "
                     u"GROUP BY c.id ORDER BY c.id DESC"_s,
                     {RecipientStatus::sent, RecipientStatus::error});
    if (rows.empty())
        return u"История пуста"_s;
    QStringList lines;
    lines.reserve(qsizetype(rows.size()));
    for (const Row& row : rows)
        lines.append(row.text(u"created_at") + u" — "_s + row.text(u"subject") + u" — "_s + row.text(u"status") +
                     u": "_s + QString::number(row.integer(u"sent")) + u'/' + QString::number(row.integer(u"total")) +
                     u" отправлено, ошибок "_s + QString::number(row.integer(u"errors")));
    return lines.join(u'\n');
}

} // namespace quillpost

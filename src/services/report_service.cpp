#include "services/report_service.h"

#include "services/campaign_service.h"
#include "services/ooxml_package.h"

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
#include <system_error>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const QStringList EXPORT_COLUMNS = {u"email"_s, u"name"_s, u"status"_s, u"time"_s, u"error"_s};
const QString EXPORT_SHEET = u"Результат"_s;

namespace {

// The most characters a worksheet cell holds.
constexpr qsizetype CELL_LIMIT = 32767;

std::filesystem::path native_path(const QString& path)
{
#ifdef _WIN32
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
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

// The end of a part of the package: what stays of it after unpacking it all.
QByteArray part_tail(OoxmlPackage& package, const QString& part)
{
    constexpr qsizetype keep = 64 * 1024;
    const auto file = package.open(part);
    QByteArray tail;
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), zip_uint64_t(buffer.size()));
        if (got < 0)
            package.damaged();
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
    try {
        const QByteArray data = file.readAll(); // the package reads from it, without a copy
        OoxmlPackage package(data, QFileInfo(path).fileName(), std::numeric_limits<qint64>::max());
        const QByteArray sheet = part_tail(package, u"xl/worksheets/sheet1.xml"_s);
        const bool strings_complete = !package.contains(u"xl/sharedStrings.xml"_s) ||
                                      part_tail(package, u"xl/sharedStrings.xml"_s).endsWith("</sst>");
        const QByteArray row = "<row r=\"" + QByteArray::number(last_row) + '"';
        if (sheet.endsWith("</worksheet>") && strings_complete && (last_row == 0 || sheet.contains(row)))
            return;
    } catch (const Error&) {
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
        db.fetch_all(u"SELECT c.*,COUNT(r.id) total,SUM(r.status='sent') sent,SUM(r.status='error') errors "
                     u"FROM campaigns c LEFT JOIN campaign_recipients r ON r.campaign_id=c.id "
                     u"GROUP BY c.id ORDER BY c.id DESC"_s);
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

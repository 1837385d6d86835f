#include "core/import/import_service.h"

#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

constexpr int ROWS = 100'000;
const QStringList HEADERS = {u"Email"_s,   u"Name"_s,  u"First_Name"_s, u"Last_Name"_s,
                             u"Company"_s, u"Город"_s, u"Баланс"_s,     u"Заметка"_s};
const QStringList CITIES = {u"Москва"_s, u"Омск"_s, u"Казань"_s, u"Пермь"_s, u"Тверь"_s};

// One row of a typical recipient list; every 20th address repeats an earlier one in capitals.
QStringList row_values(int i)
{
    const QString address = i % 20 == 19 ? u"USER%1@EXAMPLE%2.RU"_s.arg(i - 7).arg((i - 7) % 100)
                                         : u"user%1@example%2.ru"_s.arg(i).arg(i % 100);
    return {address,
            u"Имя%1 Фамилия%2"_s.arg(i % 500).arg(i % 700),
            u"Имя%1"_s.arg(i % 500),
            u"Фамилия%1"_s.arg(i % 700),
            u"ООО «Компания %1»"_s.arg(i % 1000),
            CITIES[i % CITIES.size()],
            QString::number(i * 1.5),
            u"заметка, номер %1"_s.arg(i)};
}

// The files live in the temporary folder across runs, so that a run measured from outside (peak memory
// with /usr/bin/time -v and --benchmark_filter) sees the import and not the making of its input.
class Files final
{
public:
    static const Files& get()
    {
        static const Files files;
        return files;
    }

    QString csv;
    QString xlsx;

private:
    Files()
        : csv(QDir::temp().filePath(u"quillpost-bench-import-1/recipients.csv"_s)),
          xlsx(QDir::temp().filePath(u"quillpost-bench-import-1/recipients.xlsx"_s))
    {
        QDir().mkpath(QFileInfo(csv).path());
        if (!QFileInfo::exists(csv))
            write_csv(csv + u".part"_s);
        if (!QFileInfo::exists(xlsx))
            write_xlsx(xlsx + u".part"_s);
    }

    void write_csv(const QString& part) const
    {
        QByteArray text = HEADERS.join(u';').toUtf8() + "\r\n";
        for (int i = 0; i < ROWS; ++i) {
            QStringList values = row_values(i);
            values.last() = u'"' + values.last() + u'"';
            text += values.join(u';').toUtf8() + "\r\n";
        }
        QFile file(part);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.rename(csv))
            qFatal("cannot write the CSV file");
    }

    // Shared strings and a number column, as a spreadsheet program saves a list.
    void write_xlsx(const QString& part) const
    {
        lxw_workbook* book = workbook_new(QFile::encodeName(part).constData());
        lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
        for (int c = 0; c < HEADERS.size(); ++c)
            worksheet_write_string(sheet, 0, lxw_col_t(c), HEADERS[c].toUtf8().constData(), nullptr);
        for (int i = 0; i < ROWS; ++i) {
            const QStringList values = row_values(i);
            for (int c = 0; c < values.size(); ++c) {
                if (c == 6)
                    worksheet_write_number(sheet, lxw_row_t(i + 1), lxw_col_t(c), i * 1.5, nullptr);
                else
                    worksheet_write_string(sheet, lxw_row_t(i + 1), lxw_col_t(c), values[c].toUtf8().constData(),
                                           nullptr);
            }
        }
        if (workbook_close(book) != LXW_NO_ERROR || !QFile::rename(part, xlsx))
            qFatal("cannot write the XLSX file");
    }
};

// As the window imports: the compact table, its rows mapped to recipients that share its texts.
void read_and_map(benchmark::State& state, const QString& path)
{
    for (auto _ : state) {
        const ImportTable table = read_import(path);
        const MappedRows mapped = map_table(table);
        benchmark::DoNotOptimize(mapped.recipients.data());
        if (mapped.recipients.size() != size_t(ROWS - ROWS / 20))
            state.SkipWithError("wrong number of recipients");
    }
    state.SetItemsProcessed(state.iterations() * ROWS);
    state.counters["file_MiB"] = double(QFile(path).size()) / (1024.0 * 1024.0);
}

void BM_csv_read_and_map(benchmark::State& state)
{
    read_and_map(state, Files::get().csv);
}

void BM_xlsx_read_and_map(benchmark::State& state)
{
    read_and_map(state, Files::get().xlsx);
}

void BM_read_only(benchmark::State& state, bool xlsx)
{
    const QString path = xlsx ? Files::get().xlsx : Files::get().csv;
    for (auto _ : state)
        benchmark::DoNotOptimize(read_import(path).size());
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_csv_read(benchmark::State& state)
{
    BM_read_only(state, false);
}

void BM_xlsx_read(benchmark::State& state)
{
    BM_read_only(state, true);
}

// Every cell a string of its own in lists of rows, for callers that want them so.
void BM_csv_read_table(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(read_table(Files::get().csv).rows.size());
    state.SetItemsProcessed(state.iterations() * ROWS);
}

void BM_map_rows(benchmark::State& state)
{
    const ImportTable table = read_import(Files::get().csv);
    for (auto _ : state)
        benchmark::DoNotOptimize(map_table(table).recipients.size());
    state.SetItemsProcessed(state.iterations() * ROWS);
}

} // namespace

BENCHMARK(BM_csv_read_and_map)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xlsx_read_and_map)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_csv_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_xlsx_read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_csv_read_table)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_map_rows)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

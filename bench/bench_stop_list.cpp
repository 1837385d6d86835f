#include "core/import/import_service.h"
#include "core/store/db.h"
#include "core/store/stop_list.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

constexpr int LINES = 100'000;

// A list as users keep them: mostly addresses, some whole domains, a few typing slips and repeats.
QByteArray list_text()
{
    QByteArray text;
    for (int i = 0; i < LINES; ++i) {
        if (i % 50 == 7)
            text += "@domain" + QByteArray::number(i) + ".ru\r\n";
        else if (i % 200 == 11)
            text += "broken-line-" + QByteArray::number(i) + "\r\n";
        else if (i % 100 == 13)
            text += "USER" + QByteArray::number(i - 1) + "@EXAMPLE.RU\r\n";
        else
            text += "user" + QByteArray::number(i) + "@example.ru\r\n";
    }
    return text;
}

// The whole import of a 100,000-line TXT file into an empty stop list: read, validate, store in one transaction.
void BM_stop_list_import_100k(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"stop.txt"_s);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            state.SkipWithError("cannot write the input");
            return;
        }
        file.write(list_text());
    }
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<Database>(dir.filePath(u"q%1.sqlite3"_s.arg(round++)));
        StopList list(*db);
        state.ResumeTiming();
        const StopAddMany result = list.add_many(address_cells(read_import(path)), u"импорт"_s);
        benchmark::DoNotOptimize(result.added);
        state.PauseTiming();
        if (result.added < LINES * 9 / 10 || result.malformed.size() != LINES / 200)
            state.SkipWithError("unexpected counts");
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * LINES);
}
BENCHMARK(BM_stop_list_import_100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// Checking a 100,000-recipient campaign against a 100,000-entry list, as a start does.
void BM_stop_set_check_100k(benchmark::State& state)
{
    QSet<QString> entries;
    QStringList addresses;
    for (int i = 0; i < LINES; ++i) {
        entries.insert(u"user%1@example.ru"_s.arg(i * 2));
        addresses.append(u"User%1@Example.ru"_s.arg(i));
    }
    const StopSet set(std::move(entries));
    for (auto _ : state) {
        int found = 0;
        for (const QString& address : addresses)
            found += set.contains(address) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * LINES);
}
BENCHMARK(BM_stop_set_check_100k)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

#include "core/store/db.h"
#include "core/store/campaign_service.h"
#include "ui/main_window.h"

#include <benchmark/benchmark.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTableView>

#include <malloc.h>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

constexpr int RECIPIENTS = 100'000;

// Resident memory of this process in MiB, as the system counts it.
double resident_mib()
{
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// A database with one interrupted campaign of 100,000 recipients, half of them sent and some
// failed, kept in the temporary folder across runs so that a run measured from outside sees the
// window and not the making of its data.
class Campaign final
{
public:
    static const Campaign& get()
    {
        static const Campaign campaign;
        return campaign;
    }

    QString path;
    qint64 id = 0;

private:
    Campaign() : path(QDir::temp().filePath(u"quillpost-bench-queue-1/quillpost.sqlite3"_s))
    {
        const bool fresh = !QFileInfo::exists(path);
        QDir().mkpath(QFileInfo(path).path());
        Database db(path);
        CampaignService campaigns(db);
        if (!fresh) {
            id = campaigns.resumable()->integer(u"id");
            return;
        }
        CampaignDraft draft;
        draft.subject = u"Здравствуйте, {name}"_s;
        draft.body = u"Текст письма для {name} из {company}."_s;
        draft.sender_email = u"sender@example.ru"_s;
        for (int i = 0; i < RECIPIENTS; ++i)
            draft.recipients.push_back({u"user%1@example%2.ru"_s.arg(i).arg(i % 100),
                                        u"Имя%1 Фамилия%2"_s.arg(i % 500).arg(i % 700), u"Имя%1"_s.arg(i % 500),
                                        u"Фамилия%1"_s.arg(i % 700), u"ООО «Компания %1»"_s.arg(i % 1000)});
        id = campaigns.create(draft);
        db.execute(u"UPDATE campaign_recipients SET status='sent',sent_at='2026-12-15T09:00:00+03:00' "
                   u"WHERE campaign_id=? AND id % 2 = 0"_s,
                   {id});
        db.execute(u"UPDATE campaign_recipients SET status='error',error='550 5.1.1 Нет такого ящика' "
                   u"WHERE campaign_id=? AND id % 97 = 1"_s,
                   {id});
        campaigns.campaign_status(id, u"running"_s);
        campaigns.campaign_status(id, u"paused"_s);
    }
};

// What the user waits for at start: the window built with the interrupted campaign restored
// into its queue, shown and painted once.
void BM_window_restores_campaign(benchmark::State& state)
{
    const Campaign& campaign = Campaign::get();
    Database db(campaign.path);
    const double before = resident_mib();
    double peak = before;
    double held = 0;
    for (auto _ : state) {
        MainWindow window(db);
        window.show();
        window.table->viewport()->repaint();
        QApplication::processEvents();
        peak = std::max(peak, resident_mib());
        // What the loaded window keeps, once the allocator has given back the rows read for it.
        malloc_trim(0);
        held = resident_mib() - before;
        if (window.table->model()->rowCount() != RECIPIENTS)
            state.SkipWithError("the campaign was not restored");
    }
    // Run it alone (--benchmark_filter) for a figure that no earlier benchmark has inflated.
    state.counters["window_MiB"] = peak - before;
    state.counters["window_held_MiB"] = held;
    state.counters["process_MiB"] = peak;
}
BENCHMARK(BM_window_restores_campaign)->Unit(benchmark::kMillisecond)->Iterations(1);

// The queue alone, filled again for a campaign (what a start does after storing it).
void BM_load_queue(benchmark::State& state)
{
    const Campaign& campaign = Campaign::get();
    Database db(campaign.path);
    MainWindow window(db);
    window.show();
    for (auto _ : state) {
        window.load_queue(campaign.id);
        QApplication::processEvents();
    }
}
BENCHMARK(BM_load_queue)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the window does for each letter of a running campaign: two reports for the last row
// (the worst place for a search from the top) and the statistics.
void BM_worker_report(benchmark::State& state)
{
    const Campaign& campaign = Campaign::get();
    Database db(campaign.path);
    MainWindow window(db);
    window.show();
    const qint64 last = window.table->model()->index(RECIPIENTS - 1, 0).data(Qt::UserRole).toLongLong();
    const Stats stats = window.campaigns->stats(campaign.id);
    for (auto _ : state) {
        window.row_changed(last, u"sending"_s, QString());
        window.row_changed(last, u"sent"_s, QString());
        window.update_stats(stats);
        QApplication::processEvents();
    }
}
BENCHMARK(BM_worker_report)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

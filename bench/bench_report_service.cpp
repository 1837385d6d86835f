#include "core/store/db.h"
#include "core/store/campaign_service.h"
#include "core/export/report_service.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

constexpr int RECIPIENTS = 100'000;

// A database holding one finished campaign of RECIPIENTS recipients: most sent with a time, some in
// error with a server's reply, some still pending.
class Campaign final
{
public:
    static Campaign& get()
    {
        static Campaign campaign;
        return campaign;
    }

    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<CampaignService> campaigns;
    qint64 id = 0;

private:
    Campaign()
    {
        db = std::make_unique<Database>(dir.filePath(u"bench.sqlite3"_s));
        campaigns = std::make_unique<CampaignService>(*db);
        CampaignDraft draft;
        draft.subject = u"Предложение для {company}"_s;
        draft.body = u"Здравствуйте, {name}!"_s;
        draft.sender_email = u"sales@example.ru"_s;
        draft.recipients.reserve(RECIPIENTS);
        for (int i = 0; i < RECIPIENTS; ++i) {
            Recipient r;
            r.email = u"user%1@example%2.ru"_s.arg(i).arg(i % 100);
            r.name = u"Имя%1 Фамилия%2"_s.arg(i % 500).arg(i % 700);
            r.company = u"ООО «Компания %1»"_s.arg(i % 1000);
            draft.recipients.push_back(std::move(r));
        }
        id = campaigns->create(draft);
        db->execute(u"UPDATE campaign_recipients SET status='sent',sent_at='2026-12-01T10:15:00+03:00' "
                    u"WHERE campaign_id=? AND id%10<8"_s,
                    {id});
        db->execute(u"UPDATE campaign_recipients SET status='error',error=? WHERE campaign_id=? AND id%10=8"_s,
                    {u"550 5.1.1 <user@example.ru>: Recipient address rejected: User unknown, sorry"_s, id});
    }
};

const QHash<QString, QString> LABELS = {
    {u"pending"_s, u"Ожидает"_s}, {u"sent"_s, u"Отправлено"_s}, {u"error"_s, u"Ошибка"_s}};

// What the window does on export: read the stored rows, label the statuses, write the file.
void export_campaign(benchmark::State& state, const QString& name)
{
    Campaign& campaign = Campaign::get();
    const QString path = campaign.dir.filePath(name);
    for (auto _ : state) {
        QList<QStringList> rows{EXPORT_COLUMNS};
        const std::vector<Row> stored = campaign.campaigns->recipients(campaign.id);
        rows.reserve(qsizetype(stored.size()) + 1);
        for (const Row& row : stored)
            rows.append({row.text(u"email"), row.text(u"name"), LABELS.value(row.text(u"status")), row.text(u"sent_at"),
                         row.text(u"error")});
        export_table(path, rows);
    }
    state.counters["bytes"] = double(QFileInfo(path).size());
}

void BM_export_csv(benchmark::State& state)
{
    export_campaign(state, u"result.csv"_s);
}

void BM_export_xlsx(benchmark::State& state)
{
    export_campaign(state, u"result.xlsx"_s);
}

// The reading of the stored rows alone, which both formats share.
void BM_read_recipients(benchmark::State& state)
{
    Campaign& campaign = Campaign::get();
    for (auto _ : state)
        benchmark::DoNotOptimize(campaign.campaigns->recipients(campaign.id));
}

} // namespace

BENCHMARK(BM_export_csv)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_export_xlsx)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_read_recipients)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();

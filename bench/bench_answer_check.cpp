// The check of a day's answers against a private Dovecot: a campaign of 1,000 letters, a thousand
// messages that arrived since it started among older ones the date search must leave unread. And the
// question the window asks every quarter of an hour on its own thread: which campaigns are still
// watched, with five unfinished campaigns of 100,000 letters each in the store.

#include "core/sending/answer_check.h"
#include "support/dovecot_server.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using quillpost::test::DovecotServer;

namespace {

constexpr int LETTERS = 1000;
constexpr int OLDER = 5000;

struct Mailbox
{
    QTemporaryDir dir;
    DovecotServer server;
    std::unique_ptr<quillpost::Database> db;
    std::unique_ptr<quillpost::CampaignService> campaigns;
    qint64 campaign = 0;

    Mailbox()
    {
        db = std::make_unique<quillpost::Database>(dir.filePath(u"q.sqlite3"_s));
        campaigns = std::make_unique<quillpost::CampaignService>(*db);
        quillpost::CampaignDraft draft;
        draft.subject = u"Приглашение"_s;
        draft.sender_email = u"sender@example.test"_s;
        for (int i = 0; i < LETTERS; ++i)
            draft.recipients.push_back({u"r%1@example.org"_s.arg(i)});
        campaign = campaigns->create(draft);
        campaigns->campaign_status(campaign, u"running"_s);
        for (const quillpost::Row& row : campaigns->recipients(campaign))
            campaigns->record_message_id(row.integer(u"id"), u"m%1@q.test"_s.arg(row.integer(u"id")));
        const QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < OLDER; ++i)
            server.deliver("From: old" + QByteArray::number(i) + "@example.com\r\nSubject: old\r\n\r\nold\r\n",
                           u"INBOX"_s, now.addDays(-5));
        qint64 id = campaigns->recipients(campaign).front().integer(u"id");
        for (int i = 0; i < LETTERS; ++i, ++id)
            server.deliver("From: r" + QByteArray::number(i) +
                           "@example.org\r\nSubject: Re: invitation\r\n"
                           "In-Reply-To: <m" +
                           QByteArray::number(id) + "@q.test>\r\nMessage-ID: <a" + QByteArray::number(i) +
                           "@example.org>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                           QByteArray("Спасибо, приду.\r\n\r\n> ") + QByteArray(2000, 'q') + "\r\n");
    }
};

void check_a_day(benchmark::State& state)
{
    static Mailbox mailbox;
    if (!mailbox.server.failure().isEmpty()) {
        state.SkipWithError(mailbox.server.failure().toStdString().c_str());
        return;
    }
    quillpost::ImapConfig config;
    config.host = u"127.0.0.1"_s;
    config.port = mailbox.server.port();
    config.security = u"none"_s;
    quillpost::AnswerCheck check(*mailbox.campaigns);
    for (auto _ : state) {
        const quillpost::AnswerCheckResult result =
            check.run(mailbox.campaign, config, {DovecotServer::IMAP_USER, DovecotServer::IMAP_PASSWORD, nullptr});
        if (result.messages_read != LETTERS)
            state.SkipWithError("not every message of the day was read");
        benchmark::DoNotOptimize(result);
    }
    state.counters["messages"] = LETTERS;
}

void which_campaigns_are_watched(benchmark::State& state)
{
    static QTemporaryDir dir;
    static quillpost::Database db(dir.filePath(u"w.sqlite3"_s));
    static const bool filled = [] {
        quillpost::CampaignService campaigns(db);
        const QDateTime sent = QDateTime::currentDateTime().addSecs(-3600);
        for (int c = 0; c < 5; ++c) {
            quillpost::CampaignDraft draft;
            draft.subject = u"Тема"_s;
            draft.sender_email = u"sender@example.test"_s;
            for (int i = 0; i < 100'000; ++i)
                draft.recipients.push_back({u"r%1@example.org"_s.arg(i)});
            const qint64 id = campaigns.create(draft);
            campaigns.campaign_status(id, u"running"_s);
            db.execute(u"UPDATE campaign_recipients SET status='sent', sent_at=? WHERE campaign_id=?"_s,
                       {quillpost::local_iso_timestamp(sent), id});
        }
        return true;
    }();
    benchmark::DoNotOptimize(filled);
    for (auto _ : state) {
        const auto watched = quillpost::campaigns_to_watch(db, QDateTime::currentDateTime());
        if (watched.size() != 5)
            state.SkipWithError("not every campaign is watched");
        benchmark::DoNotOptimize(watched);
    }
}

} // namespace

BENCHMARK(which_campaigns_are_watched)->Unit(benchmark::kMillisecond);
// The first iteration also lets Dovecot index the folder, as a first check does.
BENCHMARK(check_a_day)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();

#include "core/store/campaign_service.h"
#include "core/store/sending_limits.h"
#include "core/text/json.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <ctime>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

Recipient person(const QString& email, const QString& name = {}, TextMap extra = {})
{
    Recipient r;
    r.email = email;
    r.name = name;
    r.extra = std::move(extra);
    return r;
}

CampaignDraft draft_with(std::vector<Recipient> recipients)
{
    CampaignDraft draft;
    draft.subject = u"Привет, {name}!"_s;
    draft.body = u"<p>Текст</p>"_s;
    draft.is_html = true;
    draft.sender_email = u"me@example.com"_s;
    draft.sender_name = u"Отдел продаж"_s;
    draft.attachments = {u"C:\\Документы\\прайс.pdf"_s, u"/tmp/b.txt"_s};
    draft.fallbacks[u"name"_s] = u"коллега"_s;
    draft.recipients = std::move(recipients);
    return draft;
}

QString stats_text(const Stats& stats)
{
    QStringList parts;
    for (const auto& [status, count] : stats)
        parts.append(status + u'=' + QString::number(count));
    return parts.join(u' ');
}

} // namespace

class TestCampaignService : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<CampaignService> campaigns;

private Q_SLOTS:
    void init()
    {
        // A file per function and per row of its table.
        db = std::make_unique<Database>(dir.filePath(u"%1-%2.sqlite3"_s.arg(
            QString::fromLatin1(QTest::currentTestFunction()), QString::fromUtf8(QTest::currentDataTag()))));
        campaigns = std::make_unique<CampaignService>(*db);
    }

    void create_stores_campaign_and_recipients_in_order()
    {
        TextMap extra;
        extra[u"город"_s] = u"Омск"_s;
        extra[u"a_first"_s] = u"1"_s;
        const qint64 id = campaigns->create(draft_with(
            {person(u"z@example.com"_s, u"Зоя"_s, extra), person(u"a@example.com"_s), person(u"m@example.com"_s)}));

        const auto campaign = db->fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {id});
        QCOMPARE(campaign->text(u"status"), u"draft"_s);
        QVERIFY(campaign->is_null(u"started_at"));
        QVERIFY(campaign->is_null(u"finished_at"));
        QCOMPARE(campaign->integer(u"is_html"), 1);
        QCOMPARE(campaign->text(u"attachments"), u"[\"C:\\\\Документы\\\\прайс.pdf\", \"/tmp/b.txt\"]"_s);
        QCOMPARE(campaign->text(u"fallbacks"), u"{\"name\": \"коллега\"}"_s);
        QCOMPARE(campaign->text(u"sender_name"), u"Отдел продаж"_s);

        const auto rows = campaigns->recipients(id);
        QCOMPARE(rows.size(), size_t(3));
        QCOMPARE(rows[0].text(u"email"), u"z@example.com"_s);
        QCOMPARE(rows[1].text(u"email"), u"a@example.com"_s);
        QCOMPARE(rows[2].text(u"email"), u"m@example.com"_s);
        for (const Row& row : rows) {
            QCOMPARE(row.text(u"status"), u"pending"_s);
            QCOMPARE(row.integer(u"attempts"), 0);
        }
        QCOMPARE(rows[0].text(u"extra"), u"{\"город\": \"Омск\", \"a_first\": \"1\"}"_s);
        QCOMPARE(rows[1].text(u"extra"), u"{}"_s);

        const Recipient back = recipient_from_row(rows[0]);
        QCOMPARE(back.email, u"z@example.com"_s);
        QCOMPARE(back.name, u"Зоя"_s);
        QCOMPARE(back.extra.size(), size_t(2));
        QCOMPARE(back.extra.begin()->first, u"город"_s); // stored order comes back
        QCOMPARE(back.extra.at(u"a_first"_s), u"1"_s);
    }

    void failed_batch_leaves_no_campaign_data()
    {
        QTest::addColumn<QString>("trigger");
        QTest::addColumn<QString>("engine_says");
        // Same address twice: the third insert violates UNIQUE(campaign_id, email).
        QTest::newRow("duplicate address") << QString() << u"UNIQUE"_s;
        // The disk fills up at the third recipient.
        QTest::newRow("disk full at the third")
            << u"CREATE TRIGGER full_disk BEFORE INSERT ON campaign_recipients WHEN "
               u"(SELECT COUNT(*) FROM campaign_recipients WHERE campaign_id=NEW.campaign_id)>=2 "
               u"BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"_s
            << u"disk is full"_s;
    }
    void failed_batch_leaves_no_campaign()
    {
        QFETCH(QString, trigger);
        QFETCH(QString, engine_says);
        const qint64 older = campaigns->create(draft_with({person(u"old@example.com"_s)}));
        campaigns->campaign_status(older, u"paused"_s);
        if (!trigger.isEmpty())
            db->execute(trigger);
        const QString third = trigger.isEmpty() ? u"a@example.com"_s : u"c@example.com"_s;
        try {
            campaigns->create(draft_with({person(u"a@example.com"_s), person(u"b@example.com"_s), person(third)}));
            QFAIL("a failed list was stored");
        } catch (const DatabaseError& error) {
            QVERIFY2(error.text().contains(engine_says), qPrintable(error.text()));
        }
        QCOMPARE(db->fetch_one(u"SELECT COUNT(*) n FROM campaigns"_s)->integer(u"n"), 1);
        QCOMPARE(db->fetch_one(u"SELECT COUNT(*) n FROM campaign_recipients"_s)->integer(u"n"), 1);
        // No empty draft hides the paused campaign from the restore.
        QCOMPARE(campaigns->resumable()->integer(u"id"), older);
        // The connection is usable again and not left inside a transaction.
        const qint64 id = campaigns->create(draft_with({person(u"a@example.com"_s)}));
        QCOMPARE(campaigns->recipients(id).size(), size_t(1));
        QCOMPARE(campaigns->resumable()->integer(u"id"), id);
    }

    void account_of_a_campaign()
    {
        const auto add_account = [this](const QString& email) {
            return db
                ->execute(u"INSERT INTO email_accounts(label, email, username, host, port) VALUES(?,?,?,?,?)"_s,
                          {email, email, email, u"smtp.example.com"_s, 465})
                .lastrowid;
        };
        const auto account_id = [this](qint64 campaign) {
            const std::optional<Row> account = campaigns->account_of(campaign);
            return account ? account->integer(u"id") : qint64(0);
        };
        const qint64 first = add_account(u"me@example.com"_s);
        const qint64 twin = add_account(u"me@example.com"_s); // the same address through another account
        CampaignDraft draft = draft_with({});
        draft.account_id = first;
        const qint64 recorded = campaigns->create(draft);
        QCOMPARE(account_id(recorded), first);
        db->execute(u"UPDATE email_accounts SET enabled=0 WHERE id=?"_s, {first});
        QCOMPARE(account_id(recorded), first); // disabled, but still the one: the caller says so

        // Recorded none: only an address that one account alone has tells which.
        const qint64 unrecorded = campaigns->create(draft_with({}));
        QCOMPARE(account_id(unrecorded), 0);
        db->execute(u"DELETE FROM email_accounts WHERE id=?"_s, {twin});
        QCOMPARE(account_id(unrecorded), first);

        // Gone, and its id given again to an account with another address: no account, never that one.
        db->execute(u"DELETE FROM email_accounts WHERE id=?"_s, {first});
        QCOMPARE(account_id(recorded), 0);
        QCOMPARE(add_account(u"other@example.com"_s), first);
        QCOMPARE(account_id(recorded), 0);
        QCOMPARE(account_id(999), 0);
    }

    void mark_records_times_errors_and_attempts()
    {
        const qint64 id = campaigns->create(draft_with({person(u"a@example.com"_s)}));
        const qint64 rid = campaigns->recipients(id)[0].integer(u"id");

        campaigns->mark(rid, u"sending"_s);
        campaigns->mark(rid, u"sent"_s);
        auto row = campaigns->recipients(id)[0];
        const QString sent_at = row.text(u"sent_at");
        QVERIFY2(QRegularExpression(u"^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$"_s)
                     .match(sent_at)
                     .hasMatch(),
                 qPrintable(sent_at));
        QCOMPARE(row.integer(u"attempts"), 2);

        // An error of 600 characters, astral characters included, keeps its first 500 code points.
        const QString smile = QString::fromUcs4(U"😀");
        QString long_error;
        for (int i = 0; i < 300; ++i)
            long_error += smile + u'x';
        campaigns->mark(rid, u"error"_s, long_error);
        row = campaigns->recipients(id)[0];
        QCOMPARE(row.text(u"error").toUcs4().size(), 500);
        QVERIFY(row.text(u"error").endsWith(u'x'));
        QCOMPARE(row.text(u"sent_at"), sent_at); // kept by every other status
        QCOMPARE(row.integer(u"attempts"), 3);

        campaigns->mark(rid, u"pending"_s); // an omitted error clears it
        QCOMPARE(campaigns->recipients(id)[0].text(u"error"), QString());
        campaigns->mark(999'999, u"sent"_s); // unknown id: nothing happens
    }

    void local_timestamp_form_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("expected");
        QTest::newRow("east, half hour") << QByteArray("Asia/Kolkata") << u"2026-03-04T10:36:07+05:30"_s;
        QTest::newRow("west, half hour") << QByteArray("America/St_Johns") << u"2026-03-04T01:36:07-03:30"_s;
        QTest::newRow("utc") << QByteArray("UTC") << u"2026-03-04T05:06:07+00:00"_s;
    }
    void local_timestamp_form()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, expected);
        const QByteArray saved = qgetenv("TZ");
        qputenv("TZ", zone);
        tzset();
        const QDateTime utc(QDate(2026, 3, 4), QTime(5, 6, 7), QTimeZone::utc());
        const QString stamp = local_iso_timestamp(utc);
        qputenv("TZ", saved);
        tzset();
        QCOMPARE(stamp, expected);
    }

    void campaign_status_times()
    {
        const qint64 id = campaigns->create(draft_with({}));
        campaigns->campaign_status(id, u"running"_s);
        db->execute(u"UPDATE campaigns SET started_at='2020-01-01 00:00:00', finished_at='2020-01-01 00:00:00'"_s);
        campaigns->campaign_status(id, u"paused"_s);
        campaigns->campaign_status(id, u"running"_s);
        auto row = db->fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {id});
        QCOMPARE(row->text(u"status"), u"running"_s);
        QCOMPARE(row->text(u"started_at"), u"2020-01-01 00:00:00"_s); // the first start stays
        QCOMPARE(row->text(u"finished_at"), u"2020-01-01 00:00:00"_s);
        campaigns->campaign_status(id, u"completed"_s);
        row = db->fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {id});
        QCOMPARE(row->text(u"status"), u"completed"_s);
        QVERIFY(row->text(u"finished_at") > u"2020-01-01 00:00:00"_s); // the last completion counts
        campaigns->campaign_status(999, u"running"_s);
    }

    void conditional_status_write_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("after");
        // A pause or resume from the window that lands after the worker's final write changes nothing.
        QTest::newRow("pause while running") << u"running"_s << u"running"_s << u"paused"_s << u"paused"_s;
        QTest::newRow("pause after completion") << u"completed"_s << u"running"_s << u"paused"_s << u"completed"_s;
        QTest::newRow("pause after a stop") << u"stopped"_s << u"running"_s << u"paused"_s << u"stopped"_s;
        QTest::newRow("resume while paused") << u"paused"_s << u"paused"_s << u"running"_s << u"running"_s;
        QTest::newRow("resume after completion") << u"completed"_s << u"paused"_s << u"running"_s << u"completed"_s;
    }
    void conditional_status_write()
    {
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        QFETCH(QString, status);
        QFETCH(QString, after);
        const qint64 id = campaigns->create(draft_with({}));
        campaigns->campaign_status(id, stored);
        QCOMPARE(campaigns->campaign_status_if(id, expected, status), stored != after);
        QCOMPARE(db->fetch_one(u"SELECT status FROM campaigns WHERE id=?"_s, {id})->text(u"status"), after);
        QVERIFY(!campaigns->campaign_status_if(999, expected, status));
    }

    void damaged_extra_is_a_json_error()
    {
        const qint64 id = campaigns->create(draft_with({person(u"a@x.ru"_s, {}, {{u"city"_s, u"Москва"_s}})}));
        QCOMPARE(recipient_from_row(campaigns->recipients(id)[0]).extra.at(u"city"_s), u"Москва"_s);
        db->execute(u"UPDATE campaign_recipients SET extra='{\"city\": \"Моск'"_s);
        try {
            recipient_from_row(campaigns->recipients(id)[0]);
            QFAIL("a damaged extra was read");
        } catch (const JsonError& error) {
            QVERIFY2(error.text().startsWith(u"Не удалось прочитать JSON: "_s), qPrintable(error.text()));
        }
    }

    void stats_counts()
    {
        QCOMPARE(stats_text(campaigns->stats(42)), u"pending=0 sending=0 sent=0 error=0 skipped=0 total=0"_s);
        const qint64 id = campaigns->create(
            draft_with({person(u"a@x.ru"_s), person(u"b@x.ru"_s), person(u"c@x.ru"_s), person(u"d@x.ru"_s)}));
        const auto rows = campaigns->recipients(id);
        campaigns->mark(rows[0].integer(u"id"), u"sent"_s);
        campaigns->mark(rows[1].integer(u"id"), u"error"_s, u"boom"_s);
        db->execute(u"UPDATE campaign_recipients SET status='bounced' WHERE id=?"_s, {rows[2].integer(u"id")});
        QCOMPARE(stats_text(campaigns->stats(id)), u"pending=1 sending=0 sent=1 error=1 skipped=0 bounced=1 total=4"_s);
    }

    void resumable_picks_the_newest_unfinished()
    {
        QVERIFY(!campaigns->resumable());
        const qint64 first = campaigns->create(draft_with({}));
        const qint64 second = campaigns->create(draft_with({}));
        campaigns->campaign_status(first, u"paused"_s);
        campaigns->campaign_status(second, u"completed"_s);
        QCOMPARE(campaigns->resumable()->integer(u"id"), first);
        const qint64 third = campaigns->create(draft_with({}));
        QCOMPARE(campaigns->resumable()->integer(u"id"), third);
        for (const QString& status : {u"running"_s, u"stopped"_s}) {
            campaigns->campaign_status(third, status);
            QCOMPARE(campaigns->resumable()->integer(u"id"), third);
        }
        campaigns->campaign_status(third, u"completed"_s);
        campaigns->campaign_status(first, u"completed"_s);
        QVERIFY(!campaigns->resumable());
    }
    // What an account's server accepted, from every campaign of the account and its test letters, with
    // stamps written at any offset; another account's letters and unsent rows do not count.
    void ledger_counts_what_the_account_accepted()
    {
        const QDateTime now = QDateTime::fromString(u"2026-03-02T10:00:00Z"_s, Qt::ISODate);
        CampaignDraft draft = draft_with({person(u"a@x.test"_s), person(u"b@x.test"_s), person(u"c@x.test"_s),
                                          person(u"d@x.test"_s)});
        draft.account_id = 1;
        const qint64 own = campaigns->create(draft);
        draft.account_id = 2;
        draft.recipients = {person(u"other@x.test"_s)};
        const qint64 foreign = campaigns->create(draft);
        const std::vector<Row> rows = campaigns->recipients(own);
        // 25 hours ago: out of the day; 09:30 at +03:00 is 06:30 UTC; 40 minutes ago through the clock.
        campaigns->mark_sent(rows[0].integer(u"id"), now.addSecs(-25 * 3600));
        campaigns->mark_sent(rows[1].integer(u"id"), now);
        db->execute(u"UPDATE campaign_recipients SET sent_at='2026-03-02T09:30:00+03:00' WHERE id=?"_s,
                    {rows[1].integer(u"id")});
        campaigns->mark_sent(rows[2].integer(u"id"), now.addSecs(-40 * 60));
        campaigns->mark(rows[3].integer(u"id"), u"error"_s, u"отказ"_s);
        campaigns->mark_sent(campaigns->recipients(foreign)[0].integer(u"id"), now.addSecs(-60));
        Ledger ledger(*db);
        ledger.record_test_letter(1, now.addSecs(-10 * 60));

        QCOMPARE(ledger.count(1, now, DAY_SECONDS), 3);
        QCOMPARE(ledger.count(1, now, HOUR_SECONDS), 2);
        QCOMPARE(ledger.count(2, now, DAY_SECONDS), 1);
        // Below the limit: nothing to wait for; at it: the limit-th newest letter leaves the window.
        QCOMPARE(ledger.frees_at(1, now, DAY_SECONDS, 4), std::nullopt);
        QCOMPARE(ledger.frees_at(1, now, DAY_SECONDS, 3), now.addSecs(-3.5 * 3600 + DAY_SECONDS));
        QCOMPARE(ledger.frees_at(1, now, DAY_SECONDS, 1), now.addSecs(-10 * 60 + DAY_SECONDS));
        QCOMPARE(ledger.frees_at(1, now, DAY_SECONDS, 0), std::nullopt);
        SendingLimits limits;
        limits.per_day = 3;
        limits.per_hour = 2;
        // Both full: the later of the two times.
        QCOMPARE(ledger.next_allowed(1, limits, now), now.addSecs(-3.5 * 3600 + DAY_SECONDS));
        limits.per_day = 10;
        QCOMPARE(ledger.next_allowed(1, limits, now), now.addSecs(-40 * 60 + HOUR_SECONDS));
        QCOMPARE(ledger.next_allowed(1, SendingLimits{}, now), std::nullopt);
        // A daily quota frees with the oldest letter of the day; with none, a day from now.
        QCOMPARE(ledger.quota_frees_at(1, now), now.addSecs(-3.5 * 3600 + DAY_SECONDS));
        QCOMPARE(ledger.quota_frees_at(3, now), now.addSecs(DAY_SECONDS));
    }

    void limits_round_trip_and_read_nonsense_as_none()
    {
        db->execute(u"INSERT INTO email_accounts(id,label,email,username,host,port) VALUES(1,'a','a@x','a@x','h',1)"_s);
        const auto stored = [this] {
            return limits_of(*db->fetch_one(u"SELECT * FROM email_accounts WHERE id=1"_s));
        };
        QCOMPARE(stored(), SendingLimits{});
        SendingLimits limits;
        limits.per_day = 500;
        limits.per_hour = 0; // no limit, stored empty
        limits.resume_after_minutes = 30;
        limits.random_interval = true;
        save_limits(*db, 1, limits);
        limits.per_hour.reset();
        QCOMPARE(stored(), limits);
        QVERIFY(db->fetch_one(u"SELECT limit_per_hour FROM email_accounts"_s)->is_null(u"limit_per_hour"));
        db->execute(u"UPDATE email_accounts SET limit_per_day=-5, resume_after_minutes=0"_s);
        QCOMPARE(stored().per_day, std::nullopt);
        QCOMPARE(stored().resume_after_minutes, std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestCampaignService)
#include "test_campaign_service.moc"

#include "core/store/campaign_history.h"
#include "core/store/campaign_service.h"
#include "core/store/statuses.h"
#include "core/store/stop_list.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

QStringList stored(StopList& list, const QString& text = {})
{
    QStringList result;
    for (const StopEntry& entry : list.search(text))
        result.append(entry.entry);
    return result;
}

qint64 campaign_of(CampaignService& campaigns, const QStringList& addresses, const QString& subject = u"Тема"_s,
                   std::optional<qint64> account = std::nullopt)
{
    CampaignDraft draft;
    draft.subject = subject;
    draft.body = u"Текст"_s;
    draft.sender_email = u"me@x.test"_s;
    draft.account_id = account;
    for (const QString& address : addresses)
        draft.recipients.push_back({address});
    return campaigns.create(draft);
}

QStringList statuses(CampaignService& campaigns, qint64 id)
{
    QStringList result;
    for (const Row& row : campaigns.recipients(id))
        result.append(row.text(u"status") + u'/' + row.text(u"error"));
    return result;
}

} // namespace

class TestStopList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        db = std::make_unique<Database>(dir->filePath(u"q.sqlite3"_s));
    }

    void entry_forms_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("entry"); // empty: refused
        QTest::newRow("address lower-cased") << u"  Ivan.Petrov@Example.RU "_s << u"ivan.petrov@example.ru"_s;
        QTest::newRow("domain") << u"@Example.ru"_s << u"@example.ru"_s;
        QTest::newRow("a domain the address rule refuses") << u"@почта.рф"_s << QString();
        QTest::newRow("bare domain") << u"example.ru"_s << QString();
        QTest::newRow("lone at") << u"@"_s << QString();
        QTest::newRow("two ats") << u"a@@b.ru"_s << QString();
        QTest::newRow("domain with a local part") << u"@a@b.ru"_s << QString();
        QTest::newRow("blank") << u"   "_s << QString();
    }

    void entry_forms()
    {
        QFETCH(QString, text);
        QFETCH(QString, entry);
        QCOMPARE(stop_entry_of(text).value_or(QString()), entry);
        StopList list(*db);
        const StopAdd added = list.add(text, u"вручную"_s);
        QCOMPARE(bool(added), !entry.isEmpty());
        QCOMPARE(added.refusal.isEmpty(), !entry.isEmpty());
        QCOMPARE(stored(list), entry.isEmpty() ? QStringList() : QStringList{entry});
    }

    void add_keeps_the_first_reason_and_date()
    {
        StopList list(*db);
        QVERIFY(list.add(u"a@x.ru"_s, u"отписался"_s));
        const StopAdd again = list.add(u"A@X.RU"_s, u"другая причина"_s);
        QVERIFY(!again.stored);
        QCOMPARE(again.refusal, u"«a@x.ru» уже в стоп-листе"_s);
        const std::vector<StopEntry> entries = list.entries();
        QCOMPARE(entries.size(), size_t(1));
        QCOMPARE(entries[0].reason, u"отписался"_s);
        QVERIFY2(QDateTime::fromString(entries[0].added_at, Qt::ISODate).isValid(), qPrintable(entries[0].added_at));
    }

    void add_many_lists_the_malformed_and_stores_the_rest_once()
    {
        StopList list(*db);
        QVERIFY(list.add(u"old@x.ru"_s, u"раньше"_s));
        const StopAddMany result = list.add_many(
            {u"b@x.ru"_s, u"нет адреса"_s, u"B@x.ru"_s, u""_s, u"@spam.ru"_s, u"old@x.ru"_s, u"x@"_s}, u"импорт"_s);
        QCOMPARE(result.added, 2);
        QCOMPARE(result.malformed, QStringList({u"нет адреса"_s, u"x@"_s}));
        QCOMPARE(stored(list), QStringList({u"@spam.ru"_s, u"b@x.ru"_s, u"old@x.ru"_s}));
        QCOMPARE(list.entries().back().reason, u"раньше"_s); // a listed entry keeps its reason
    }

    void contains_an_address_or_its_domain()
    {
        StopList list(*db);
        QCOMPARE(list.add_many({u"one@x.ru"_s, u"@spam.ru"_s, u"Ivan@Mail.RU"_s}, {}).added, 3);
        const StopSet set = list.snapshot();
        const QList<std::pair<QString, bool>> cases = {{u"one@x.ru"_s, true},      {u"ONE@X.RU"_s, true},
                                                       {u"two@x.ru"_s, false},     {u"anyone@spam.ru"_s, true},
                                                       {u"a@Spam.Ru"_s, true},     {u"a@mail.spam.ru"_s, false},
                                                       {u"spam.ru@x.ru"_s, false}, {u"ivan@mail.ru"_s, true}};
        for (const auto& [address, listed] : cases) {
            QVERIFY2(list.contains(address) == listed, qPrintable(address));
            QVERIFY2(set.contains(address) == listed, qPrintable(address));
        }
        QVERIFY(!StopSet().contains(u"one@x.ru"_s));
    }

    void remove_and_search()
    {
        StopList list(*db);
        list.add_many({u"one@x.ru"_s, u"@spam.ru"_s, u"two@y.ru"_s}, u"импорт"_s);
        list.add(u"dead@z.ru"_s, u"Адрес не существует: 550"_s);
        QCOMPARE(stored(list, u"X.RU"_s), QStringList({u"one@x.ru"_s}));
        QCOMPARE(stored(list, u"не сущ"_s), QStringList({u"dead@z.ru"_s}));
        QCOMPARE(list.remove({u" ONE@x.ru"_s, u"@spam.ru"_s, u"nobody@x.ru"_s}), 2);
        QCOMPARE(stored(list), QStringList({u"dead@z.ru"_s, u"two@y.ru"_s}));
        QCOMPARE(list.size(), 2);
    }

    void skip_stopped_touches_only_the_unsent()
    {
        CampaignService campaigns(*db);
        const qint64 id =
            campaign_of(campaigns, {u"a@x.ru"_s, u"b@spam.ru"_s, u"c@spam.ru"_s, u"d@spam.ru"_s, u"e@y.ru"_s});
        const std::vector<Row> rows = campaigns.recipients(id);
        campaigns.mark(rows[2].integer(u"id"), RecipientStatus::sent);
        campaigns.mark(rows[3].integer(u"id"), RecipientStatus::error, u"отказ"_s);
        campaigns.mark(rows[4].integer(u"id"), RecipientStatus::sending);
        StopList list(*db);
        list.add_many({u"@spam.ru"_s, u"E@Y.RU"_s}, {});
        QCOMPARE(skip_stopped(*db, id, list.snapshot()), 2);
        QCOMPARE(statuses(campaigns, id), QStringList({u"pending/"_s, u"skipped/В стоп-листе"_s, u"sent/"_s,
                                                       u"error/отказ"_s, u"skipped/В стоп-листе"_s}));
        QCOMPARE(retriable_errors(*db, id, list.snapshot()), 0); // the one error is on the list
        QCOMPARE(retriable_errors(*db, id, StopSet()), 1);
        QCOMPARE(skip_stopped(*db, id, StopSet()), 0);
    }

    void closed_campaigns_are_not_resumable_and_are_listed()
    {
        CampaignService campaigns(*db);
        const qint64 older = campaign_of(campaigns, {u"a@x.ru"_s, u"b@x.ru"_s});
        const qint64 newer = campaign_of(campaigns, {u"c@x.ru"_s});
        campaigns.campaign_status(older, CampaignStatus::stopped);
        campaigns.campaign_status(newer, CampaignStatus::paused);
        campaigns.mark(campaigns.recipients(older)[0].integer(u"id"), RecipientStatus::sent);
        QCOMPARE(campaigns.resumable()->integer(u"id"), newer);
        close_campaign(*db, newer);
        QCOMPARE(campaigns.resumable()->integer(u"id"), older);
        close_campaign(*db, older);
        QVERIFY(!campaigns.resumable());

        const std::vector<CampaignSummary> list = campaign_summaries(*db);
        QCOMPARE(list.size(), size_t(2));
        QCOMPARE(list[0].id, newer);
        QCOMPARE(list[0].status, CampaignStatus::paused);
        QVERIFY(list[0].closed);
        QCOMPARE(list[1].sent, 1);
        QCOMPARE(list[1].pending, 1);
        QCOMPARE(list[1].errors + list[1].skipped, 0);
        QCOMPARE(list[1].account_label, QString()); // no account recorded
    }

    void recently_sent_by_subject_account_and_age()
    {
        CampaignService campaigns(*db);
        const qint64 account = db->execute(u"INSERT INTO email_accounts(label,email,username,host,port) "
                                           u"VALUES('Рабочий','me@x.test','me','h',1)"_s)
                                   .lastrowid;
        const qint64 same =
            campaign_of(campaigns, {u"A@x.ru"_s, u"b@x.ru"_s, u"c@x.ru"_s, u"old@x.ru"_s}, u"Тема"_s, account);
        const qint64 other_subject = campaign_of(campaigns, {u"d@x.ru"_s}, u"Другая"_s, account);
        const qint64 other_account = campaign_of(campaigns, {u"e@x.ru"_s}, u"Тема"_s, account + 1);
        for (const qint64 id : {same, other_subject, other_account})
            for (const Row& row : campaigns.recipients(id))
                campaigns.mark(row.integer(u"id"), RecipientStatus::sent);
        campaigns.mark(campaigns.recipients(same)[1].integer(u"id"), RecipientStatus::error, u"отказ"_s);
        db->execute(u"UPDATE campaign_recipients SET sent_at=? WHERE email='old@x.ru'"_s,
                    {local_iso_timestamp(QDateTime::currentDateTime().addDays(-8))});
        const QSet<QString> found = recently_sent(*db, u"Тема"_s, account);
        QCOMPARE(found, QSet<QString>({u"a@x.ru"_s, u"c@x.ru"_s}));
        QCOMPARE(campaign_summaries(*db).back().account_label, u"Рабочий"_s);
    }

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Database> db;
};

QTEST_GUILESS_MAIN(TestStopList)
#include "test_stop_list.moc"

#include "core/sending/answer_check.h"
#include "core/store/campaign_service.h"
#include "support/dovecot_server.h"
#include "support/temp_data.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using quillpost::test::DovecotServer;

namespace quillpost {

namespace {

const QByteArray FIXTURE_ID = "20261217093000.4f2a@quillpost.example";
const QByteArray FIXTURE_ADDRESS = "ivan@example.org";

// A fixture of tests/data/answers made to answer the letter `id` sent to `address`.
QByteArray answer_to(const QString& name, const QByteArray& address, const QByteArray& id)
{
    QFile file(test::test_data(u"answers/"_s + name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture");
    return file.readAll().replace(FIXTURE_ID, id).replace(FIXTURE_ADDRESS, address);
}

ImapConfig config_of(const DovecotServer& server)
{
    ImapConfig config;
    config.host = u"127.0.0.1"_s;
    config.port = server.port();
    config.security = u"none"_s;
    config.timeout = 10;
    return config;
}

} // namespace

class TestAnswerCheck : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<CampaignService> campaigns;
    qint64 campaign = 0;
    QHash<QString, qint64> ids;

    QHash<QString, QString> answers() const
    {
        QHash<QString, QString> found;
        for (const Row& row : campaigns->recipients(campaign))
            if (!row.text(u"answer_kind").isEmpty())
                found.insert(row.text(u"email"), row.text(u"answer_kind"));
        return found;
    }

private Q_SLOTS:
    void init();
    void sorts_the_answers_in_inbox_and_junk_and_ties_them_to_recipients();
    void a_refused_login_stores_nothing();
    void later_fetches_read_only_what_arrived_since();
    void answers_are_read_from_the_first_letter_not_from_a_scheduled_start();
    void labels_of_the_kinds();
};

void TestAnswerCheck::init()
{
    QFile::remove(dir.filePath(u"q.sqlite3"_s));
    db = std::make_unique<Database>(dir.filePath(u"q.sqlite3"_s));
    campaigns = std::make_unique<CampaignService>(*db);
    CampaignDraft draft;
    draft.subject = u"Приглашение"_s;
    draft.body = u"Здравствуйте"_s;
    draft.sender_email = u"sender@example.test"_s;
    for (const char* address : {"ivan@example.org", "olga@example.org", "petr@example.net", "anna@contoso.example",
                                "maria@example.org", "boris@example.org", "quiet@example.org"})
        draft.recipients.push_back(Recipient{QString::fromLatin1(address)});
    campaign = campaigns->create(draft);
    campaigns->campaign_status(campaign, u"running"_s);
    ids.clear();
    for (const Row& row : campaigns->recipients(campaign)) {
        ids.insert(row.text(u"email"), row.integer(u"id"));
        campaigns->record_message_id(row.integer(u"id"),
                                     row.text(u"email").section(u'@', 0, 0) + u".1@quillpost.example"_s);
    }
}

void TestAnswerCheck::sorts_the_answers_in_inbox_and_junk_and_ties_them_to_recipients()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    const QDateTime now = QDateTime::currentDateTime();
    server.deliver(answer_to(u"dsn_postfix.eml"_s, "ivan@example.org", "ivan.1@quillpost.example"));
    // A bounce in the junk folder, tied by the Message-ID it quotes.
    server.deliver(answer_to(u"bounce_exim.eml"_s, "olga@example.org", "olga.1@quillpost.example"), u"Junk"_s);
    server.deliver(answer_to(u"autoreply_mailru.eml"_s, "petr@example.net", "petr.1@quillpost.example"));
    // No reference at all: the sender's address names the recipient.
    server.deliver(answer_to(u"autoreply_outlook.eml"_s, "x", "x"));
    server.deliver(answer_to(u"unsubscribe_ru.eml"_s, "maria@example.org", "maria.1@quillpost.example"));
    // A reply and a later delay report for the same letter: the reply is what counts.
    server.deliver(answer_to(u"reply.eml"_s, "boris@example.org", "boris.1@quillpost.example"));
    server.deliver(answer_to(u"dsn_delayed.eml"_s, "boris@example.org", "boris.1@quillpost.example"));
    // Not ours: a bounce of another letter to a stranger, and a huge letter from nobody we wrote to.
    server.deliver(answer_to(u"dsn_postfix.eml"_s, "stranger@example.com", "other@elsewhere.example"));
    server.deliver("From: someone@example.com\r\nSubject: big\r\n\r\n" + QByteArray(30 * 1024 * 1024, 'x'));
    // Before the campaign: not read at all.
    server.deliver(answer_to(u"reply.eml"_s, "quiet@example.org", "quiet.1@quillpost.example"), u"INBOX"_s,
                   now.addDays(-3));

    AnswerCheck check(*campaigns);
    const AnswerCheckResult result =
        check.run(campaign, config_of(server), {DovecotServer::IMAP_USER, DovecotServer::IMAP_PASSWORD, nullptr});
    QVERIFY(result.junk_folder_read);
    QCOMPARE(result.messages_read, 9);
    const QHash<QString, QString> expected{
        {u"ivan@example.org"_s, u"bounce"_s},       {u"olga@example.org"_s, u"bounce"_s},
        {u"petr@example.net"_s, u"auto_reply"_s},   {u"anna@contoso.example"_s, u"auto_reply"_s},
        {u"maria@example.org"_s, u"unsubscribe"_s}, {u"boris@example.org"_s, u"reply"_s}};
    QCOMPARE(answers(), expected);
    QStringList stopped;
    for (const StopListEntry& entry : result.to_stop)
        stopped.append(entry.address + u": "_s + entry.reason.left(19));
    stopped.sort();
    QCOMPARE(stopped, (QStringList{u"ivan@example.org: Недоставлено: 5.1.1"_s, u"maria@example.org: Отписался"_s,
                                   u"olga@example.org: Недоставлено: 5.1.1"_s}));
    const Row ivan = *db->fetch_one(u"SELECT * FROM campaign_recipients WHERE id=?"_s, {ids[u"ivan@example.org"_s]});
    QVERIFY(ivan.text(u"answer_text").contains(u"User unknown"_s));
    QVERIFY(ivan.text(u"answer_text").size() <= ANSWER_TEXT_LIMIT);
    // The report's own date, in local time with its offset.
    QCOMPARE(QDateTime::fromString(ivan.text(u"answer_at"), Qt::ISODate),
             QDateTime::fromString(u"2026-12-17T09:31:02+03:00"_s, Qt::ISODate));

    // A second check finds the same and changes nothing more.
    const AnswerCheckResult again =
        check.run(campaign, config_of(server), {DovecotServer::IMAP_USER, DovecotServer::IMAP_PASSWORD, nullptr});
    QCOMPARE(answers(), expected);
    QCOMPARE(again.messages_read, 9);
    for (const DovecotServer::Stored& stored : server.stored(u"INBOX"_s))
        QVERIFY2(!stored.flags.contains(u'S'), "the check marked a message as read");
}

void TestAnswerCheck::a_refused_login_stores_nothing()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    server.deliver(answer_to(u"dsn_postfix.eml"_s, "ivan@example.org", "ivan.1@quillpost.example"));
    AnswerCheck check(*campaigns);
    QVERIFY_THROWS_EXCEPTION(ImapError,
                             check.run(campaign, config_of(server), {DovecotServer::IMAP_USER, u"wrong"_s, nullptr}));
    QVERIFY(answers().isEmpty());
}

void TestAnswerCheck::later_fetches_read_only_what_arrived_since()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    const SmtpLogin login{DovecotServer::IMAP_USER, DovecotServer::IMAP_PASSWORD, nullptr};
    const QDateTime since = QDateTime::currentDateTime().addSecs(-3600);
    server.deliver(answer_to(u"reply.eml"_s, "boris@example.org", "boris.1@quillpost.example"));
    server.deliver(answer_to(u"bounce_exim.eml"_s, "olga@example.org", "olga.1@quillpost.example"), u"Junk"_s);
    MailboxMarks marks;
    QCOMPARE(fetch_answers(config_of(server), login, since, &marks).messages.size(), 2);
    QCOMPARE(marks.size(), 2); // INBOX and the junk folder
    QCOMPARE(fetch_answers(config_of(server), login, since, &marks).messages.size(), 0);
    server.deliver(answer_to(u"dsn_postfix.eml"_s, "ivan@example.org", "ivan.1@quillpost.example"), u"Junk"_s);
    const FetchedAnswers later = fetch_answers(config_of(server), login, since, &marks);
    QCOMPARE(later.messages.size(), 1);
    QVERIFY(QByteArray(later.messages.front().header + later.messages.front().body).contains("ivan@example.org"));
    // Another UIDVALIDITY: the folder's UIDs were given anew, and all of it is read again.
    marks[QByteArray("INBOX")].validity += 1;
    QCOMPARE(fetch_answers(config_of(server), login, since, &marks).messages.size(), 1);
    // Without marks every check reads all since the start, as the check a user asks for does.
    QCOMPARE(fetch_answers(config_of(server), login, since).messages.size(), 3);
}

void TestAnswerCheck::answers_are_read_from_the_first_letter_not_from_a_scheduled_start()
{
    // Stored a week before its letters went out: the mailbox is read from the first letter.
    db->execute(u"UPDATE campaigns SET created_at=datetime('now','-7 days'), started_at=datetime('now','-7 days') "
                u"WHERE id=?"_s, {campaign});
    const QDateTime first = QDateTime::currentDateTime().addSecs(-7200);
    campaigns->mark_sent(ids[u"ivan@example.org"_s], first);
    campaigns->mark_sent(ids[u"olga@example.org"_s], first.addSecs(600));
    AnswerCheck check(*campaigns);
    QCOMPARE(check.since(campaign).toSecsSinceEpoch(), first.toSecsSinceEpoch());
    // Before any letter left, the start is what there is.
    db->execute(u"UPDATE campaign_recipients SET sent_at=NULL WHERE campaign_id=?"_s, {campaign});
    QVERIFY(check.since(campaign) < first.addDays(-6));
}

void TestAnswerCheck::labels_of_the_kinds()
{
    QCOMPARE(answer_label(u"bounce"_s), u"Недоставлено"_s);
    QCOMPARE(answer_label(u"auto_reply"_s), u"Автоответ"_s);
    QCOMPARE(answer_label(u"unsubscribe"_s), u"Отписался"_s);
    QCOMPARE(answer_label(u"reply"_s), u"Ответил"_s);
    QCOMPARE(answer_label(QString()), QString());
}

} // namespace quillpost

QTEST_GUILESS_MAIN(quillpost::TestAnswerCheck)
#include "test_answer_check.moc"

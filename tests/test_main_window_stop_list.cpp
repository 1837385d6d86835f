#include "core/auth/credential_service.h"
#include "core/sending/queue_worker.h"
#include "core/store/account_service.h"
#include "core/store/campaign_history.h"
#include "core/store/campaign_service.h"
#include "core/store/db.h"
#include "core/store/stop_list.h"
#include "support/memory_credential_backend.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_smtp_server.h"
#include "support/window_stage.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

namespace {

const QString SENDER = u"sender@example.test"_s;
const QString PASSWORD = test_password(u"stop-list"_s);
constexpr int LONG_WAIT = 20'000;

SmtpScript refuse(const QByteArray& address, const QByteArray& reply)
{
    return [address, reply](const SmtpStep& step) -> std::optional<SmtpAction> {
        if (step.verb == "RCPT" && step.address == address)
            return SmtpAction::send(reply);
        return std::nullopt;
    };
}

// One account that sends through a scripted server on this machine, its password in memory, scripted boxes.
struct Stage : WindowStage
{
    explicit Stage(SmtpScript script = {}) : WindowStage(SENDER, PASSWORD, std::move(script))
    {
        without_pauses();
        db->set_setting(u"campaign_legal_basis_confirmed"_s, true);
    }

    // Every recipient of the campaign as "address status error".
    QStringList rows(qint64 campaign) const
    {
        QStringList result;
        for (const Row& row : CampaignService(*db).recipients(campaign))
            result.append(row.text(u"email") + u' ' + row.text(u"status") + u' ' + row.text(u"error"));
        return result;
    }
};

void compose(MainWindow& window, const QStringList& addresses, const QString& subject = u"Новости"_s)
{
    window.subject->setText(subject);
    window.body->setPlainText(u"Здравствуйте!"_s);
    window.recipient_input->setPlainText(addresses.join(u'\n'));
}

// A campaign of the stage's account with recipients r0@x.test… in the given statuses.
qint64 stored_campaign(Stage& stage, const QString& status, const QStringList& statuses)
{
    CampaignService campaigns(*stage.db);
    CampaignDraft draft;
    draft.subject = u"Тема"_s;
    draft.body = u"Текст"_s;
    draft.sender_email = SENDER;
    draft.account_id = stage.account_id;
    for (qsizetype index = 0; index < statuses.size(); ++index)
        draft.recipients.push_back({u"r%1@x.test"_s.arg(index)});
    const qint64 id = campaigns.create(draft);
    const std::vector<Row> rows = campaigns.recipients(id);
    for (size_t index = 0; index < rows.size(); ++index)
        if (statuses[qsizetype(index)] != u"pending")
            campaigns.mark(rows[index].integer(u"id"), statuses[qsizetype(index)],
                           statuses[qsizetype(index)] == u"error" ? u"отказ"_s : QString());
    campaigns.campaign_status(id, status);
    return id;
}

void wait_for_end(MainWindow& window)
{
    QVERIFY(window.worker);
    QTRY_VERIFY_WITH_TIMEOUT(!window.worker->isRunning(), LONG_WAIT);
    QTRY_VERIFY_WITH_TIMEOUT(window.statusBar()->currentMessage() != u"Рассылка выполняется…"_s, LONG_WAIT);
}

} // namespace

class TestMainWindowStopList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listed_recipients_are_counted_and_skipped_at_the_start()
    {
        Stage stage;
        StopList(*stage.db).add_many({u"B@x.test"_s, u"@spam.test"_s}, u"отписка"_s);
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s, u"c@spam.test"_s, u"d@x.test"_s});
        QCOMPARE(window.rec_count->text(), u"4 корректных уникальных, в стоп-листе: 2"_s);
        stage.dialogs->answers = {true};
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"question | Подтверждение рассылки"_s}));
        QVERIFY2(stage.dialogs->shown[0].text.contains(u"\nБудут пропущены (стоп-лист): 2\n"_s),
                 qPrintable(stage.dialogs->shown[0].text));
        wait_for_end(window);
        const qint64 campaign = *window.current_campaign;
        QCOMPARE(stage.status(campaign), u"completed"_s);
        QCOMPARE(stage.rows(campaign), QStringList({u"a@x.test sent "_s, u"b@x.test skipped В стоп-листе"_s,
                                                    u"c@spam.test skipped В стоп-листе"_s, u"d@x.test sent "_s}));
        QCOMPARE(stage.server.accepted_for("b@x.test") + stage.server.accepted_for("c@spam.test"), 0);
        QCOMPARE(stage.server.letters().size(), 2);
        QCOMPARE(window.progress->value(), 4);
    }

    void listed_since_the_start_is_skipped_at_continue()
    {
        Stage stage;
        const qint64 campaign =
            stored_campaign(stage, u"paused"_s, {u"sent"_s, u"pending"_s, u"pending"_s, u"sending"_s});
        StopList(*stage.db).add_many({u"r1@x.test"_s, u"R3@X.TEST"_s}, {});
        MainWindow window(*stage.db);
        QCOMPARE(window.current_campaign, std::optional<qint64>(campaign));
        window.resume();
        wait_for_end(window);
        QCOMPARE(stage.rows(campaign), QStringList({u"r0@x.test sent "_s, u"r1@x.test skipped В стоп-листе"_s,
                                                    u"r2@x.test sent "_s, u"r3@x.test skipped В стоп-листе"_s}));
        QCOMPARE(stage.server.letters().size(), 1);
        QCOMPARE(stage.server.accepted_for("r2@x.test"), 1);
        QCOMPARE(stage.status(campaign), u"completed"_s);
        QVERIFY(stage.dialogs->shown.isEmpty());
    }

    void dead_address_goes_to_the_stop_list_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("setting_on");
        QTest::addColumn<bool>("listed");
        QTest::newRow("5.1.1") << QByteArray("550 5.1.1 No such user here") << true << true;
        QTest::newRow("words") << QByteArray("550 Recipient address rejected: User unknown") << true << true;
        QTest::newRow("option off") << QByteArray("550 5.1.1 No such user here") << false << false;
        QTest::newRow("policy") << QByteArray("550 5.7.1 Message rejected") << true << false;
    }

    void dead_address_goes_to_the_stop_list()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, setting_on);
        QFETCH(bool, listed);
        Stage stage(refuse("b@x.test", reply));
        if (!setting_on)
            stage.db->set_setting(DEAD_ADDRESSES_SETTING, false);
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s});
        stage.dialogs->answers = {true};
        window.start_campaign();
        wait_for_end(window);
        const QStringList rows = stage.rows(*window.current_campaign);
        QCOMPARE(rows[0], u"a@x.test sent "_s);
        QVERIFY2(rows[1].startsWith(u"b@x.test error "_s) && rows[1].contains(QString::fromUtf8(reply)),
                 qPrintable(rows[1])); // its own status stays the refusal
        const std::vector<StopEntry> entries = StopList(*stage.db).entries();
        QCOMPARE(entries.size(), size_t(listed ? 1 : 0));
        if (listed) {
            QCOMPARE(entries[0].entry, u"b@x.test"_s);
            QVERIFY2(entries[0].reason.startsWith(u"Адрес не существует: "_s) &&
                         entries[0].reason.contains(QString::fromUtf8(reply)),
                     qPrintable(entries[0].reason));
            QVERIFY(!entries[0].added_at.isEmpty());
            // The composer counts it at once.
            QCOMPARE(window.rec_count->text(), u"2 корректных уникальных, в стоп-листе: 1"_s);
        }
    }

    void retry_sends_only_the_failed_that_are_not_dead()
    {
        Stage stage;
        const qint64 campaign = stored_campaign(
            stage, u"stopped"_s, {u"sent"_s, u"error"_s, u"error"_s, u"pending"_s, u"skipped"_s, u"error"_s});
        StopList(*stage.db).add(u"r2@x.test"_s, u"Адрес не существует: 550 5.1.1"_s);
        MainWindow window(*stage.db);
        stage.dialogs->answers = {true};
        window.retry_errors();
        QCOMPARE(stage.boxes(), QStringList({u"question | Повторить ошибки"_s}));
        QVERIFY2(stage.dialogs->shown[0].text.startsWith(u"Отправить ещё раз получателям с ошибкой: 2?"_s),
                 qPrintable(stage.dialogs->shown[0].text));
        wait_for_end(window);
        QCOMPARE(stage.rows(campaign),
                 QStringList({u"r0@x.test sent "_s, u"r1@x.test sent "_s, u"r2@x.test error отказ"_s,
                              u"r3@x.test pending "_s, u"r4@x.test skipped "_s, u"r5@x.test sent "_s}));
        QCOMPARE(stage.server.letters().size(), 2);
        // The never tried one is still waiting: the campaign is not through.
        QCOMPARE(stage.status(campaign), u"stopped"_s);

        stage.dialogs->shown.clear();
        window.retry_errors(); // nothing is left to retry but the dead address
        QCOMPARE(stage.boxes(), QStringList({u"information | Повторить ошибки"_s}));
        QVERIFY(!window.worker->isRunning());
        QCOMPARE(stage.server.letters().size(), 2);
    }

    void closed_campaign_is_no_longer_offered()
    {
        Stage stage;
        const qint64 campaign = stored_campaign(stage, u"paused"_s, {u"sent"_s, u"pending"_s});
        {
            MainWindow window(*stage.db);
            QCOMPARE(window.current_campaign, std::optional<qint64>(campaign));
            stage.dialogs->answers = {false};
            QVERIFY(!window.close_campaign(campaign));
            stage.dialogs->answers = {true};
            QVERIFY(window.close_campaign(campaign));
        }
        MainWindow again(*stage.db);
        QVERIFY(!again.current_campaign);
        QCOMPARE(again.statusBar()->currentMessage(), u"Готово"_s);
        const std::vector<CampaignSummary> list = campaign_summaries(*stage.db);
        QCOMPARE(list.size(), size_t(1));
        QVERIFY(list[0].closed);
        QCOMPARE(list[0].status, u"paused"_s); // kept in the history as it was
    }

    void running_campaign_cannot_be_closed()
    {
        Stage stage;
        stage.db->set_setting(u"interval"_s, 2);
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s});
        stage.dialogs->answers = {true};
        window.start_campaign();
        QVERIFY(window.worker && window.worker->isRunning());
        stage.dialogs->shown.clear();
        QVERIFY(!window.close_campaign(*window.current_campaign));
        QCOMPARE(stage.boxes(), QStringList({u"warning | Рассылка выполняется"_s}));
        QCOMPARE(stage.dialogs->shown[0].text, u"Эта рассылка сейчас отправляется: сначала остановите её."_s);
        QVERIFY(!campaign_summaries(*stage.db)[0].closed);
        window.stop();
        wait_for_end(window);
    }

    void new_start_offers_to_close_the_unfinished_one()
    {
        Stage stage;
        const qint64 older = stored_campaign(stage, u"stopped"_s, {u"sent"_s, u"pending"_s});
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s});
        stage.dialogs->answers = {true, true};
        window.start_campaign();
        QCOMPARE(stage.boxes(),
                 QStringList({u"question | Незавершённая рассылка"_s, u"question | Подтверждение рассылки"_s}));
        QVERIFY2(stage.dialogs->shown[0].text.contains(u"«Тема»"_s) &&
                     stage.dialogs->shown[0].text.contains(u"не отправлено: 1"_s),
                 qPrintable(stage.dialogs->shown[0].text));
        wait_for_end(window);
        QVERIFY(campaign_summaries(*stage.db).back().closed);
        QCOMPARE(stage.status(older), u"stopped"_s);
        QCOMPARE(stage.server.accepted_for("r1@x.test"), 0);
        QVERIFY(!CampaignService(*stage.db).resumable());
    }

    void unsubscribe_goes_into_every_letter_of_the_campaign()
    {
        Stage stage;
        MainWindow window(*stage.db);
        QVERIFY(!window.unsubscribe->isChecked()); // off unless asked for
        compose(window, {u"a@x.test"_s, u"b+c@x.test"_s});
        window.body->setPlainText(u"Здравствуйте!\n{unsubscribe}"_s);
        window.unsubscribe->setChecked(true);
        window.unsubscribe_url->setText(u"http://example.ru/u?e={email}"_s);
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"warning | Адрес отписки"_s}));
        QCOMPARE(stage.dialogs->shown[0].text, u"Адрес отписки должен начинаться с https://"_s);
        QVERIFY(!window.current_campaign);

        window.unsubscribe_url->setText(u"https://example.ru/u?e={email}"_s);
        stage.dialogs->shown.clear();
        stage.dialogs->answers = {true};
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"question | Подтверждение рассылки"_s})); // nothing left unfilled
        wait_for_end(window);
        const QList<ReceivedLetter> letters = stage.server.letters();
        QCOMPARE(letters.size(), 2);
        QVERIFY2(letters[1].content.contains("List-Unsubscribe: <https://example.ru/u?e=b%2Bc%40x.test>,\r\n "
                                             "<mailto:sender@example.test?subject=unsubscribe>\r\n"
                                             "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"),
                 letters[1].content.constData());
        // A later continue builds the same letters: the choice is the campaign's own.
        const Row stored = *stage.db->fetch_one(u"SELECT unsubscribe,unsubscribe_url FROM campaigns"_s);
        QCOMPARE(stored.integer(u"unsubscribe"), 1);
        QCOMPARE(stored.text(u"unsubscribe_url"), u"https://example.ru/u?e={email}"_s);
    }

    void repeats_of_a_recent_letter_are_told_and_skipped_on_request_data()
    {
        QTest::addColumn<bool>("skip");
        QTest::newRow("skipped") << true;
        QTest::newRow("sent again") << false;
    }

    void repeats_of_a_recent_letter_are_told_and_skipped_on_request()
    {
        QFETCH(bool, skip);
        Stage stage;
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s});
        stage.dialogs->answers = {true};
        window.start_campaign();
        wait_for_end(window);

        compose(window, {u"A@x.test"_s, u"b@x.test"_s, u"c@x.test"_s}, u"Другая тема"_s);
        stage.dialogs->shown.clear();
        stage.dialogs->answers = {false};
        window.start_campaign(); // another subject: no repeats
        QVERIFY(!stage.dialogs->shown[0].text.contains(u"Уже получили"_s));

        compose(window, {u"A@x.test"_s, u"b@x.test"_s, u"c@x.test"_s});
        stage.dialogs->shown.clear();
        stage.dialogs->answers = {true, skip};
        window.start_campaign();
        QCOMPARE(stage.boxes(),
                 QStringList({u"question | Подтверждение рассылки"_s, u"question | Повторные получатели"_s}));
        QVERIFY2(stage.dialogs->shown[0].text.contains(
                     u"\nУже получили письмо с этой темой через этот аккаунт за 7 дней: 2\n"_s),
                 qPrintable(stage.dialogs->shown[0].text));
        wait_for_end(window);
        const QString repeat = u"skipped Письмо с этой темой уже отправлено за последние 7 дней"_s;
        QCOMPARE(stage.rows(*window.current_campaign),
                 skip ? QStringList({u"A@x.test "_s + repeat, u"b@x.test "_s + repeat, u"c@x.test sent "_s})
                      : QStringList({u"A@x.test sent "_s, u"b@x.test sent "_s, u"c@x.test sent "_s}));
        QCOMPARE(stage.server.accepted_for("a@x.test") + stage.server.accepted_for("A@x.test"), skip ? 1 : 2);
    }
};

QTEST_MAIN(TestMainWindowStopList)
#include "test_main_window_stop_list.moc"

#include "core/auth/credential_service.h"
#include "core/sending/queue_worker.h"
#include "core/store/account_service.h"
#include "core/store/campaign_history.h"
#include "core/store/campaign_schedule.h"
#include "core/store/campaign_service.h"
#include "core/store/db.h"
#include "core/store/sending_limits.h"
#include "support/manual_clock.h"
#include "support/memory_credential_backend.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_smtp_server.h"
#include "support/window_stage.h"
#include "ui/main_window.h"
#include "ui/queue_model.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimeZone>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

namespace {

const QString SENDER = u"sender@example.test"_s;
const QString PASSWORD = test_password(u"schedule"_s);
constexpr int LONG_WAIT = 20'000;
const QDateTime MORNING(QDate(2026, 12, 18), QTime(8, 0));

// One account sending through a scripted server on this machine, its password in memory, scripted boxes.
struct Stage : WindowStage
{
    Stage() : WindowStage(SENDER, PASSWORD)
    {
        without_pauses();
        db->set_setting(u"campaign_legal_basis_confirmed"_s, true);
    }
};

// A campaign stored as "Начать в…" leaves it, or as a run left it: `status` with a recorded wait.
qint64 waiting_campaign(Database& db, const QString& subject, const QString& status, const QString& reason,
                        const QDateTime& until, qint64 account_id, const QStringList& addresses = {u"r@x.test"_s})
{
    CampaignService campaigns(db);
    CampaignDraft draft;
    draft.subject = subject;
    draft.body = u"Текст"_s;
    draft.sender_email = SENDER;
    draft.account_id = account_id;
    for (const QString& address : addresses)
        draft.recipients.push_back({address, u"Имя"_s});
    const qint64 id = campaigns.create(draft);
    campaigns.campaign_status(id, status);
    if (until.isValid())
        record_wait(db, id, reason, until);
    return id;
}

QStringList schedule_lines(const MainWindow& window)
{
    QStringList result;
    for (int row = 0; row < window.schedule_list->count(); ++row)
        result.append(window.schedule_list->itemText(row));
    return result;
}

// "Начать в…" for the composer's letter to `addresses` at `at`, confirmed.
void schedule(Stage& stage, MainWindow& window, const QString& subject, const QStringList& addresses,
              const QDateTime& at)
{
    window.subject->setText(subject);
    window.body->setPlainText(u"Письмо для {name}."_s);
    window.fallback_name->setText(u"друг"_s);
    window.recipient_input->setPlainText(addresses.join(u'\n'));
    stage.dialogs->texts = {at.toString(u"dd.MM.yyyy HH:mm"_s)};
    stage.dialogs->answers = {true};
    window.start_campaign_at();
}

} // namespace

class TestMainWindowSchedule : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Only campaigns that wait for a time of their own are listed, the earliest first whatever offset
    // their time was stored with; the others stay what they were: unfinished, or no longer of interest.
    void the_store_lists_what_waits_for_a_time()
    {
        QTemporaryDir dir;
        Database db(dir.filePath(u"q.sqlite3"_s));
        const QDateTime nine(QDate(2026, 12, 19), QTime(9, 0), QTimeZone::utc());
        const qint64 later = waiting_campaign(db, u"Позже"_s, u"draft"_s, SCHEDULED_START_REASON, nine, 0);
        // 08:30 UTC written with a +03:00 offset: text order would put it after 09:00.
        const qint64 earlier = waiting_campaign(db, u"Раньше"_s, u"running"_s, MAILBOX_LIMIT_REASON,
                                                nine.addSecs(-1800).toOffsetFromUtc(3 * 3600), 0);
        const qint64 stopped = waiting_campaign(db, u"Остановлена"_s, u"stopped"_s, MAILBOX_LIMIT_REASON, nine, 0);
        waiting_campaign(db, u"На паузе"_s, u"paused"_s, MAILBOX_LIMIT_REASON, nine, 0);
        waiting_campaign(db, u"Завершена"_s, u"completed"_s, MAILBOX_LIMIT_REASON, nine, 0);
        const qint64 closed = waiting_campaign(db, u"Закрыта"_s, u"draft"_s, SCHEDULED_START_REASON, nine, 0);
        db.execute(u"UPDATE campaigns SET closed=1 WHERE id=?"_s, {closed});
        const qint64 sending = waiting_campaign(db, u"Идёт"_s, u"running"_s, {}, QDateTime(), 0);

        const std::vector<WaitingCampaign> waiting = waiting_campaigns(db);
        QCOMPARE(waiting.size(), size_t(2));
        QCOMPARE(waiting[0].id, earlier);
        QCOMPARE(waiting[0].reason, MAILBOX_LIMIT_REASON);
        QCOMPARE(waiting[1], (WaitingCampaign{later, u"Позже"_s, SCHEDULED_START_REASON, nine}));
        // A start without a wait of its own is offered for closing, the newest first; stopped by the user, too.
        QCOMPARE(unfinished_not_waiting(db)->integer(u"id"), sending);
        db.execute(u"UPDATE campaigns SET status='completed' WHERE id=?"_s, {sending});
        QCOMPARE(unfinished_not_waiting(db)->text(u"subject"), u"На паузе"_s);
        db.execute(u"UPDATE campaigns SET closed=1 WHERE status='paused'"_s);
        QCOMPARE(unfinished_not_waiting(db)->integer(u"id"), stopped);

        // Due: the earliest whose time has come and that may go on; a later one never jumps the queue.
        const auto any = [](const WaitingCampaign&) {
            return true;
        };
        QVERIFY(!first_due(waiting, nine.addSecs(-3600), any));
        QCOMPARE(first_due(waiting, nine.addSecs(-1800), any)->id, earlier);
        const auto scheduled_only = [](const WaitingCampaign& c) {
            return c.reason == SCHEDULED_START_REASON;
        };
        QVERIFY(!first_due(waiting, nine.addSecs(-60), scheduled_only));
        QCOMPARE(first_due(waiting, nine, scheduled_only)->id, later);
    }

    void start_up_decision_data()
    {
        QTest::addColumn<bool>("autostart");
        QTest::addColumn<bool>("tray");
        QTest::addColumn<bool>("consent");
        QTest::addColumn<QStringList>("reasons");
        QTest::addColumn<int>("named"); // which campaign the balloon names; -1: the window opens

        const QStringList scheduled{SCHEDULED_START_REASON};
        const QStringList limit_then_scheduled{MAILBOX_LIMIT_REASON, SCHEDULED_START_REASON};
        QTest::newRow("scheduled start") << true << true << false << scheduled << 0;
        QTest::newRow("autostart off") << false << true << false << scheduled << -1;
        QTest::newRow("no tray") << true << false << true << scheduled << -1;
        QTest::newRow("nothing waits") << true << true << true << QStringList() << -1;
        QTest::newRow("limit wait without consent") << true << true << false << QStringList{MAILBOX_LIMIT_REASON} << -1;
        QTest::newRow("limit wait with consent") << true << true << true << QStringList{OUTSIDE_WINDOW_REASON} << 0;
        QTest::newRow("the first that goes on by itself") << true << true << false << limit_then_scheduled << 1;
        QTest::newRow("the earliest with consent") << true << true << true << limit_then_scheduled << 0;
    }

    // Started at logon, the window stays in the tray only for a campaign that goes on by itself.
    void start_up_decision()
    {
        QFETCH(bool, autostart);
        QFETCH(bool, tray);
        QFETCH(bool, consent);
        QFETCH(QStringList, reasons);
        QFETCH(int, named);
        std::vector<WaitingCampaign> waiting;
        for (qsizetype index = 0; index < reasons.size(); ++index)
            waiting.push_back({index + 1, u"Тема"_s, reasons[index], MORNING.addSecs(index * 60)});
        const std::optional<WaitingCampaign> chosen = tray_start_for(autostart, tray, consent, waiting);
        QCOMPARE(chosen ? chosen->id - 1 : -1, named);
    }

    void schedule_lines_name_the_next_time()
    {
        const QDateTime two_ten(MORNING.date(), QTime(14, 10));
        QCOMPARE(schedule_line({1, u"Тема"_s, SCHEDULED_START_REASON, MORNING.addDays(1).addSecs(3600)}, MORNING),
                 u"«Тема» — начало 19.12 09:00"_s);
        QCOMPARE(schedule_line({1, u"Тема"_s, MAILBOX_LIMIT_REASON, two_ten}, MORNING),
                 u"«Тема» — Лимит ящика: продолжение в 14:10"_s);
    }

    // Two campaigns scheduled one after the other: the second is stored beside the first one's waiting
    // run, the earlier start goes first (the waiting run gives way), and each letter goes out once.
    void scheduled_campaigns_run_in_time_order()
    {
        Stage stage;
        MainWindow window(*stage.db);
        auto clock = std::make_shared<ManualClock>(MORNING);
        clock->hold_time = true;
        window.clock = clock;
        QVERIFY(window.schedule_row->isHidden());
        QCOMPARE(window.state_text(), u"Состояние: готово"_s);

        schedule(stage, window, u"Поздняя"_s, {u"a1@x.test"_s, u"a2@x.test"_s}, MORNING.addSecs(2 * 3600));
        QTRY_COMPARE_WITH_TIMEOUT(window.waiting_label->text(), u"Рассылка по расписанию: начало в 10:00"_s, LONG_WAIT);
        const qint64 late = *window.current_campaign;
        QCOMPARE(window.state_text(), u"Состояние: ожидание до 10:00"_s);

        stage.dialogs->shown.clear();
        schedule(stage, window, u"Ранняя"_s, {u"b1@x.test"_s, u"a1@x.test"_s}, MORNING.addSecs(3600));
        // Not offered for closing, not stopped: the first one still waits and keeps the queue.
        QCOMPARE(stage.boxes(), QStringList({u"text | Начать в…"_s, u"question | Подтверждение рассылки"_s}));
        QVERIFY(window.worker->isRunning());
        QCOMPARE(*window.current_campaign, late);
        QCOMPARE(window.statusBar()->currentMessage(), u"Рассылка «Ранняя» запланирована: начало 18.12.2026 09:00"_s);
        QCOMPARE(schedule_lines(window),
                 QStringList({u"«Ранняя» — начало 18.12 09:00"_s, u"«Поздняя» — начало 18.12 10:00"_s}));
        QVERIFY(window.schedule_row->isVisibleTo(&window));

        window.keep_schedule(); // nothing is due yet
        QTest::qWait(100);
        QCOMPARE(*window.current_campaign, late);

        clock->set(MORNING.addSecs(3600));
        window.keep_schedule();
        QTRY_COMPARE_WITH_TIMEOUT(stage.delivered().size(), 2, LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(), u"Рассылка завершена"_s, LONG_WAIT);
        QCOMPARE(stage.delivered(), QStringList({u"b1@x.test"_s, u"a1@x.test"_s}));
        QVERIFY(*window.current_campaign != late);
        // The one that gave way is neither stopped nor through, and keeps its time.
        QCOMPARE(stage.status(late), u"running"_s);
        QCOMPARE(schedule_lines(window), QStringList{u"«Поздняя» — начало 18.12 10:00"_s});
        QVERIFY(!window.worker->isRunning());

        clock->set(MORNING.addSecs(2 * 3600));
        window.keep_schedule();
        QTRY_COMPARE_WITH_TIMEOUT(stage.delivered().size(), 4, LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(stage.status(late), u"completed"_s, LONG_WAIT);
        QCOMPARE(stage.delivered(), QStringList({u"b1@x.test"_s, u"a1@x.test"_s, u"a1@x.test"_s, u"a2@x.test"_s}));
        QCOMPARE(*window.current_campaign, late);
        QTRY_VERIFY_WITH_TIMEOUT(window.schedule_row->isHidden(), LONG_WAIT);
        QCOMPARE(window.state_text(), u"Состояние: готово"_s);
        window.keep_schedule();
        QTest::qWait(100);
        QCOMPARE(stage.delivered().size(), 4);
    }

    // A time already past, beside a waiting run, starts the new campaign at once: the waiting one gives way.
    void a_start_now_beside_a_waiting_run_goes_first()
    {
        Stage stage;
        MainWindow window(*stage.db);
        auto clock = std::make_shared<ManualClock>(MORNING);
        clock->hold_time = true;
        window.clock = clock;
        schedule(stage, window, u"Поздняя"_s, {u"a1@x.test"_s}, MORNING.addSecs(3600));
        QTRY_VERIFY_WITH_TIMEOUT(window.run_waits_until.has_value(), LONG_WAIT);
        const qint64 late = *window.current_campaign;
        window.subject->setText(u"Сейчас"_s);
        window.recipient_input->setPlainText(u"b1@x.test"_s);
        stage.dialogs->texts = {MORNING.addSecs(-60).toString(u"dd.MM.yyyy HH:mm"_s)};
        stage.dialogs->answers = {true, true};
        window.start_campaign_at();
        QTRY_COMPARE_WITH_TIMEOUT(stage.delivered(), QStringList{u"b1@x.test"_s}, LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(), u"Рассылка завершена"_s, LONG_WAIT);
        QCOMPARE(stage.status(late), u"running"_s);
        QCOMPARE(schedule_lines(window), QStringList{u"«Поздняя» — начало 18.12 09:00"_s});
    }

    // The user's stop and close end a campaign's place on the schedule; while anything waits, closing the
    // window hides it to the tray, said once.
    void stopped_or_closed_campaigns_leave_the_schedule()
    {
        Stage stage;
        const qint64 other = waiting_campaign(*stage.db, u"Другая"_s, u"draft"_s, SCHEDULED_START_REASON,
                                              MORNING.addDays(1), stage.account_id);
        MainWindow window(*stage.db);
        auto clock = std::make_shared<ManualClock>(MORNING);
        clock->hold_time = true;
        window.clock = clock;
        window.hide_to_tray_while_waiting = true;
        schedule(stage, window, u"Своя"_s, {u"a1@x.test"_s}, MORNING.addSecs(3600));
        QTRY_VERIFY_WITH_TIMEOUT(!window.waiting_label->isHidden(), LONG_WAIT);
        const qint64 own = *window.current_campaign;
        QCOMPARE(schedule_lines(window),
                 QStringList({u"«Своя» — начало 18.12 09:00"_s, u"«Другая» — начало 19.12 08:00"_s}));

        // Opening the other one: the waiting run steps aside and keeps its time; "Продолжить" takes it up again.
        stage.dialogs->shown.clear();
        auto* open = window.schedule_row->findChild<QPushButton*>();
        QCOMPARE(open->text(), u"Открыть"_s);
        window.schedule_list->setCurrentIndex(1);
        open->click();
        QTRY_COMPARE_WITH_TIMEOUT(window.current_campaign, std::optional(other), LONG_WAIT);
        QVERIFY(!window.worker->isRunning());
        QCOMPARE(window.queue->rowCount(), 1);
        QCOMPARE(stage.status(own), u"running"_s);
        QCOMPARE(schedule_lines(window).size(), 2);
        QCOMPARE(window.schedule_list->currentData().toLongLong(), other);
        window.schedule_list->setCurrentIndex(0);
        open->click();
        QCOMPARE(window.current_campaign, std::optional(own));
        window.resume();
        QTRY_VERIFY_WITH_TIMEOUT(window.run_waits_until.has_value(), LONG_WAIT);
        QCOMPARE(stage.boxes(), QStringList());

        window.show();
        QSignalSpy to_tray(&window, &MainWindow::hidden_to_tray);
        window.stop();
        QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(), u"Рассылка остановлена"_s, LONG_WAIT);
        QCOMPARE(schedule_lines(window), QStringList{u"«Другая» — начало 19.12 08:00"_s});
        // Nothing runs, yet a campaign waits: the window steps aside, once said.
        for (int close = 0; close < 2; ++close) {
            QVERIFY(!window.close());
            QVERIFY(!window.isVisible());
            window.show();
        }
        QCOMPARE(to_tray.size(), 1);
        QCOMPARE(to_tray.first().first().toString(), u"«Другая» — начало 19.12 08:00"_s);
        QCOMPARE(window.state_text(), u"Состояние: ожидание до 19.12 08:00"_s);

        stage.dialogs->answers = {true};
        QVERIFY(window.close_campaign(other));
        QVERIFY(window.schedule_row->isHidden());
        QVERIFY(window.close());
        QCOMPARE(stage.delivered(), QStringList());
    }

    // Without a tray the close asks as before; a run that only waited keeps its place, and the next start
    // takes it up without a word.
    void a_close_keeps_the_waiting_run_for_the_next_start()
    {
        Stage stage;
        qint64 id = 0;
        {
            MainWindow window(*stage.db);
            auto clock = std::make_shared<ManualClock>(MORNING);
            clock->hold_time = true;
            window.clock = clock;
            window.hide_to_tray_while_waiting = false;
            // Far ahead: the next window keeps the real time, which must not reach it.
            schedule(stage, window, u"Утро"_s, {u"r@x.test"_s}, MORNING.addYears(30));
            QTRY_VERIFY_WITH_TIMEOUT(window.run_waits_until.has_value(), LONG_WAIT);
            id = *window.current_campaign;
            window.show();
            stage.dialogs->shown.clear();
            stage.dialogs->answers = {true};
            QVERIFY(window.close());
            QCOMPARE(stage.boxes(), QStringList{u"question | Выход"_s});
            QVERIFY(!window.worker->isRunning());
        }
        QCOMPARE(stage.status(id), u"running"_s);
        QCOMPARE(waiting_campaigns(*stage.db).size(), size_t(1));
        stage.dialogs->shown.clear();
        MainWindow window(*stage.db);
        QCOMPARE(stage.boxes(), QStringList());
        QVERIFY(window.worker && window.worker->isRunning());
        QCOMPARE(window.current_campaign, std::optional(id));
        window.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!window.worker->isRunning(), LONG_WAIT);
        QCOMPARE(stage.delivered(), QStringList());
    }

    // "Выход" in the tray ends the program whatever waits: the window's own close runs, hidden or not, and
    // ends the run between letters. A campaign that would wait for a consent nobody gives keeps no tray.
    void leaving_from_the_tray_ends_the_run_and_only_a_campaign_that_goes_on_keeps_the_tray()
    {
        Stage stage;
        // A limit wait left from an earlier start, without the consent to go on by itself.
        const qint64 unwilling = waiting_campaign(*stage.db, u"Без согласия"_s, u"running"_s, MAILBOX_LIMIT_REASON,
                                                  MORNING.addDays(1), stage.account_id);
        {
            stage.dialogs->answers = {false}; // not to go on by itself
            MainWindow window(*stage.db);
            window.hide_to_tray_while_waiting = true;
            window.show();
            QVERIFY(window.close()); // nothing would go on by itself: a plain close
        }
        quillpost::close_campaign(*stage.db, unwilling);
        MainWindow window(*stage.db);
        auto clock = std::make_shared<ManualClock>(MORNING);
        clock->hold_time = true;
        window.clock = clock;
        window.hide_to_tray_while_waiting = true;
        schedule(stage, window, u"Утро"_s, {u"r@x.test"_s}, MORNING.addYears(30));
        QTRY_VERIFY_WITH_TIMEOUT(window.run_waits_until.has_value(), LONG_WAIT);
        const qint64 id = *window.current_campaign;
        window.show();
        QVERIFY(!window.close()); // a run that goes on by itself: to the tray
        QVERIFY(!window.isVisible());
        stage.dialogs->shown.clear();
        stage.dialogs->answers = {true};
        QVERIFY(window.leave());
        QCOMPARE(stage.boxes(), QStringList{u"question | Выход"_s});
        QVERIFY(!window.worker->isRunning());
        QCOMPARE(stage.status(id), u"running"_s); // its place on the schedule is kept for the next start
        QCOMPARE(stage.delivered(), QStringList());
    }

    // Due with no one at the machine: a login that cannot be made is told once in the status line and
    // the tray, never in a box, and the campaign keeps its place until the settings were opened.
    void a_due_campaign_that_cannot_log_in_stays_on_the_schedule()
    {
        Stage stage;
        CredentialService().delete_account(stage.account_id);
        waiting_campaign(*stage.db, u"Утро"_s, u"draft"_s, SCHEDULED_START_REASON, MORNING, stage.account_id);
        MainWindow window(*stage.db);
        auto clock = std::make_shared<ManualClock>(MORNING);
        window.clock = clock;
        QSignalSpy problems(&window, &MainWindow::schedule_problem);
        window.keep_schedule();
        window.keep_schedule();
        QCOMPARE(problems.size(), 1);
        const QString told = problems.first().first().toString();
        QVERIFY2(told.startsWith(u"Рассылка «Утро» не начата: Рассылку можно продолжить только через аккаунт"_s) &&
                     told.endsWith(u"Сохраните пароль внешнего приложения в настройках."_s),
                 qPrintable(told));
        QVERIFY(!told.contains(PASSWORD));
        QCOMPARE(window.statusBar()->currentMessage(), told);
        QCOMPARE(stage.boxes(), QStringList());
        QVERIFY(!window.worker);
        QVERIFY(!window.current_campaign);
        QCOMPARE(schedule_lines(window), QStringList{u"«Утро» — начало 18.12 08:00"_s});

        CredentialService().save_account(stage.account_id, PASSWORD);
        window.not_ready.clear(); // as the settings dialog's close does
        // Nothing starts under a box the user has not answered yet ("Закрыть рассылку?" and the like).
        {
            QDialog box(&window);
            box.setModal(true);
            box.show();
            QCOMPARE(QApplication::activeModalWidget(), &box);
            window.keep_schedule();
            QVERIFY(!window.worker);
        }
        window.keep_schedule();
        QTRY_COMPARE_WITH_TIMEOUT(stage.delivered(), QStringList{u"r@x.test"_s}, LONG_WAIT);
        QCOMPARE(problems.size(), 1);
    }

    // At start-up a scheduled start the program was off for goes at once; a limit wait left from an earlier
    // start waits for the user's consent, and goes by itself once that is given.
    void due_at_start_up_goes_by_the_consent()
    {
        Stage stage;
        const qint64 limited = waiting_campaign(*stage.db, u"Лимит"_s, u"running"_s, MAILBOX_LIMIT_REASON,
                                                MORNING.addSecs(-7200), stage.account_id, {u"l@x.test"_s});
        const qint64 missed = waiting_campaign(*stage.db, u"Пропущенная"_s, u"draft"_s, SCHEDULED_START_REASON,
                                               MORNING.addSecs(-3600), stage.account_id, {u"m@x.test"_s});
        // The newest left campaign is offered above the queue as before; the schedule goes its own way.
        waiting_campaign(*stage.db, u"Брошенная"_s, u"stopped"_s, {}, QDateTime(), stage.account_id);
        MainWindow window(*stage.db);
        window.clock = std::make_shared<ManualClock>(MORNING);
        QTRY_COMPARE_WITH_TIMEOUT(stage.status(missed), u"completed"_s, LONG_WAIT);
        QCOMPARE(stage.delivered(), QStringList{u"m@x.test"_s});
        QCOMPARE(schedule_lines(window).size(), 1);
        QCOMPARE(stage.status(limited), u"running"_s);

        stage.db->set_setting(MainWindow::CONTINUE_AUTOMATICALLY, true);
        window.keep_schedule();
        QTRY_COMPARE_WITH_TIMEOUT(stage.status(limited), u"completed"_s, LONG_WAIT);
        QCOMPARE(stage.delivered(), QStringList({u"m@x.test"_s, u"l@x.test"_s}));
        QTRY_VERIFY_WITH_TIMEOUT(window.schedule_row->isHidden(), LONG_WAIT);
        QCOMPARE(stage.boxes(), QStringList());
    }
};

QTEST_MAIN(TestMainWindowSchedule)
#include "test_main_window_schedule.moc"

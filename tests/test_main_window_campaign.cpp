#include "core/auth/credential_service.h"
#include "core/auth/oauth_service.h"
#include "core/import/recipient_files.h"
#include "core/sending/queue_worker.h"
#include "core/store/account_service.h"
#include "core/store/campaign_service.h"
#include "core/store/db.h"
#include "core/store/imap_settings.h"
#include "core/store/sending_limits.h"
#include "core/store/stop_list.h"
#include "support/dovecot_server.h"
#include "support/fake_authorization_server.h"
#include "support/manual_clock.h"
#include "support/memory_credential_backend.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_data.h"
#include "support/window_stage.h"
#include "ui/campaigns_dialog.h"
#include "ui/fallback_table.h"
#include "ui/main_window.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

namespace {

const QString SENDER = u"sender@example.test"_s;
const QString PASSWORD = test_password(u"campaign"_s);
const QString GREY = u"color:#7b8794"_s;
const QString GREEN = u"color:#16833d"_s;
const QString RED = u"color:#b42318"_s;
constexpr int LONG_WAIT = 20'000;

SmtpScript refuse_recipient(const QByteArray& address)
{
    return [address](const SmtpStep& step) -> std::optional<SmtpAction> {
        if (step.verb == "RCPT" && step.address == address)
            return SmtpAction::send("550 5.1.1 No such user here");
        return std::nullopt;
    };
}

// A database with one account that sends through a scripted server on this machine, its password
// in an in-memory credential store, and scripted boxes.
struct Stage : WindowStage
{
    explicit Stage(SmtpScript script = {}, const QString& sender_name = u"Отдел продаж"_s)
        : WindowStage(SENDER, PASSWORD, std::move(script), sender_name)
    {
        without_pauses();
    }

    qint64 campaign_count() const
    {
        return db->fetch_one(u"SELECT COUNT(*) n FROM campaigns"_s)->integer(u"n");
    }
};

void compose(MainWindow& window, const QStringList& addresses)
{
    window.subject->setText(u"Hello {name}"_s);
    window.body->setPlainText(u"Hello {name}, a letter for you."_s);
    // Typed addresses carry no names; without a stand-in the check of every letter would ask first.
    window.fallback_name->setText(u"friend"_s);
    window.recipient_input->setPlainText(addresses.join(u'\n'));
}

QString cell(const MainWindow& window, int row, int column)
{
    return window.table->model()->index(row, column).data().toString();
}

QStringList column(const MainWindow& window, int column_index)
{
    QStringList result;
    for (int row = 0; row < window.table->model()->rowCount(); ++row)
        result.append(cell(window, row, column_index));
    return result;
}

QString message(const MainWindow& window)
{
    return window.statusBar()->currentMessage();
}

// A stored campaign with recipients in the given statuses, the campaign itself in `status`.
qint64 stored_campaign(Database& db, const QString& status, const QStringList& recipient_statuses = {})
{
    CampaignService campaigns(db);
    CampaignDraft draft;
    draft.subject = u"Тема"_s;
    draft.body = u"Текст"_s;
    draft.sender_email = SENDER;
    for (qsizetype index = 0; index < recipient_statuses.size(); ++index)
        draft.recipients.push_back({u"r%1@x.test"_s.arg(index), u"Имя %1"_s.arg(index)});
    const qint64 id = campaigns.create(draft);
    const std::vector<Row> rows = campaigns.recipients(id);
    for (size_t index = 0; index < rows.size(); ++index) {
        const QString wanted = recipient_statuses[qsizetype(index)];
        if (wanted != u"pending")
            campaigns.mark(rows[index].integer(u"id"), wanted, wanted == u"error" ? u"отказ"_s : QString());
    }
    campaigns.campaign_status(id, status);
    return id;
}

// Boxes that run a command of the window while they are open, as a click during a modal box or
// the credential store's wait would.
class ReenteringDialogs final : public Dialogs
{
public:
    std::function<void()> during_question;
    ScriptedDialogs recorded;

    void information(QWidget* parent, const QString& title, const QString& text) override
    {
        recorded.information(parent, title, text);
    }
    void warning(QWidget* parent, const QString& title, const QString& text) override
    {
        recorded.warning(parent, title, text);
    }
    void critical(QWidget* parent, const QString& title, const QString& text) override
    {
        recorded.critical(parent, title, text);
    }
    bool question(QWidget* parent, const QString& title, const QString& text) override
    {
        if (during_question)
            std::exchange(during_question, {})();
        return recorded.question(parent, title, text);
    }
    std::optional<QString> get_text(QWidget*, const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<QString> get_item(QWidget*, const QString&, const QString&, const QStringList&) override
    {
        return std::nullopt;
    }
    QStringList open_file_names(QWidget*, const QString&, const QString&) override
    {
        return {};
    }
    QString open_file_name(QWidget*, const QString&, const QString&) override
    {
        return {};
    }
    QString save_file_name(QWidget*, const QString&, const QString&, const QString&, QString*) override
    {
        return {};
    }
    QString existing_folder(QWidget*, const QString&, const QString&) override
    {
        return {};
    }
};

// Points the stage's account at `mailbox` for reading answers.
void read_answers_from(Stage& stage, const DovecotServer& mailbox)
{
    stage.db->execute(u"UPDATE email_accounts SET username=? WHERE id=?"_s, {DovecotServer::IMAP_USER, stage.account_id});
    save_imap_settings(*stage.db, stage.account_id, {u"127.0.0.1"_s, mailbox.port(), u"none"_s, false});
}

// A campaign of the stage's account whose letters to `addresses` carry "<local part>.1@q.test" as Message-ID.
qint64 answered_campaign(Stage& stage, const QStringList& addresses)
{
    CampaignService campaigns(*stage.db);
    CampaignDraft draft;
    draft.subject = u"Приглашение"_s;
    draft.body = u"Текст"_s;
    draft.sender_email = SENDER;
    draft.account_id = stage.account_id;
    for (const QString& address : addresses)
        draft.recipients.push_back({address});
    const qint64 id = campaigns.create(draft);
    for (const Row& row : campaigns.recipients(id))
        campaigns.record_message_id(row.integer(u"id"), row.text(u"email").section(u'@', 0, 0) + u".1@q.test"_s);
    return id;
}

// An answer as a mail server delivers it: a fixture sent back for `address`'s letter `message_id`.
QByteArray answer(const QString& fixture, const QByteArray& address, const QByteArray& message_id)
{
    QFile file(test_data(u"answers/"_s + fixture));
    file.open(QIODevice::ReadOnly);
    return file.readAll()
        .replace("20261217093000.4f2a@quillpost.example", message_id)
        .replace("ivan@example.org", address);
}

Row stored_campaign_row(Database& db, qint64 campaign)
{
    return *db.fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {campaign});
}

QStringList answer_kinds(Database& db, qint64 campaign)
{
    QStringList kinds;
    for (const Row& row : CampaignService(db).recipients(campaign))
        kinds.append(row.text(u"answer_kind"));
    return kinds;
}

} // namespace

class TestMainWindowCampaign : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answers_are_read_into_the_queue_and_handed_to_the_stop_list()
    {
        Stage stage;
        DovecotServer mailbox(nullptr, PASSWORD);
        QVERIFY2(mailbox.failure().isEmpty(), qPrintable(mailbox.failure()));
        read_answers_from(stage, mailbox);
        const qint64 id = answered_campaign(stage, {u"ivan@example.org"_s, u"boris@example.org"_s, u"quiet@example.org"_s});
        CampaignService(*stage.db).campaign_status(id, u"completed"_s);
        mailbox.deliver(answer(u"dsn_postfix.eml"_s, "ivan@example.org", "ivan.1@q.test"));
        mailbox.deliver(answer(u"reply.eml"_s, "boris@example.org", "boris.1@q.test"), u"Junk"_s);

        MainWindow window(*stage.db);
        window.current_campaign = id;
        window.load_queue(id);
        QCOMPARE(window.answers_btn->text(), u"Проверить ответы"_s);
        QSignalSpy stop_list(&window, &MainWindow::stop_list_found);
        window.answers_btn->click();
        QCOMPARE(stage.boxes(), QStringList());
        QCOMPARE(column(window, 5), QStringList({u"Недоставлено"_s, u"Ответил"_s, QString()}));
        QVERIFY(window.table->model()->index(0, 5).data(Qt::ToolTipRole).toString().contains(u"5.1.1"_s));
        QCOMPARE(message(window), u"Ответы проверены: писем просмотрено — 2, получателей с новыми ответами — 2"_s);
        QCOMPARE(stop_list.size(), 1);
        const auto entries = stop_list[0][0].value<QList<StopListEntry>>();
        QCOMPARE(entries.size(), 1);
        QCOMPARE(entries[0].address, u"ivan@example.org"_s);
        QVERIFY(StopList(*stage.db).contains(u"ivan@example.org"_s));
        QVERIFY(!StopList(*stage.db).contains(u"boris@example.org"_s));

        // A server that is gone: a Russian box, and the queue stays as it was.
        mailbox.kill();
        window.check_answers();
        QCOMPARE(stage.boxes(), QStringList({u"warning | Проверка ответов"_s}));
        QVERIFY2(stage.dialogs->shown[0].text.startsWith(u"Не удалось проверить ответы: "_s),
                 qPrintable(stage.dialogs->shown[0].text));
        QCOMPARE(column(window, 5), QStringList({u"Недоставлено"_s, u"Ответил"_s, QString()}));
        QCOMPARE(stop_list.size(), 1);
    }

    void answers_are_read_by_themselves_for_three_days_and_from_the_campaigns_list()
    {
        Stage stage;
        DovecotServer mailbox(nullptr, PASSWORD);
        QVERIFY2(mailbox.failure().isEmpty(), qPrintable(mailbox.failure()));
        read_answers_from(stage, mailbox);
        const QDateTime now = QDateTime::currentDateTime();
        CampaignService campaigns(*stage.db);
        // One campaign whose last letter left an hour ago, one whose last letter left four days ago.
        const qint64 recent = answered_campaign(stage, {u"ivan@example.org"_s, u"boris@example.org"_s});
        for (const Row& row : campaigns.recipients(recent))
            campaigns.mark_sent(row.integer(u"id"), now.addSecs(-3600));
        const qint64 older = answered_campaign(stage, {u"olga@example.org"_s});
        campaigns.mark_sent(campaigns.recipients(older).front().integer(u"id"), now.addDays(-4));
        mailbox.deliver(answer(u"dsn_postfix.eml"_s, "ivan@example.org", "ivan.1@q.test"));
        mailbox.deliver(answer(u"reply.eml"_s, "boris@example.org", "boris.1@q.test"));
        mailbox.deliver(answer(u"reply.eml"_s, "olga@example.org", "olga.1@q.test"));

        MainWindow window(*stage.db);
        window.clock = std::make_shared<ManualClock>(now);
        QVERIFY(window.answer_watch->isActive());
        QSignalSpy watched(&window, &MainWindow::answers_watched);
        window.watch_answers();
        QVERIFY(watched.wait(LONG_WAIT));
        QCOMPARE(stage.boxes(), QStringList());
        QCOMPARE(answer_kinds(*stage.db, recent), QStringList({u"bounce"_s, u"reply"_s}));
        QCOMPARE(answer_kinds(*stage.db, older), QStringList({QString()}));
        QCOMPARE(message(window), u"Пришли новые ответы на рассылки: получателей — 2"_s);
        QVERIFY(StopList(*stage.db).contains(u"ivan@example.org"_s));

        // Past the three days nothing is read any more.
        window.clock = std::make_shared<ManualClock>(now.addDays(3));
        window.statusBar()->clearMessage();
        window.watch_answers();
        QCOMPARE(watched.size(), 2);
        QCOMPARE(message(window), QString());

        // The list of campaigns reads any campaign's answers, leaving the window's queue as it was.
        {
            CampaignsDialog dialog(window);
            QCOMPARE(dialog.table->horizontalHeaderItem(9)->text(), u"Ответов"_s);
            const auto row_of = [&dialog](qint64 campaign) {
                for (int row = 0; row < dialog.table->rowCount(); ++row)
                    if (dialog.table->item(row, 0)->text() == QString::number(campaign))
                        return row;
                return -1;
            };
            QCOMPARE(dialog.table->item(row_of(recent), 9)->text(), u"2"_s);
            // The store's UTC is shown as the user's own clock reads it.
            const QString created = stored_campaign_row(*stage.db, recent).text(u"created_at");
            QCOMPARE(dialog.table->item(row_of(recent), 1)->text(),
                     stored_utc(created).toLocalTime().toString(u"dd.MM.yyyy HH:mm"_s));
            QCOMPARE(dialog.table->item(row_of(older), 9)->text(), u"0"_s);
            dialog.table->selectRow(row_of(older));
            dialog.check_chosen();
            QCOMPARE(stage.boxes(), QStringList());
            QCOMPARE(answer_kinds(*stage.db, older), QStringList({u"reply"_s}));
            QCOMPARE(dialog.table->item(row_of(older), 9)->text(), u"1"_s);
            QVERIFY(!window.current_campaign);
        }

        // A mailbox that is gone is told in the status bar: nobody asked, so no box waits for a click.
        mailbox.kill();
        window.clock = std::make_shared<ManualClock>(now);
        window.watch_answers();
        QVERIFY(watched.wait(LONG_WAIT));
        QCOMPARE(stage.boxes(), QStringList());
        QVERIFY2(message(window).startsWith(u"Ответы не проверены автоматически: "_s), qPrintable(message(window)));
        QCOMPARE(answer_kinds(*stage.db, recent), QStringList({u"bounce"_s, u"reply"_s}));

        // A keyring that refuses is told the same way: still no box for nobody to answer.
        stage.store->failure = u"хранилище недоступно"_s;
        window.statusBar()->clearMessage();
        window.watch_answers();
        QCOMPARE(watched.size(), 4);
        QCOMPARE(stage.boxes(), QStringList());
        QVERIFY2(message(window).startsWith(u"Ответы не проверены автоматически: "_s), qPrintable(message(window)));
        stage.store->failure.reset();
    }

    void campaign_runs_pauses_resumes_stops_and_is_restored()
    {
        Stage stage(refuse_recipient("b@x.test"));
        stage.db->set_setting(u"interval"_s, 2); // the window acts in the interval after a letter
        qint64 campaign = 0;
        {
            MainWindow window(*stage.db);
            window.show();
            compose(window, {u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s});
            stage.dialogs->answers = {true, true};
            window.start_campaign();
            QCOMPARE(stage.boxes(), QStringList({u"question | Законное основание рассылки"_s,
                                                 u"question | Подтверждение рассылки"_s}));
            QCOMPARE(stage.dialogs->shown[0].text,
                     u"Подтвердите, что у вас есть законные основания для обработки данных получателей и необходимые "
                     u"предварительные согласия на рекламу.\n\nПродолжить?"_s);
            QCOMPARE(stage.dialogs->shown[1].text, u"Получателей: 3\nТема: Hello {name}\nОтправитель: "_s + SENDER +
                                                       u"\nВложения: 0\n\nНачать рассылку?"_s);
            QVERIFY(window.current_campaign);
            campaign = *window.current_campaign;
            QVERIFY(window.worker && window.worker->isRunning());
            QCOMPARE(message(window), u"Рассылка выполняется…"_s);
            QCOMPARE(window.smtp_state->text(), u"● Подключено"_s);
            QCOMPARE(window.smtp_state->styleSheet(), GREEN);
            QCOMPARE(column(window, 0), QStringList({u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s}));
            const std::vector<Row> stored = window.campaigns->recipients(campaign);
            for (int row = 0; row < 3; ++row)
                QCOMPARE(window.table->model()->index(row, 0).data(Qt::UserRole).toLongLong(),
                         stored[size_t(row)].integer(u"id"));

            QTRY_COMPARE_WITH_TIMEOUT(cell(window, 0, 2), u"Отправлено"_s, LONG_WAIT);
            window.pause();
            QCOMPARE(message(window), u"Рассылка на паузе"_s);
            QCOMPARE(stage.status(campaign), u"paused"_s);
            QTest::qWait(3500); // well past the interval: the pause holds
            QCOMPARE(cell(window, 1, 2), u"Ожидает"_s);
            QCOMPARE(stage.server.accepted_for("b@x.test") + stage.server.accepted_for("c@x.test"), 0);

            window.resume();
            QCOMPARE(message(window), u"Рассылка выполняется…"_s); // the line follows the run, not the pause
            QCOMPARE(stage.status(campaign), u"running"_s);
            QTRY_COMPARE_WITH_TIMEOUT(cell(window, 1, 2), u"Ошибка"_s, LONG_WAIT);
            window.stop();
            QCOMPARE(message(window), u"Остановка…"_s);
            QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка остановлена"_s, LONG_WAIT);
            QCOMPARE(stage.status(campaign), u"stopped"_s);
            QVERIFY(!window.worker->isRunning());

            const std::vector<Row> rows = window.campaigns->recipients(campaign);
            QCOMPARE(column(window, 2), QStringList({u"Отправлено"_s, u"Ошибка"_s, u"Ожидает"_s}));
            QCOMPARE(column(window, 3), QStringList({rows[0].text(u"sent_at"), QString(), QString()}));
            QVERIFY(!rows[0].text(u"sent_at").isEmpty());
            QVERIFY2(cell(window, 1, 4).contains(u"550"_s), qPrintable(cell(window, 1, 4)));
            QCOMPARE(cell(window, 1, 4), rows[1].text(u"error"));
            QCOMPARE(window.total->text(), u"Всего: 3"_s);
            QCOMPARE(window.pending->text(), u"Ожидает: 1"_s);
            QCOMPARE(window.sent->text(), u"Отправлено: 1"_s);
            QCOMPARE(window.errors->text(), u"Ошибок: 1"_s);
            QCOMPARE(window.progress->maximum(), 3);
            QCOMPARE(window.progress->value(), 2);
            const QString started_at =
                stage.db->fetch_one(u"SELECT started_at FROM campaigns WHERE id=?"_s, {campaign})->text(u"started_at");
            QCOMPARE(window.started->text(), u"Начало: "_s + started_at);
            QCOMPARE(window.last_sent->text(), u"Последняя отправка: "_s + rows[0].text(u"sent_at"));
            QCOMPARE(stage.server.accepted_for("a@x.test"), 1);
            QCOMPARE(stage.server.accepted_for("c@x.test"), 0);
            QCOMPARE(stage.boxes().size(), 2); // a refused recipient is no box
        }

        stage.db->set_setting(u"interval"_s, 0);
        stage.dialogs->shown.clear();
        MainWindow again(*stage.db);
        QCOMPARE(again.current_campaign, std::optional<qint64>(campaign));
        QCOMPARE(message(again), u"Найдена незавершённая рассылка — нажмите «Продолжить»"_s);
        QCOMPARE(column(again, 2), QStringList({u"Отправлено"_s, u"Ошибка"_s, u"Ожидает"_s}));
        QCOMPARE(again.sent->text(), u"Отправлено: 1"_s);
        // The found campaign stands above the queue, and "Продолжить" is the button to press.
        QVERIFY(again.restored_panel->isVisibleTo(&again));
        QVERIFY(again.restored_text->text().startsWith(u"Тема: «Hello {name}» · начата "_s));
        QVERIFY(again.restored_text->text().endsWith(u" · отправлено 1 из 3, ошибок: 1"_s));
        QCOMPARE(again.resume_btn->objectName(), u"primary"_s);
        QCOMPARE(again.start_btn->objectName(), QString());
        again.resume();
        QCOMPARE(message(again), u"Рассылка выполняется…"_s);
        QVERIFY(!again.restored_panel->isVisibleTo(&again));
        QCOMPARE(again.resume_btn->objectName(), QString());
        QCOMPARE(again.start_btn->objectName(), u"primary"_s);
        QTRY_COMPARE_WITH_TIMEOUT(message(again), u"Рассылка завершена"_s, LONG_WAIT);
        QCOMPARE(stage.status(campaign), u"completed"_s);
        // Only the unsent went out: the sent one was not sent again, and the refused address, listed as
        // dead by its 5.1.1 refusal, keeps its error.
        QCOMPARE(stage.server.accepted_for("a@x.test"), 1);
        QCOMPARE(stage.server.accepted_for("c@x.test"), 1);
        QCOMPARE(column(again, 2), QStringList({u"Отправлено"_s, u"Ошибка"_s, u"Отправлено"_s}));
        QCOMPARE(again.progress->value(), 3);
        QVERIFY(stage.dialogs->shown.isEmpty());
    }

    void rate_limited_reply_pauses_with_the_workers_notice()
    {
        Stage stage([](const SmtpStep& step) -> std::optional<SmtpAction> {
            if (step.verb == "MAIL")
                return SmtpAction::send("450 4.7.0 Too many messages, slow down");
            return std::nullopt;
        });
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s});
        stage.dialogs->answers = {true, true};
        window.start_campaign();
        QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка приостановлена"_s, LONG_WAIT);
        QCOMPARE(stage.boxes().last(), u"warning | Ограничение сервера"_s);
        QCOMPARE(stage.dialogs->shown.last().text,
                 u"Сервер ограничил частоту отправки. Рассылка приостановлена; продолжите позже."_s);
        QCOMPARE(stage.status(*window.current_campaign), u"paused"_s);
        QCOMPARE(column(window, 2), QStringList({u"Ожидает"_s, u"Ожидает"_s}));
        QVERIFY2(cell(window, 0, 4).contains(u"450"_s), qPrintable(cell(window, 0, 4)));
        QCOMPARE(window.pending->text(), u"Ожидает: 2"_s);
    }

    // The sender line counts what the account sent in 24 hours, test letters included; at the limit the
    // campaign waits and the queue, the status line and the tray say until when.
    void mailbox_limit_wait_is_shown()
    {
        Stage stage;
        SendingLimits limits;
        limits.per_day = 2;
        save_limits(*stage.db, stage.account_id, limits);
        stage.db->set_setting(u"campaign_legal_basis_confirmed"_s, true);
        MainWindow window(*stage.db);
        auto clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
        clock->hold_time = true;
        window.clock = clock;
        QSignalSpy tray_text(&window, &MainWindow::waiting_changed);
        QCOMPARE(window.ledger->text(), u"Отправлено за 24 ч: 0 из 2"_s);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s});
        window.send_test();
        QCOMPARE(window.ledger->text(), u"Отправлено за 24 ч: 1 из 2"_s);

        stage.dialogs->shown.clear();
        stage.dialogs->answers = {true};
        window.start_campaign();
        QTRY_VERIFY_WITH_TIMEOUT(!window.waiting_label->isHidden(), LONG_WAIT);
        const QDateTime frees = clock->waits_until().last();
        QCOMPARE(frees, QDateTime::fromSecsSinceEpoch(clock->now().toSecsSinceEpoch() + DAY_SECONDS));
        const QString expected = waiting_text(MAILBOX_LIMIT_REASON, frees, clock->now());
        QVERIFY2(expected.startsWith(u"Лимит ящика: продолжение "_s), qPrintable(expected));
        QCOMPARE(window.waiting_label->text(), expected);
        QCOMPARE(message(window), expected);
        QCOMPARE(tray_text.last().first().toString(), expected);
        QCOMPARE(window.ledger->text(), u"Отправлено за 24 ч: 2 из 2"_s);
        QCOMPARE(window.ledger->styleSheet(), RED);
        QCOMPARE(column(window, 2), QStringList({u"Отправлено"_s, u"Ожидает"_s}));

        // Closed while waiting: to the tray, said once; the run goes on waiting.
        window.show();
        QSignalSpy to_tray(&window, &MainWindow::hidden_to_tray);
        window.hide_to_tray_while_waiting = true;
        for (int close = 0; close < 2; ++close) {
            QVERIFY(!window.close());
            QVERIFY(!window.isVisible());
            QVERIFY(window.worker->isRunning());
            window.show();
        }
        QCOMPARE(to_tray.size(), 1);
        QCOMPARE(to_tray.first().first().toString(), expected);
        window.stop();
        QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка остановлена"_s, LONG_WAIT);
        QVERIFY(window.waiting_label->isHidden());
        QCOMPARE(tray_text.last().first().toString(), QString());
        QCOMPARE(stage.server.accepted_for("b@x.test"), 0);
    }

    // The program ended while a campaign waited: the next start offers it with its time, and once the
    // user agrees it goes on by itself, at this start and every later one without asking again.
    void waiting_campaign_is_offered_at_the_next_start()
    {
        Stage stage;
        const qint64 id = stored_campaign(*stage.db, u"running"_s, {u"sent"_s, u"pending"_s});
        stage.db->execute(u"UPDATE campaigns SET account_id=? WHERE id=?"_s, {stage.account_id, id});
        const QDateTime until = QDateTime::currentDateTime().addSecs(3 * 3600);
        record_wait(*stage.db, id, MAILBOX_LIMIT_REASON, until);
        const QString when = waiting_text(MAILBOX_LIMIT_REASON, until, QDateTime::currentDateTime());
        {
            stage.dialogs->answers = {false};
            MainWindow window(*stage.db);
            QCOMPARE(stage.boxes(), QStringList{u"question | Ожидающая рассылка"_s});
            QVERIFY2(stage.dialogs->shown[0].text.contains(when), qPrintable(stage.dialogs->shown[0].text));
            QVERIFY(!window.worker);
            QCOMPARE(message(window), u"Найдена ожидающая рассылка. "_s + when);
        }
        for (int start = 0; start < 2; ++start) {
            stage.dialogs->shown.clear();
            stage.dialogs->answers = {true};
            MainWindow window(*stage.db);
            QCOMPARE(stage.boxes(), start == 0 ? QStringList{u"question | Ожидающая рассылка"_s} : QStringList{});
            QVERIFY(window.worker && window.worker->isRunning());
            QTRY_COMPARE_WITH_TIMEOUT(window.waiting_label->text(), when, LONG_WAIT);
            QCOMPARE(stage.server.accepted_for("r1@x.test"), 0);
            window.stop();
            QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка остановлена"_s, LONG_WAIT);
        }
    }

    // "Начать в…": an unreadable time is refused, a past one starts now only when the user says so, and a
    // future one stores the campaign whose run waits for it and then sends.
    void scheduled_start_waits_for_its_time()
    {
        Stage stage;
        stage.db->set_setting(u"campaign_legal_basis_confirmed"_s, true);
        MainWindow window(*stage.db);
        const QDateTime monday(QDate(2026, 3, 2), QTime(10, 0));
        auto clock = std::make_shared<ManualClock>(monday);
        clock->hold_time = true;
        window.clock = clock;
        compose(window, {u"a@x.test"_s, u"b@x.test"_s});

        stage.dialogs->texts = {u"завтра утром"_s, u"02.03.2026 09:00"_s};
        stage.dialogs->answers = {false};
        window.start_campaign_at();
        window.start_campaign_at();
        QCOMPARE(stage.boxes(), QStringList({u"text | Начать в…"_s, u"warning | Начать в…"_s, u"text | Начать в…"_s,
                                             u"question | Начать в…"_s}));
        QCOMPARE(stage.dialogs->shown[3].text, u"Это время уже прошло. Начать рассылку сейчас?"_s);
        QCOMPARE(stage.campaign_count(), 0);

        stage.dialogs->shown.clear();
        stage.dialogs->texts = {u" 03.03.2026 09:30 "_s};
        stage.dialogs->answers = {true};
        window.start_campaign_at();
        QCOMPARE(stage.boxes(), QStringList({u"text | Начать в…"_s, u"question | Подтверждение рассылки"_s}));
        QVERIFY2(stage.dialogs->shown[1].text.endsWith(u"Начало: 03.03.2026 09:30\n\nЗапланировать рассылку?"_s),
                 qPrintable(stage.dialogs->shown[1].text));
        QTRY_COMPARE_WITH_TIMEOUT(window.waiting_label->text(), u"Рассылка по расписанию: начало 03.03 в 09:30"_s,
                                  LONG_WAIT);
        QCOMPARE(stage.server.letters().size(), 0);
        clock->set(monday.addSecs(3600)); // an hour later: not yet
        QTest::qWait(200);
        QCOMPARE(stage.server.letters().size(), 0);
        clock->set(QDateTime(QDate(2026, 3, 3), QTime(9, 30)));
        QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка завершена"_s, LONG_WAIT);
        QCOMPARE(stage.server.letters().size(), 2);
        QVERIFY(window.waiting_label->isHidden());
        QCOMPARE(window.campaigns->recipients(*window.current_campaign)[0].text(u"sent_at"),
                 local_iso_timestamp(QDateTime(QDate(2026, 3, 3), QTime(9, 30))));
    }

    // "Только в часы:" stores the window with the campaign; a window without days or hours is refused.
    void sending_window_is_kept_by_the_campaign()
    {
        Stage stage;
        stage.db->set_setting(u"campaign_legal_basis_confirmed"_s, true);
        MainWindow window(*stage.db);
        const QDateTime monday(QDate(2026, 3, 2), QTime(10, 0));
        auto clock = std::make_shared<ManualClock>(monday);
        clock->hold_time = true;
        window.clock = clock;
        compose(window, {u"a@x.test"_s, u"b@x.test"_s});
        QVERIFY(!window.window_only->isChecked()); // off unless asked for
        QCOMPARE(window.window_button->toolTip(), u"Дни недели и часы отправки: Пн–Пт 09:00–18:00"_s);
        window.window_only->setChecked(true);

        for (QCheckBox* day : window.window_days)
            day->setChecked(false);
        window.start_campaign();
        window.window_days[0]->setChecked(true);
        window.window_end->setTime(QTime(9, 0));
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"warning | Окно отправки"_s, u"warning | Окно отправки"_s}));
        QCOMPARE(stage.dialogs->shown[0].text, u"Не выбран ни один день недели для отправки."_s);
        QCOMPARE(stage.dialogs->shown[1].text, u"Время окончания отправки должно быть позже времени начала."_s);
        QCOMPARE(stage.campaign_count(), 0);

        stage.dialogs->shown.clear();
        stage.dialogs->answers = {true};
        for (int day = 0; day < 5; ++day)
            window.window_days[day]->setChecked(true);
        window.window_start->setTime(QTime(11, 0));
        window.window_end->setTime(QTime(12, 0));
        QCOMPARE(window.window_button->text(), u"11:00–12:00"_s);
        window.start_campaign();
        QVERIFY2(stage.dialogs->shown.last().text.contains(u"Отправка только: Пн–Пт 11:00–12:00\n"_s),
                 qPrintable(stage.dialogs->shown.last().text));
        QTRY_COMPARE_WITH_TIMEOUT(window.waiting_label->text(), u"Вне окна отправки: продолжение в 11:00"_s, LONG_WAIT);
        QCOMPARE(stage.server.letters().size(), 0);
        const Row stored = *stage.db->fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {*window.current_campaign});
        QCOMPARE(window_of(stored), std::optional<SendingWindow>({0x1f, 11 * 60, 12 * 60}));
        clock->set(QDateTime(QDate(2026, 3, 2), QTime(11, 0)));
        QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка завершена"_s, LONG_WAIT);
        QCOMPARE(stage.server.letters().size(), 2);
    }

    void lost_connection_pauses_with_the_workers_notice()
    {
        Stage stage;
        const qint64 id = stored_campaign(*stage.db, u"paused"_s, {u"pending"_s, u"pending"_s});
        const quint16 closed = closed_port();
        stage.db->execute(u"UPDATE email_accounts SET port=? WHERE id=?"_s, {closed, stage.account_id});
        MainWindow window(*stage.db);
        window.resume();
        QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка приостановлена"_s, LONG_WAIT);
        QCOMPARE(stage.boxes(), QStringList{u"warning | Нет связи с сервером"_s});
        QCOMPARE(stage.dialogs->shown[0].text, u"Нет связи с почтовым сервером: не удалось подключиться к серверу "
                                               u"127.0.0.1:%1. Рассылка приостановлена; продолжите, когда связь "
                                               u"появится."_s.arg(closed));
        QCOMPARE(stage.status(id), u"paused"_s);
        QCOMPARE(column(window, 2), QStringList({u"Ожидает"_s, u"Ожидает"_s}));

        // Once the server is there again, "Продолжить" sends the whole list.
        stage.db->execute(u"UPDATE email_accounts SET port=? WHERE id=?"_s, {stage.server.port(), stage.account_id});
        window.resume();
        QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка завершена"_s, LONG_WAIT);
        QCOMPARE(column(window, 2), QStringList({u"Отправлено"_s, u"Отправлено"_s}));
        QCOMPARE(stage.boxes().size(), 1);
    }

    void copies_that_cannot_be_saved_are_told_in_the_status_bar()
    {
        Stage stage;
        const qint64 id = stored_campaign(*stage.db, u"paused"_s, {u"pending"_s, u"pending"_s});
        save_imap_settings(*stage.db, stage.account_id, {u"127.0.0.1"_s, closed_port(), u"none"_s, true});
        MainWindow window(*stage.db);
        window.resume();
        QTRY_VERIFY_WITH_TIMEOUT(message(window).startsWith(u"Рассылка завершена. Копии писем не сохраняются в "
                                                             u"«Отправленные»: не удалось подключиться"_s),
                                 LONG_WAIT);
        // The letters went out all the same, with no box to close.
        QCOMPARE(column(window, 2), QStringList({u"Отправлено"_s, u"Отправлено"_s}));
        QCOMPARE(stage.boxes(), QStringList());
        QCOMPARE(stage.status(id), u"completed"_s);
    }

    void a_failed_run_gets_its_own_box()
    {
        // A campaign whose stored attachments were damaged under a restored view: the worker gives up.
        Stage stage;
        const qint64 id = stored_campaign(*stage.db, u"paused"_s, {u"pending"_s});
        MainWindow window(*stage.db);
        QCOMPARE(window.current_campaign, std::optional<qint64>(id));
        stage.db->execute(u"UPDATE campaigns SET attachments='[' WHERE id=?"_s, {id});
        window.resume();
        QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка остановлена"_s, LONG_WAIT);
        QCOMPARE(stage.boxes(), QStringList({u"critical | Ошибка рассылки"_s}));
        QVERIFY(stage.dialogs->shown[0].text.startsWith(u"Рассылка прервана"_s));

        // One that vanished from the store altogether is said so before any worker starts.
        stage.dialogs->shown.clear();
        stage.db->execute(u"DELETE FROM campaigns WHERE id=?"_s, {id});
        window.resume();
        QCOMPARE(stage.boxes(), QStringList({u"critical | Ошибка рассылки"_s}));
        QCOMPARE(stage.dialogs->shown[0].text, u"Рассылка №%1 не найдена в базе данных."_s.arg(id));
        QVERIFY(!window.worker->isRunning());
    }

    void start_while_running_or_starting_does_nothing()
    {
        Stage stage;
        stage.db->set_setting(u"interval"_s, 600);
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s});

        // Presses that arrive while the summary question is open.
        auto reentering = std::make_unique<ReenteringDialogs>();
        ReenteringDialogs* boxes = reentering.get();
        auto previous = Dialogs::install(std::move(reentering));
        boxes->recorded.answers = {true, true};
        QueueWorker* during_start = nullptr;
        boxes->during_question = [&] {
            window.start_campaign();
            window.send_test();
            window.resume();
            during_start = window.worker.get();
        };
        window.start_campaign();
        Dialogs::install(std::move(previous));
        QCOMPARE(during_start, nullptr);
        QCOMPARE(boxes->recorded.shown.size(), 2); // the two questions of the one start
        QCOMPARE(stage.campaign_count(), 1);
        QVERIFY(window.worker && window.worker->isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(cell(window, 0, 2), u"Отправлено"_s, LONG_WAIT);

        QueueWorker* running = window.worker.get();
        window.start_campaign();
        QVERIFY(stage.dialogs->shown.isEmpty());
        QCOMPARE(stage.campaign_count(), 1);
        QCOMPARE(window.worker.get(), running);
        window.stop();
        QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка остановлена"_s, LONG_WAIT);
    }

    void lawful_basis_and_summary_answered_no_store_nothing()
    {
        Stage stage;
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s});

        stage.dialogs->answers = {false};
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"question | Законное основание рассылки"_s}));
        QVERIFY(stage.db->setting(u"campaign_legal_basis_confirmed"_s).is_null());
        QCOMPARE(stage.server.connection_count(), 0); // no login check either
        QCOMPARE(stage.campaign_count(), 0);

        stage.dialogs->shown.clear();
        stage.dialogs->answers = {true, false};
        window.start_campaign();
        QCOMPARE(stage.boxes(),
                 QStringList({u"question | Законное основание рассылки"_s, u"question | Подтверждение рассылки"_s}));
        QVERIFY(stage.db->setting(u"campaign_legal_basis_confirmed"_s) == Json(true));
        QCOMPARE(stage.campaign_count(), 0);
        QVERIFY(!window.worker);
        QCOMPARE(window.smtp_state->text(), u"● Подключено"_s); // the login check had succeeded

        stage.dialogs->shown.clear();
        stage.dialogs->answers = {false};
        MainWindow later(*stage.db); // asked once ever, not once per window
        compose(later, {u"a@x.test"_s});
        later.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"question | Подтверждение рассылки"_s}));
        QCOMPARE(stage.campaign_count(), 0);
    }

    void letters_that_lack_values_are_told_before_the_start()
    {
        Stage stage;
        stage.db->set_setting(u"campaign_legal_basis_confirmed"_s, true);
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s});
        window.fallback_name->clear();

        stage.dialogs->answers = {false};
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"question | Проверка писем"_s}));
        QVERIFY(stage.dialogs->shown[0].text.contains(u"{name} — нет ни у одного получателя"_s));
        QCOMPARE(stage.server.connection_count(), 0);
        QCOMPARE(stage.campaign_count(), 0);

        // Going on leads to the usual confirmation.
        stage.dialogs->shown.clear();
        stage.dialogs->answers = {true, false};
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"question | Проверка писем"_s, u"question | Подтверждение рассылки"_s}));
        QCOMPARE(stage.campaign_count(), 0);
    }

    void summary_counts_the_letters_with_files_of_their_own_data()
    {
        QTest::addColumn<qint64>("size"); // of each own file
        QTest::addColumn<QString>("total");
        QTest::newRow("kilobytes") << qint64(1500) << u"5 КБ"_s;
        QTest::newRow("megabytes") << qint64(1024 * 1024) << u"3.0 МБ"_s;
    }

    void summary_counts_the_letters_with_files_of_their_own()
    {
        QFETCH(qint64, size);
        QFETCH(QString, total);
        Stage stage;
        stage.db->set_setting(u"campaign_legal_basis_confirmed"_s, true);
        const QString own = stage.dir.filePath(u"счёт.pdf"_s);
        QFile file(own);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(size));
        file.close();
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s});
        window.recipients[0].extra[FILES_FIELD] = text_list_to_json_text({own});
        window.recipients[2].extra[FILES_FIELD] = text_list_to_json_text({own, own});
        stage.dialogs->answers = {false};
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"question | Подтверждение рассылки"_s}));
        QCOMPARE(stage.dialogs->shown[0].text, u"Получателей: 3\nТема: Hello {name}\nОтправитель: "_s + SENDER +
                                                   u"\nВложения: 0\nПисем с личными вложениями: 2, всего "_s + total +
                                                   u"\n\nНачать рассылку?"_s);
        QCOMPARE(stage.campaign_count(), 0);
    }

    void login_and_test_letter_set_the_state_label()
    {
        Stage stage;
        CredentialService().save_account(stage.account_id, test_password(u"wrong"_s));
        stage.db->set_setting(u"campaign_legal_basis_confirmed"_s, true);
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s});

        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"critical | SMTP недоступен"_s}));
        QVERIFY(!stage.dialogs->shown[0].text.isEmpty());
        QVERIFY(!stage.dialogs->shown[0].text.contains(test_password(u"wrong"_s)));
        QCOMPARE(window.smtp_state->text(), u"● Не проверено"_s);
        QCOMPARE(window.smtp_state->styleSheet(), GREY);
        QCOMPARE(stage.campaign_count(), 0);

        stage.dialogs->shown.clear();
        window.send_test();
        QCOMPARE(stage.boxes(), QStringList({u"critical | Ошибка SMTP"_s}));
        QCOMPARE(window.smtp_state->text(), u"● Ошибка"_s);
        QCOMPARE(window.smtp_state->styleSheet(), RED);

        CredentialService().save_account(stage.account_id, PASSWORD);
        stage.dialogs->shown.clear();
        window.send_test();
        QCOMPARE(stage.boxes(), QStringList({u"information | Готово"_s}));
        QCOMPARE(stage.dialogs->shown[0].text, u"Тестовое письмо отправлено вам."_s);
        QCOMPARE(window.smtp_state->text(), u"● Подключено"_s);
        QCOMPARE(window.smtp_state->styleSheet(), GREEN);
        QCOMPARE(stage.campaign_count(), 0); // a test letter stores nothing
        const QList<ReceivedLetter> letters = stage.server.letters();
        QCOMPARE(letters.size(), 1);
        QCOMPARE(letters[0].recipients, QList<QByteArray>({SENDER.toUtf8()}));
        // The test recipient's name is the sender's own address.
        QVERIFY2(letters[0].content.contains("Hello sender@example.test, a letter for you."), letters[0].content);
    }

    void test_letter_takes_a_chosen_recipients_values_and_goes_to_the_sender()
    {
        Stage stage;
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s});
        window.subject->setText(u"Hello {name} of {company}"_s);
        window.body->setPlainText(u"For {email} in {city}, {dept}."_s);
        window.fallback_table->set_text(u"dept"_s, u"sales"_s);
        window.recipients[1].name = u"Boris"_s;
        window.recipients[1].company = u"Acme"_s;
        window.recipients[1].extra[u"city"_s] = u"Tver"_s;
        QCOMPARE(window.test_data->count(), 4);
        QCOMPARE(window.test_data->currentIndex(), 0); // nobody's values unless chosen
        window.test_data->setCurrentIndex(2);
        QCOMPARE(window.test_recipient()->email, u"b@x.test"_s);
        // The choice follows its address through an edit of the list.
        window.recipient_input->setPlainText(u"b@x.test\nc@x.test"_s);
        QCOMPARE(window.test_data->currentText(), u"b@x.test"_s);
        QCOMPARE(window.test_recipient()->name, u"Boris"_s);

        window.send_test();
        QCOMPARE(stage.boxes(), QStringList({u"information | Готово"_s}));
        QList<ReceivedLetter> letters = stage.server.letters();
        QCOMPARE(letters.size(), 1);
        QCOMPARE(letters[0].mail_from, SENDER.toUtf8());
        QCOMPARE(letters[0].recipients, QList<QByteArray>({SENDER.toUtf8()}));
        QVERIFY2(letters[0].content.contains(QByteArray("\r\nTo: " + SENDER.toUtf8() + "\r\n")), letters[0].content);
        QVERIFY2(letters[0].content.contains("Subject: Hello Boris of Acme\r\n"), letters[0].content);
        QVERIFY2(letters[0].content.contains("For b@x.test in Tver, sales."), letters[0].content);

        // An address gone from the list takes the choice back to nobody's values, as before.
        window.recipient_input->setPlainText(u"c@x.test"_s);
        QCOMPARE(window.test_data->currentIndex(), 0);
        QVERIFY(!window.test_recipient());
        window.send_test();
        letters = stage.server.letters();
        QCOMPARE(letters.size(), 2);
        QCOMPARE(letters[1].recipients, QList<QByteArray>({SENDER.toUtf8()}));
        QVERIFY2(letters[1].content.contains("For sender@example.test in"), letters[1].content);
        QVERIFY2(!letters[1].content.contains("Boris"), letters[1].content);
    }

    void the_tables_fallbacks_go_with_the_campaign()
    {
        Stage stage;
        stage.db->set_setting(u"campaign_legal_basis_confirmed"_s, true);
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s});
        window.body->setPlainText(u"Hello {name} from {city}."_s);
        window.fallback_table->set_text(u"city"_s, u"your town"_s);
        stage.dialogs->answers = {true}; // no check box: the fallbacks cover every placeholder
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"question | Подтверждение рассылки"_s}));
        QVERIFY(window.current_campaign);
        QCOMPARE(stage.db->fetch_one(u"SELECT fallbacks FROM campaigns WHERE id=?"_s, {*window.current_campaign})
                     ->text(u"fallbacks"),
                 u"{\"name\": \"friend\", \"city\": \"your town\"}"_s);
        QTRY_COMPARE_WITH_TIMEOUT(stage.server.letters().size(), 1, LONG_WAIT);
        QVERIFY(stage.server.letters()[0].content.contains("Hello friend from your town."));
        QTRY_VERIFY_WITH_TIMEOUT(!window.worker->isRunning(), LONG_WAIT);
    }

    void login_in_clear_elsewhere_goes_only_with_the_stored_consent()
    {
        Stage stage;
        // Not this machine by its name, yet Linux connects 0.0.0.0 to the stage's server.
        stage.db->execute(u"UPDATE email_accounts SET host='0.0.0.0' WHERE id=?"_s, {stage.account_id});
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s});

        window.send_test();
        QCOMPARE(stage.boxes(), QStringList({u"critical | Ошибка SMTP"_s}));
        QVERIFY2(stage.dialogs->shown[0].text.contains(u"без шифрования"_s), qPrintable(stage.dialogs->shown[0].text));
        QCOMPARE(stage.server.connection_count(), 0);

        stage.db->execute(u"UPDATE email_accounts SET plain_login_allowed=1 WHERE id=?"_s, {stage.account_id});
        stage.dialogs->shown.clear();
        window.send_test();
        QCOMPARE(stage.boxes(), QStringList({u"information | Готово"_s}));
        QCOMPARE(stage.server.letters().size(), 1);
    }

    void signed_in_account_sends_and_keeps_the_newest_token()
    {
        Stage stage;
        TestCertificates certificates;
        FakeAuthorizationServer authorization(certificates);
        authorization.set_rotation(true); // every refresh hands out a new refresh token
        install_oauth_provider(u"Outlook / Microsoft 365"_s, authorization.provider());
        ScriptedSmtpServer::Options options = Stage::server_options(SENDER, PASSWORD);
        options.auth_line = "AUTH LOGIN XOAUTH2";
        options.bearer_valid = [&authorization](const QByteArray& token) {
            return authorization.valid_access_token(QString::fromUtf8(token));
        };
        ScriptedSmtpServer smtp(options);
        stage.db->execute(u"UPDATE email_accounts SET provider=?, port=?, auth='oauth' WHERE id=?"_s,
                          {u"Outlook / Microsoft 365"_s, smtp.port(), stage.account_id});
        stage.db->set_setting(u"campaign_legal_basis_confirmed"_s, true);
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s});

        window.send_test(); // signed in, but no token stored: the password is not asked for
        QCOMPARE(stage.boxes(), QStringList({u"warning | Нет входа"_s}));
        QCOMPARE(stage.dialogs->shown[0].text, u"Войдите через Microsoft в настройках аккаунта."_s);

        const QString first = authorization.issue_refresh_token();
        CredentialService().save_account_token(stage.account_id, first);
        stage.dialogs->shown.clear();
        // A store that takes no new entry: the letter is out, and the rotated token that could not be kept
        // is reported in a box, not by ending the program.
        stage.store->set_failure = u"Хранилище паролей отказало в доступе"_s;
        window.send_test();
        QCOMPARE(stage.boxes(), QStringList({u"information | Готово"_s, u"critical | Ошибка тестового письма"_s}));
        QCOMPARE(stage.dialogs->shown[1].text, u"Хранилище паролей отказало в доступе"_s);
        stage.store->set_failure.reset();
        stage.dialogs->shown.clear();
        window.send_test(); // the next letter keeps it
        QCOMPARE(stage.boxes(), QStringList({u"information | Готово"_s}));
        const std::optional<QString> kept = CredentialService().get_account_token(stage.account_id);
        QVERIFY(kept && kept->startsWith(PASSWORD_MARK));
        QVERIFY(*kept != first); // the rotated one, since the provider retired the first

        stage.dialogs->shown.clear();
        stage.dialogs->answers = {true};
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"question | Подтверждение рассылки"_s}));
        QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка завершена"_s, LONG_WAIT);
        QCOMPARE(column(window, 2), QStringList({u"Отправлено"_s, u"Отправлено"_s}));
        QCOMPARE(smtp.letters().size(), 4);
        // One access token served the test letters, the check and both letters of the campaign.
        QCOMPARE(authorization.token_requests(u"refresh_token"_s), 1);
        QCOMPARE(stage.server.connection_count(), 0); // the password account's server was never asked
    }

    void missing_password_warns_or_does_nothing()
    {
        Stage stage;
        CredentialService().delete_account(stage.account_id);
        stored_campaign(*stage.db, u"stopped"_s, {u"pending"_s});
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s});
        window.send_test();
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"warning | Нет пароля"_s, u"warning | Нет пароля"_s}));
        QCOMPARE(stage.dialogs->shown[0].text, u"Сохраните пароль внешнего приложения в настройках."_s);
        QCOMPARE(window.smtp_state->text(), u"● Не проверено"_s);

        // The restored campaign recorded no account; the one account with its sender address sent it.
        stage.dialogs->shown.clear();
        window.resume();
        QCOMPARE(stage.boxes(), QStringList({u"warning | Нет пароля"_s}));
        QCOMPARE(stage.dialogs->shown[0].text,
                 u"Рассылку можно продолжить только через аккаунт, с которого она начата: «Рабочий» "
                 u"(sender@example.test). Сохраните пароль внешнего приложения в настройках."_s);
        QVERIFY(!window.worker);
        QCOMPARE(message(window), u"Найдена незавершённая рассылка — нажмите «Продолжить»"_s);
    }

    void continued_only_through_the_account_it_was_started_with()
    {
        Stage stage; // account A, active
        stage.db->set_setting(u"interval"_s, 600);
        const QString other = u"other@example.test"_s;
        const QString other_password = test_password(u"other"_s);
        ScriptedSmtpServer::Options options = Stage::server_options(SENDER, PASSWORD);
        options.user = other.toUtf8();
        options.password = other_password.toUtf8();
        ScriptedSmtpServer other_server(options);
        AccountService accounts(*stage.db);
        const qint64 account_b = accounts.save({u"Второй"_s, u"Другой"_s, other, QString(), other, u"127.0.0.1"_s,
                                                other_server.port(), u"Без шифрования"_s, true});
        CredentialService().save_account(account_b, other_password);

        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s});
        stage.dialogs->answers = {true, true};
        window.start_campaign();
        const auto send_one_and_stop = [&](int row) {
            QTRY_COMPARE_WITH_TIMEOUT(cell(window, row, 2), u"Отправлено"_s, LONG_WAIT);
            window.stop();
            QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка остановлена"_s, LONG_WAIT);
        };
        send_one_and_stop(0);

        // B becomes the active account; the campaign still logs in as A on A's server.
        stage.db->set_setting(u"active_account_id"_s, account_b);
        QCOMPARE(window.account()->integer(u"id"), account_b);
        window.resume();
        send_one_and_stop(1);
        QCOMPARE(stage.server.accepted_for("b@x.test"), 1);
        QCOMPARE(other_server.connection_count(), 0);
        QCOMPARE(stage.dialogs->shown.size(), 2); // the two questions of the start

        // Without A the campaign waits, whatever B could do.
        const QString lead = u"Рассылку можно продолжить только через аккаунт, с которого она начата: «Рабочий» "
                             u"(sender@example.test). "_s;
        const auto refused = [&](const QString& box, const QString& text) {
            stage.dialogs->shown.clear();
            window.resume();
            QCOMPARE(stage.boxes(), QStringList{box});
            QCOMPARE(stage.dialogs->shown[0].text, text);
            QVERIFY(!window.worker->isRunning());
        };
        // A's server moved off this machine without the user allowing a login in clear: the worker would
        // refuse every letter, so the campaign is not continued at all.
        stage.db->execute(u"UPDATE email_accounts SET host='0.0.0.0' WHERE id=?"_s, {stage.account_id});
        refused(u"warning | Вход без шифрования"_s,
                lead + u"Его вход ушёл бы на сервер без шифрования: выберите защиту SSL или STARTTLS или "
                       u"разрешите вход без шифрования в настройках почты."_s);
        stage.db->execute(u"UPDATE email_accounts SET host='127.0.0.1' WHERE id=?"_s, {stage.account_id});
        stage.db->execute(u"UPDATE email_accounts SET enabled=0 WHERE id=?"_s, {stage.account_id});
        refused(u"warning | Аккаунт отключён"_s, lead + u"Включите его в настройках почты."_s);
        stage.db->execute(u"UPDATE email_accounts SET enabled=1 WHERE id=?"_s, {stage.account_id});
        CredentialService().delete_account(stage.account_id);
        refused(u"warning | Нет пароля"_s, lead + u"Сохраните пароль внешнего приложения в настройках."_s);
        accounts.remove(stage.account_id);
        refused(u"warning | Нет аккаунта"_s, u"Рассылку можно продолжить только через аккаунт, с которого она начата "
                                             u"(sender@example.test), а его больше нет в настройках почты."_s);
        QCOMPARE(stage.server.accepted_for("c@x.test"), 0);
        QCOMPARE(other_server.connection_count(), 0);
        QCOMPARE(cell(window, 2, 2), u"Ожидает"_s);
    }

    void failures_outside_smtp_are_shown_and_release_the_label()
    {
        Stage stage;
        stage.db->set_setting(u"campaign_legal_basis_confirmed"_s, true);
        MainWindow window(*stage.db);
        compose(window, {u"a@x.test"_s});

        // An attachment that disappears between the validation and the building of the letter.
        const QString path = stage.dir.filePath(u"offer.pdf"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4");
        file.close();
        window.attachments = {path};
        QTimer::singleShot(0, &window, [path] {
            QFile::remove(path);
        });
        window.send_test();
        QCOMPARE(stage.boxes(), QStringList({u"critical | Ошибка тестового письма"_s}));
        QVERIFY2(stage.dialogs->shown[0].text.contains(u"offer.pdf"_s), qPrintable(stage.dialogs->shown[0].text));
        QCOMPARE(window.smtp_state->text(), u"● Не проверено"_s);
        QCOMPARE(stage.server.letters().size(), 0);

        // A campaign the store refuses (the same address twice) starts nothing.
        window.attachments.clear();
        stage.dialogs->shown.clear();
        window.recipients.push_back(window.recipients.front());
        stage.dialogs->answers = {true};
        window.start_campaign();
        QCOMPARE(stage.boxes(), QStringList({u"question | Подтверждение рассылки"_s, u"critical | Ошибка рассылки"_s}));
        QVERIFY2(stage.dialogs->shown[1].text.startsWith(u"Ошибка базы данных: "_s),
                 qPrintable(stage.dialogs->shown[1].text));
        QVERIFY(!window.worker);
        QVERIFY(!window.current_campaign);
        QCOMPARE(stage.campaign_count(), 0); // no empty draft left behind
        QCOMPARE(window.table->model()->rowCount(), 0);
    }

    void sender_line_follows_the_accounts()
    {
        Stage stage({}, QString());
        MainWindow window(*stage.db);
        QCOMPARE(window.sender->text(), u"  <sender@example.test> — Другой"_s);

        // Escape closes the dialog "rejected"; the account deleted meanwhile must still disappear.
        window.smtp_state->setText(u"● Подключено"_s);
        window.smtp_state->setStyleSheet(GREEN);
        AccountService(*stage.db).remove(stage.account_id);
        QTimer::singleShot(0, &window, [] {
            QWidget* dialog = QApplication::activeModalWidget();
            QVERIFY(dialog);
            QTest::keyClick(dialog, Qt::Key_Escape);
        });
        window.open_settings();
        QCOMPARE(window.sender->text(), u"Почтовый аккаунт не настроен"_s);
        QCOMPARE(window.smtp_state->text(), u"● Не проверено"_s);
        QCOMPARE(window.smtp_state->styleSheet(), GREEN);
    }

    void restore_takes_the_newest_unfinished_campaign_data()
    {
        QTest::addColumn<QStringList>("statuses"); // oldest first
        QTest::addColumn<int>("restored");         // index into statuses, -1 for none
        QTest::newRow("paused") << QStringList{u"paused"_s} << 0;
        QTest::newRow("running is restored like paused") << QStringList{u"running"_s} << 0;
        QTest::newRow("stopped") << QStringList{u"completed"_s, u"stopped"_s} << 1;
        QTest::newRow("completed only") << QStringList{u"completed"_s} << -1;
        QTest::newRow("newest is a draft") << QStringList{u"paused"_s, u"stopped"_s, u"draft"_s} << -1;
        QTest::newRow("completed after a paused one") << QStringList{u"paused"_s, u"completed"_s} << 0;
    }

    void restore_takes_the_newest_unfinished_campaign()
    {
        QFETCH(QStringList, statuses);
        QFETCH(int, restored);
        QTemporaryDir dir;
        Database db(dir.filePath(u"q.sqlite3"_s));
        QList<qint64> ids;
        for (const QString& status : statuses)
            ids.append(stored_campaign(db, status, {u"pending"_s, u"sent"_s}));
        MainWindow window(db);
        if (restored < 0) {
            QVERIFY(!window.current_campaign);
            QCOMPARE(window.table->model()->rowCount(), 0);
            QCOMPARE(message(window), u"Готово"_s);
            QCOMPARE(window.total->text(), u"Всего: 0"_s);
        } else {
            QCOMPARE(window.current_campaign, std::optional<qint64>(ids[restored]));
            QCOMPARE(window.table->model()->rowCount(), 2);
            QCOMPARE(message(window), u"Найдена незавершённая рассылка — нажмите «Продолжить»"_s);
            QCOMPARE(window.total->text(), u"Всего: 2"_s);
            QCOMPARE(window.sent->text(), u"Отправлено: 1"_s);
        }
    }

    void restored_campaign_is_told_above_the_queue()
    {
        QTemporaryDir dir;
        Database db(dir.filePath(u"q.sqlite3"_s));
        {
            MainWindow window(db); // nothing to restore
            QVERIFY(!window.restored_panel->isVisibleTo(&window));
            QCOMPARE(window.start_btn->objectName(), u"primary"_s);
        }
        const qint64 id = stored_campaign(db, u"paused"_s, {u"sent"_s, u"skipped"_s, u"pending"_s, u"sent"_s});
        db.execute(u"UPDATE campaigns SET started_at='2026-03-05 09:07:00' WHERE id=?"_s, {id});
        MainWindow window(db);
        const QString local =
            QDateTime(QDate(2026, 3, 5), QTime(9, 7), Qt::UTC).toLocalTime().toString(u"dd.MM.yyyy HH:mm"_s);
        QCOMPARE(window.restored_text->text(), u"Тема: «Тема» · начата "_s + local + u" · отправлено 2 из 4"_s);
        QVERIFY(window.restored_panel->isVisibleTo(&window));
        QCOMPARE(window.resume_btn->objectName(), u"primary"_s);
        QCOMPARE(message(window), u"Найдена незавершённая рассылка — нажмите «Продолжить»"_s);
    }

    // While a letter waits for another attempt, its row says how long and why, and still reads "sending".
    void retry_wait_is_shown_in_the_row()
    {
        auto refused = std::make_shared<std::atomic<int>>(0);
        Stage stage([refused](const SmtpStep& step) -> std::optional<SmtpAction> {
            if (step.verb == "BODY" && refused->fetch_add(1) == 0)
                return SmtpAction::send("454 4.3.0 Try again later");
            return std::nullopt;
        });
        stage.db->set_setting(u"retries"_s, 1);
        stage.db->set_setting(u"retry_delay"_s, 2);
        MainWindow window(*stage.db);
        window.show();
        compose(window, {u"a@x.test"_s});
        stage.dialogs->answers = {true, true};
        window.start_campaign();
        QTRY_VERIFY_WITH_TIMEOUT(cell(window, 0, 4).startsWith(u"Повтор через 2 с: "_s), LONG_WAIT);
        QVERIFY2(cell(window, 0, 4).contains(u"454"_s), qPrintable(cell(window, 0, 4)));
        QCOMPARE(cell(window, 0, 2), u"Отправляется"_s);
        QTRY_VERIFY_WITH_TIMEOUT(cell(window, 0, 4).startsWith(u"Повтор через 1 с: "_s), LONG_WAIT);
        QTRY_COMPARE_WITH_TIMEOUT(message(window), u"Рассылка завершена"_s, LONG_WAIT);
        QCOMPARE(cell(window, 0, 2), u"Отправлено"_s);
        QCOMPARE(cell(window, 0, 4), QString());
        QCOMPARE(stage.server.accepted_for("a@x.test"), 1);
    }

    void queue_reports_update_their_row()
    {
        QTemporaryDir dir;
        Database db(dir.filePath(u"q.sqlite3"_s));
        const qint64 id = stored_campaign(db, u"paused"_s, {u"pending"_s, u"error"_s, u"pending"_s});
        db.execute(u"UPDATE campaign_recipients SET status='bounced' WHERE campaign_id=? AND email='r2@x.test'"_s,
                   {id});
        MainWindow window(db);
        QCOMPARE(column(window, 0), QStringList({u"r0@x.test"_s, u"r1@x.test"_s, u"r2@x.test"_s}));
        QCOMPARE(column(window, 1), QStringList({u"Имя 0"_s, u"Имя 1"_s, u"Имя 2"_s}));
        QCOMPARE(column(window, 2), QStringList({u"Ожидает"_s, u"Ошибка"_s, u"bounced"_s}));
        QCOMPARE(column(window, 4), QStringList({QString(), u"отказ"_s, QString()}));
        const std::vector<Row> rows = window.campaigns->recipients(id);
        const qint64 first = rows[0].integer(u"id");
        const qint64 second = rows[1].integer(u"id");

        window.campaigns->mark(first, u"sent"_s);
        window.row_changed(first, u"sent"_s, QString());
        const QString sent_at = window.campaigns->recipients(id)[0].text(u"sent_at");
        QVERIFY(!sent_at.isEmpty());
        QCOMPARE(cell(window, 0, 2), u"Отправлено"_s);
        QCOMPARE(cell(window, 0, 3), sent_at);

        // Other reports leave the time alone and show their error text, or clear it.
        for (const auto& [status, error] :
             {std::pair{u"sending"_s, QString()}, {u"error"_s, u"550 нет ящика"_s}, {u"pending"_s, u"450 позже"_s}}) {
            window.row_changed(first, status, error);
            QCOMPARE(cell(window, 0, 2), status_label(status));
            QCOMPARE(cell(window, 0, 3), sent_at);
            QCOMPARE(cell(window, 0, 4), error);
        }
        window.row_changed(second, u"sending"_s, QString());
        QCOMPARE(cell(window, 1, 4), QString());
        window.row_changed(999'999, u"sent"_s, QString()); // not in the table: ignored
        QCOMPARE(column(window, 2), QStringList({u"Ожидает"_s, u"Отправляется"_s, u"bounced"_s}));
    }

    void progress_of_an_empty_campaign()
    {
        QTemporaryDir dir;
        Database db(dir.filePath(u"q.sqlite3"_s));
        MainWindow window(db);
        window.update_stats(window.campaigns->stats(12345));
        QCOMPARE(window.total->text(), u"Всего: 0"_s);
        QCOMPARE(window.progress->maximum(), 1);
        QCOMPARE(window.progress->value(), 0);
        QCOMPARE(window.started->text(), u"Начало: —"_s);
    }

    void controls_without_a_running_worker_do_nothing()
    {
        QTemporaryDir dir;
        Database db(dir.filePath(u"q.sqlite3"_s));
        ScriptedDialogsScope dialogs;
        const qint64 id = stored_campaign(db, u"stopped"_s, {u"pending"_s});
        MainWindow window(db);
        window.pause();
        window.stop();
        QVERIFY(dialogs->shown.isEmpty());
        window.resume(); // no account sent it
        QCOMPARE(dialogs->shown.size(), 1);
        QCOMPARE(dialogs->shown[0].kind + u" | "_s + dialogs->shown[0].title, u"warning | Нет аккаунта"_s);
        QCOMPARE(dialogs->shown[0].text, u"Рассылку можно продолжить только через аккаунт, с которого она начата "
                                         u"(sender@example.test), а его больше нет в настройках почты."_s);
        QVERIFY(!window.worker);
        QCOMPARE(message(window), u"Найдена незавершённая рассылка — нажмите «Продолжить»"_s);
        QCOMPARE(db.fetch_one(u"SELECT status FROM campaigns WHERE id=?"_s, {id})->text(u"status"), u"stopped"_s);
    }
};

QTEST_MAIN(TestMainWindowCampaign)
#include "test_main_window_campaign.moc"

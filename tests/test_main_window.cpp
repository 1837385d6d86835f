#include "app/startup.h"
#include "core/sending/queue_worker.h"
#include "core/store/campaign_service.h"
#include "core/store/db.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_smtp_server.h"
#include "support/test_certificates.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimeEdit>
#include <QToolBar>
#include <QToolButton>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

// A window whose worker is busy: it has sent the first of two letters and waits out a long interval,
// or, with `hang_second`, is stuck in the second send until the transport's time-out.
struct BusyWindow
{
    explicit BusyWindow(Database& db, bool hang_second = false)
        : server(test::ScriptedSmtpServer::Options{test::SmtpServerTls::implicit, certificates.server()},
                 [hang_second](const test::SmtpStep& step) -> std::optional<test::SmtpAction> {
                     if (hang_second && step.verb == "BODY" && step.connection == 2)
                         return test::SmtpAction::hang();
                     return std::nullopt;
                 }),
          window(db)
    {
        CampaignDraft draft;
        draft.subject = u"Тема"_s;
        draft.body = u"Текст"_s;
        draft.sender_email = u"sender@example.test"_s;
        for (const QString& address : {u"a@x.test"_s, u"b@x.test"_s}) {
            Recipient r;
            r.email = address;
            draft.recipients.push_back(r);
        }
        campaign = window.campaigns->create(draft);
        SmtpConfig config;
        config.host = u"127.0.0.1"_s;
        config.port = server.port();
        config.timeout = 8;
        config.ca_file = certificates.ca_file();
        window.worker =
            std::make_unique<QueueWorker>(*window.campaigns, SmtpService(config), campaign, u"sender@example.test"_s,
                                          u"test-password"_s, hang_second ? 0 : 600, 0, 0);
    }

    bool start()
    {
        QSignalSpy progress(window.worker.get(), &QueueWorker::progress);
        window.worker->start();
        window.show();
        return progress.wait(10'000);
    }

    test::TestCertificates certificates;
    test::ScriptedSmtpServer server;
    MainWindow window;
    qint64 campaign = 0;
};

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    std::unique_ptr<Database> db;

    static QStringList texts(const QList<QPushButton*>& buttons)
    {
        QStringList result;
        for (const QPushButton* button : buttons)
            result.append(button->text());
        return result;
    }

private Q_SLOTS:
    void init()
    {
        db = std::make_unique<Database>(dir.filePath(u"q.sqlite3"_s));
    }

    void frame_and_tool_bar()
    {
        MainWindow window(*db);
        QCOMPARE(window.windowTitle(), u"Quillpost — индивидуальная рассылка"_s);
        QCOMPARE(window.minimumSize(), QSize(980, 620));
        const QSize room = window.screen()->availableGeometry().size() - MainWindow::FRAME_RESERVE;
        if (const std::optional<QSize> size = first_window_size(QSize(1240, 850), window.minimumSize(), room))
            QCOMPARE(window.size(), *size);
        else
            QVERIFY(window.windowState() & Qt::WindowMaximized);
        QVERIFY(window.parent() == nullptr);
        QCOMPARE(window.statusBar()->currentMessage(), u"Готово"_s);
        QVERIFY(window.styleSheet().startsWith(u"QMainWindow, QWidget { background: #f7f9fc;"_s));
        QVERIFY(window.styleSheet().contains(u"QPushButton#primary { background: #1769e0;"_s));

        QCOMPARE(window.tool_bar->windowTitle(), u"Шаблоны"_s);
        QVERIFY(!window.tool_bar->isMovable());
        QCOMPARE(window.toolBarArea(window.tool_bar), Qt::TopToolBarArea);
        QStringList actions;
        for (const QAction* action : window.tool_bar->actions())
            actions.append(action->text());
        QCOMPARE(actions, QStringList({u"Сохранить шаблон"_s, u"Открыть шаблон"_s, u"Переименовать шаблон"_s,
                                       u"Удалить шаблон"_s, u"Правовые документы"_s, u"Проверить обновления"_s,
                                       u"Журнал"_s, u"Экспорт результата"_s, u"Справка"_s}));
        QCOMPARE(window.tool_bar->toolButtonStyle(), Qt::ToolButtonTextOnly);
    }

    void first_size_fits_the_screen_data()
    {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("expected"); // empty: maximised
        QTest::newRow("wide screen") << QSize(1904, 1001) << QSize(1240, 850);
        QTest::newRow("laptop, lower") << QSize(1350, 681) << QSize(1240, 681);
        QTest::newRow("narrow and low") << QSize(1008, 689) << QSize(1008, 689);
        QTest::newRow("exactly the minimum") << QSize(980, 620) << QSize(980, 620);
        QTest::newRow("too low for the minimum") << QSize(1904, 600) << QSize();
        QTest::newRow("too narrow for the minimum") << QSize(800, 1001) << QSize();
    }

    void first_size_fits_the_screen()
    {
        QFETCH(QSize, available);
        QFETCH(QSize, expected);
        const std::optional<QSize> size = first_window_size(QSize(1240, 850), QSize(980, 620), available);
        QCOMPARE(size.value_or(QSize()), expected);
    }

    // A 1366 × 768 screen less a 48-pixel task bar and the window's frame: every control in sight.
    void every_control_is_reachable_on_a_laptop_screen()
    {
        const QSize laptop = QSize(1366, 768 - 48) - MainWindow::FRAME_RESERVE;
        MainWindow window(*db);
        window.html_mode->setChecked(true); // the format bar takes its own row
        window.setWindowState(Qt::WindowNoState);
        const QSize first = first_window_size(MainWindow::FIRST_SIZE, window.minimumSize(), laptop).value_or(QSize());
        QCOMPARE(first, QSize(1240, laptop.height()));
        window.resize(first);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(window.size(), first);
        QVERIFY(window.height() <= laptop.height());
        const QSize needed = window.minimumSizeHint();
        // Within the first frame, not just the screen: a row wider than the window squeezes its buttons.
        QVERIFY2(needed.width() <= first.width() && needed.height() <= laptop.height(),
                 qPrintable(u"%1 × %2"_s.arg(needed.width()).arg(needed.height())));
        const QRect inside = window.rect();
        for (QWidget* control : std::initializer_list<QWidget*>{
                 window.test_btn, window.start_btn, window.pause_btn, window.resume_btn, window.stop_btn,
                 window.retry_btn, window.answers_btn, window.delivery_btn, window.body, window.window_only,
                 window.window_button, window.table, window.statusBar()}) {
            const QRect where(control->mapTo(&window, QPoint(0, 0)), control->size());
            QVERIFY2(control->isVisible() && !where.isEmpty() && inside.contains(where),
                     control->metaObject()->className());
        }
        // The queue can be given room on such a screen too: the letter scrolls rather than refusing to shrink.
        const int table_before = window.table->height();
        window.vertical_split->setSizes({1, laptop.height()});
        QTRY_VERIFY2(window.table->height() >= table_before + 150,
                     qPrintable(u"%1 → %2"_s.arg(table_before).arg(window.table->height())));
        // Every answer a recipient can have reads whole in its column.
        for (const char* kind : {"bounce", "delayed", "auto_reply", "unsubscribe", "reply"}) {
            const QString label = answer_label(QString::fromLatin1(kind));
            QVERIFY2(window.table->fontMetrics().horizontalAdvance(label) + 12 <= window.table->columnWidth(5),
                     qPrintable(u"%1: %2 in %3"_s.arg(label).arg(window.table->fontMetrics().horizontalAdvance(label))
                                    .arg(window.table->columnWidth(5))));
        }
        // Every command of the tool bar shows on it, none behind its overflow arrow.
        for (QAction* action : window.tool_bar->actions()) {
            QWidget* shown = window.tool_bar->widgetForAction(action);
            QVERIFY2(shown && shown->isVisible() && window.tool_bar->rect().contains(shown->geometry()),
                     qPrintable(u"%1: %2 px wide, ends at %3 of %4"_s.arg(action->text())
                                    .arg(shown ? shown->width() : 0)
                                    .arg(shown ? shown->geometry().right() : 0)
                                    .arg(window.tool_bar->width())));
        }
    }

    void initial_state()
    {
        MainWindow window(*db);
        QCOMPARE(window.sender->text(), u"Почтовый аккаунт не настроен"_s);
        QCOMPARE(window.smtp_state->text(), u"● Не проверено"_s);
        QCOMPARE(window.smtp_state->styleSheet(), u"color:#7b8794"_s);
        QCOMPARE(window.invalid_label->styleSheet(), u"color:#b42318"_s);
        QCOMPARE(window.rec_count->text(), u"0 корректных"_s);
        QCOMPARE(window.att_size->text(), u"0 Б"_s);
        QVERIFY(window.format_bar->isHidden());
        QVERIFY(!window.html_mode->isChecked());
        QCOMPARE(window.subject->placeholderText(), u"Введите тему"_s);
        QVERIFY(window.recipient_input->placeholderText().endsWith(u" — по одному на строку или через запятую"_s));
        QCOMPARE(window.fallback_name->placeholderText(), u"например, коллега"_s);
        QCOMPARE(window.att_list->maximumHeight(), 80);
        for (const auto& [label, text] : {std::pair{window.total, u"Всего: 0"_s},
                                          {window.pending, u"Ожидает: 0"_s},
                                          {window.sent, u"Отправлено: 0"_s},
                                          {window.errors, u"Ошибок: 0"_s},
                                          {window.started, u"Начало: —"_s},
                                          {window.last_sent, u"Последняя отправка: —"_s}})
            QCOMPARE(label->text(), text);
        QCOMPARE(window.progress->format(), u"%p% — %v из %m"_s);

        QCOMPARE(window.table->model()->rowCount(), 0);
        QCOMPARE(window.table->model()->columnCount(), 6);
        QStringList headers;
        for (int column = 0; column < 6; ++column)
            headers.append(window.table->model()->headerData(column, Qt::Horizontal).toString());
        QCOMPARE(headers, QStringList({u"Email"_s, u"Имя"_s, u"Статус"_s, u"Время"_s, u"Ошибка"_s, u"Ответ"_s}));
        QCOMPARE(window.table->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        QCOMPARE(window.table->horizontalHeader()->sectionResizeMode(4), QHeaderView::Stretch);
        QVERIFY(window.table->horizontalHeader()->sectionResizeMode(2) != QHeaderView::Stretch);
        QCOMPARE(window.table->editTriggers(), QAbstractItemView::NoEditTriggers);

        QCOMPARE(window.start_btn->objectName(), u"primary"_s);
        QCOMPARE(texts({window.test_btn, window.start_btn, window.pause_btn, window.resume_btn, window.stop_btn}),
                 QStringList({u"Отправить тестовое письмо себе"_s, u"Начать рассылку"_s, u"Пауза"_s, u"Продолжить"_s,
                              u"Остановить"_s}));
        QStringList format_buttons = texts(window.format_bar->findChildren<QPushButton*>());
        QCOMPARE(format_buttons, QStringList({u"Жирный"_s, u"Курсив"_s, u"Ссылка"_s, u"Список"_s}));
        // Only the check of a test letter waits for one to be sent.
        QVERIFY(!window.delivery_btn->isEnabled());
        for (QWidget* widget : window.findChildren<QWidget*>())
            QVERIFY2(widget == window.delivery_btn || widget->isEnabled(), widget->metaObject()->className());
    }

    void layout_geometry()
    {
        MainWindow window(*db);
        const auto* root = window.centralWidget()->layout();
        QCOMPARE(root->contentsMargins(), QMargins(18, 14, 18, 14));
        QCOMPARE(root->spacing(), 12);
        const auto groups = window.findChildren<QGroupBox*>();
        QStringList titles;
        for (const QGroupBox* group : groups)
            titles.append(group->title());
        QVERIFY(titles.contains(u"Отправитель"_s));
        QVERIFY(titles.contains(u"Очередь и статистика"_s));

        // The built proportions at the first size of a screen it fits on.
        window.setWindowState(Qt::WindowNoState);
        window.resize(MainWindow::FIRST_SIZE);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto splitters = window.findChildren<QSplitter*>();
        QCOMPARE(splitters.size(), 2);
        for (const QSplitter* splitter : splitters) {
            const QList<int> sizes = splitter->sizes();
            QCOMPARE(sizes.size(), 2);
            // Both panes got room, and the sizes keep the built proportion.
            if (splitter->orientation() == Qt::Horizontal)
                QVERIFY2(qAbs(sizes[0] * 650 - sizes[1] * 510) <= 650 * 8, qPrintable(QString::number(sizes[0])));
            else
                QVERIFY(sizes[0] > sizes[1]);
        }
    }

    void status_labels()
    {
        QCOMPARE(status_label(u"pending"_s), u"Ожидает"_s);
        QCOMPARE(status_label(u"sending"_s), u"Отправляется"_s);
        QCOMPARE(status_label(u"sent"_s), u"Отправлено"_s);
        QCOMPARE(status_label(u"error"_s), u"Ошибка"_s);
        QCOMPARE(status_label(u"skipped"_s), u"Пропущено"_s);
        QCOMPARE(status_label(u"bounced"_s), u"bounced"_s);
    }

    void bring_to_front_restores_a_minimised_window()
    {
        MainWindow window(*db);
        window.showMaximized();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.setWindowState(window.windowState() | Qt::WindowMinimized);
        QTRY_VERIFY(window.isMinimized());
        bring_to_front(window);
        QTRY_VERIFY(!window.isMinimized());
        QVERIFY(window.isVisible());
        QVERIFY(window.isMaximized()); // back as it was before, not shrunk to normal

        window.hide(); // closed to the tray
        bring_to_front(window);
        QVERIFY(window.isVisible());
    }

    void close_without_worker_asks_nothing()
    {
        test::ScriptedDialogsScope dialogs;
        MainWindow window(*db);
        window.show();
        QVERIFY(window.close());
        QVERIFY(dialogs->shown.isEmpty());
        QVERIFY(!window.isVisible());
    }

    void close_while_sending_asks_first()
    {
        test::ScriptedDialogsScope dialogs;
        BusyWindow busy(*db);
        QVERIFY(busy.start());

        dialogs->answers = {false};
        QVERIFY(!busy.window.close());
        QCOMPARE(dialogs->shown.size(), 1);
        QCOMPARE(dialogs->shown[0].kind, u"question"_s);
        QCOMPARE(dialogs->shown[0].title, u"Выход"_s);
        QCOMPARE(dialogs->shown[0].text, u"Рассылка сейчас выполняется. Остановить и выйти?"_s);
        QVERIFY(busy.window.isVisible());
        QVERIFY(busy.window.worker->isRunning());

        dialogs->answers = {true};
        QVERIFY(busy.window.close());
        QVERIFY(!busy.window.isVisible());
        QVERIFY(busy.window.worker->isFinished());
        QCOMPARE(db->fetch_one(u"SELECT status FROM campaigns WHERE id=?"_s, {busy.campaign})->text(u"status"),
                 u"stopped"_s);

        dialogs->shown.clear();
        QVERIFY(busy.window.close()); // a finished worker is no reason to ask
        QVERIFY(dialogs->shown.isEmpty());
    }

    void close_waits_for_a_stuck_worker_at_most_five_seconds()
    {
        test::ScriptedDialogsScope dialogs;
        BusyWindow busy(*db, true);
        QVERIFY(busy.start());
        QVERIFY(busy.server.wait_until(
            [&] {
                return busy.server.connection_count() == 2;
            },
            10'000));
        dialogs->answers = {true};
        QElapsedTimer clock;
        clock.start();
        QVERIFY(busy.window.close());
        QVERIFY2(clock.elapsed() < 7000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!busy.window.isVisible());
        QVERIFY(busy.window.worker->isRunning()); // the letter in hand is not cut off
        QVERIFY(busy.window.worker->wait(20'000));
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"

#include "core/store/campaign_service.h"
#include "core/store/db.h"
#include "support/scripted_dialogs.h"
#include "ui/main_window.h"
#include "ui/queue_model.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <chrono>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

// The window as it lives on a desk between starts: where it was left, what the queue follows, what the
// user can look into. The screen is a 1920 × 1080 one (see main below), so that the first size fits it.

namespace {

constexpr QSize SCREEN{1920, 1080};

QSize first_size()
{
    return first_window_size(MainWindow::FIRST_SIZE, MainWindow::MINIMUM_SIZE, SCREEN - MainWindow::FRAME_RESERVE)
        .value();
}

bool row_in_sight(const MainWindow& window, int row)
{
    const QRect cell = window.table->visualRect(window.queue->index(row, 0));
    return window.table->viewport()->rect().contains(cell);
}

void wheel_up(QWidget* viewport)
{
    const QPointF centre = QRectF(viewport->rect()).center();
    QWheelEvent event(centre, viewport->mapToGlobal(centre), QPoint(), QPoint(0, 120 * 3), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &event);
}

} // namespace

class TestMainWindowDesk : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    std::unique_ptr<Database> db;

private Q_SLOTS:
    void init()
    {
        db.reset();
        QFile::remove(dir.filePath(u"q.sqlite3"_s));
        db = std::make_unique<Database>(dir.filePath(u"q.sqlite3"_s));
    }

    void size_place_and_splitters_are_kept_between_starts()
    {
        QList<int> vertical;
        QList<int> horizontal;
        {
            MainWindow window(*db);
            // The first start is the built frame, centred.
            QCOMPARE(window.size(), first_size());
            QVERIFY(!window.isMaximized());
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            window.setGeometry(QRect(QPoint(120, 60), QSize(1500, 960)));
            window.vertical_split->setSizes({300, 600});
            window.horizontal_split->setSizes({800, 600});
            QCoreApplication::processEvents();
            vertical = window.vertical_split->sizes();
            horizontal = window.horizontal_split->sizes();
            QVERIFY2(vertical[0] < vertical[1] && horizontal[0] > horizontal[1], "the splitters did not move");
            QVERIFY(db->setting(MainWindow::LAYOUT_KEY.toString()).is_null()); // nothing kept before closing
            QVERIFY(window.close());
        }
        MainWindow again(*db);
        QCOMPARE(again.geometry(), QRect(QPoint(120, 60), QSize(1500, 960)));
        again.show();
        QVERIFY(QTest::qWaitForWindowExposed(&again));
        QCOMPARE(again.geometry(), QRect(QPoint(120, 60), QSize(1500, 960)));
        QCOMPARE(again.vertical_split->sizes(), vertical);
        QCOMPARE(again.horizontal_split->sizes(), horizontal);
    }

    void maximised_state_is_kept()
    {
        {
            MainWindow window(*db);
            window.showMaximized();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QTRY_VERIFY(window.isMaximized());
            QVERIFY(window.close());
        }
        MainWindow again(*db);
        QVERIFY(again.windowState() & Qt::WindowMaximized);
        again.show();
        QVERIFY(QTest::qWaitForWindowExposed(&again));
        QVERIFY(again.isMaximized());
    }

    void a_place_off_every_screen_opens_as_the_first_start_data()
    {
        QTest::addColumn<QPoint>("place"); // where the window was closed; null: a damaged record instead
        QTest::newRow("right of the screen") << QPoint(4000, 100);
        QTest::newRow("above the screen") << QPoint(200, -3000);
        QTest::newRow("damaged record") << QPoint();
    }
    void a_place_off_every_screen_opens_as_the_first_start()
    {
        QFETCH(QPoint, place);
        if (place.isNull()) {
            db->set_setting(MainWindow::LAYOUT_KEY.toString(),
                            Json{{"geometry", "not base64 at all"}, {"normal", "wide"}, {"vertical", 7}});
        } else {
            MainWindow window(*db);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            window.setGeometry(QRect(place, QSize(1500, 960)));
            QCoreApplication::processEvents();
            QVERIFY(window.close());
        }
        MainWindow again(*db);
        QCOMPARE(again.size(), first_size());
        QVERIFY(!again.isMaximized());
        QVERIFY(QRect(QPoint(0, 0), SCREEN).contains(again.geometry()));
    }

    void reachable_on_data()
    {
        QTest::addColumn<QRect>("window");
        QTest::addColumn<bool>("reachable");
        // Two screens side by side: a wide one and a laptop's to its right.
        QTest::newRow("inside the first") << QRect(100, 100, 1200, 800) << true;
        QTest::newRow("on the second only") << QRect(2200, 100, 1000, 600) << true;
        QTest::newRow("across both") << QRect(1500, 100, 1000, 600) << true;
        QTest::newRow("a strip left of the first") << QRect(-1180, 100, 1200, 800) << false;
        QTest::newRow("below the laptop's screen") << QRect(2000, 780, 1000, 600) << false;
        QTest::newRow("far away") << QRect(9000, 9000, 1000, 600) << false;
    }
    void reachable_on()
    {
        QFETCH(QRect, window);
        QFETCH(bool, reachable);
        QCOMPARE(quillpost::reachable_on(window, {QRect(0, 0, 1920, 1040), QRect(1920, 0, 1366, 728)}), reachable);
    }

    void queue_follows_the_letter_unless_the_user_scrolled_lately()
    {
        CampaignService campaigns(*db);
        CampaignDraft draft;
        draft.subject = u"Тема"_s;
        draft.body = u"Текст"_s;
        draft.sender_email = u"sender@example.test"_s;
        for (int index = 0; index < 300; ++index)
            draft.recipients.push_back({u"r%1@x.test"_s.arg(index), QString()});
        const qint64 campaign = campaigns.create(draft);
        std::vector<qint64> ids;
        for (const Row& row : campaigns.recipients(campaign))
            ids.push_back(row.integer(u"id"));

        MainWindow window(*db);
        auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        window.follow_clock = [&now] {
            return now;
        };
        window.current_campaign = campaign;
        window.load_queue(campaign);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(row_in_sight(window, 0));
        QVERIFY(!row_in_sight(window, 200));

        window.row_changed(ids[200], u"sending"_s, QString());
        QVERIFY(row_in_sight(window, 200));
        window.row_changed(ids[200], u"sent"_s, QString());
        window.row_changed(ids[230], u"sending"_s, QString()); // its own scrolling is not the user's
        QVERIFY(row_in_sight(window, 230));

        // The user looks back up the list: the queue stays there for ten seconds.
        for (int turn = 0; turn < 5; ++turn) // a turn moves the view by a page at most
            wheel_up(window.table->viewport());
        QVERIFY(!row_in_sight(window, 230));
        const int looked_at = window.table->verticalScrollBar()->value();
        now += std::chrono::seconds(9);
        window.row_changed(ids[231], u"sending"_s, QString());
        QCOMPARE(window.table->verticalScrollBar()->value(), looked_at);
        QVERIFY(!row_in_sight(window, 231));

        // Dragged to the top, the ten seconds start anew.
        window.table->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
        now += std::chrono::seconds(9);
        window.row_changed(ids[232], u"sending"_s, QString());
        QVERIFY(row_in_sight(window, 0));
        QVERIFY(!row_in_sight(window, 232));

        now += std::chrono::seconds(1);
        window.row_changed(ids[233], u"sending"_s, QString());
        QVERIFY(row_in_sight(window, 233));
    }

    void invalid_entries_are_shown_in_a_list_to_copy()
    {
        test::ScriptedDialogsScope dialogs;
        MainWindow window(*db);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.recipient_input->setPlainText(u"a@x.test\nnot-an-address\nb@x.test\nbad@"_s);
        QCOMPARE(window.invalid_label->text(), u"Некорректных: 2"_s);
        QCOMPARE(window.invalid_label->cursor().shape(), Qt::PointingHandCursor);

        QTest::mouseClick(window.invalid_label, Qt::LeftButton);
        auto* shown = window.findChild<QDialog*>(u"invalid_entries"_s);
        QVERIFY(shown);
        QTRY_VERIFY(shown->isVisible());
        QCOMPARE(shown->windowTitle(), u"Некорректные строки"_s);
        QVERIFY(shown->findChild<QLabel*>()->text().startsWith(u"Эти строки не распознаны как адреса"_s));
        auto* list = shown->findChild<QPlainTextEdit*>();
        QVERIFY(list->isReadOnly());
        QCOMPARE(list->toPlainText(), window.invalid.join(u'\n'));
        QCOMPARE(window.invalid.size(), 2);
        QPushButton* copy = nullptr;
        QStringList buttons;
        for (QPushButton* push : shown->findChildren<QPushButton*>()) {
            buttons.append(push->text());
            if (push->text() == u"Копировать"_s)
                copy = push;
        }
        QCOMPARE(buttons.size(), 2);
        QVERIFY(buttons.contains(u"Закрыть"_s));
        QVERIFY(copy);
        QGuiApplication::clipboard()->clear();
        QTest::mouseClick(copy, Qt::LeftButton);
        QCOMPARE(QGuiApplication::clipboard()->text(), window.invalid.join(u'\n'));
        shown->reject();
        QTRY_VERIFY(!window.findChild<QDialog*>(u"invalid_entries"_s)); // gone with its window

        // Nothing to show: a click opens nothing.
        window.recipient_input->setPlainText(u"a@x.test"_s);
        QTest::mouseClick(window.invalid_label, Qt::LeftButton);
        QVERIFY(!window.findChild<QDialog*>(u"invalid_entries"_s));
        QVERIFY(dialogs->shown.isEmpty());
    }
};

// One screen of a desk's size in place of the offscreen platform's small default one.
int main(int argc, char** argv)
{
    QTemporaryDir config_dir;
    const QString config = config_dir.filePath(u"screens.json"_s);
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    file.write(R"({"windowFrameMargins": false, "screens": [{"name": "desk", "x": 0, "y": 0, "width": 1920,
        "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    file.close();
    qputenv("QT_QPA_PLATFORM", (u"offscreen:configfile="_s + config).toLocal8Bit());
    QApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    TestMainWindowDesk test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_main_window_desk.moc"

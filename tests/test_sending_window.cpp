#include "core/store/campaign_service.h"
#include "core/store/sending_window.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

const SendingWindow WORK_DAYS{0x1f, 9 * 60, 18 * 60}; // Пн–Пт 09:00–18:00

} // namespace

Q_DECLARE_METATYPE(SendingWindow)

class TestSendingWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void next_opening_data()
    {
        // Moments in Berlin, which moves its clocks on Sunday 29 March and Sunday 25 October 2026.
        QTest::addColumn<SendingWindow>("window");
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("expected"); // invalid: the window is open at `now`
        const QTimeZone berlin("Europe/Berlin");
        const auto at = [&](int month, int day, int hour, int minute) {
            return QDateTime(QDate(2026, month, day), QTime(hour, minute), berlin);
        };
        // 2026-03-02 is a Monday.
        QTest::newRow("inside") << WORK_DAYS << at(3, 2, 12, 0) << QDateTime();
        QTest::newRow("at the opening minute") << WORK_DAYS << at(3, 2, 9, 0) << QDateTime();
        QTest::newRow("before opening") << WORK_DAYS << at(3, 2, 7, 30) << at(3, 2, 9, 0);
        QTest::newRow("at closing") << WORK_DAYS << at(3, 2, 18, 0) << at(3, 3, 9, 0);
        QTest::newRow("after closing on Friday") << WORK_DAYS << at(3, 6, 19, 0) << at(3, 9, 9, 0);
        QTest::newRow("a day not allowed") << WORK_DAYS << at(3, 7, 12, 0) << at(3, 9, 9, 0);
        QTest::newRow("Sunday only, from Sunday evening")
            << SendingWindow{0x40, 10 * 60, 11 * 60} << at(3, 8, 12, 0) << at(3, 15, 10, 0);
        QTest::newRow("Monday only, the week wraps")
            << SendingWindow{0x01, 9 * 60, 18 * 60} << at(3, 2, 18, 30) << at(3, 9, 9, 0);
        QTest::newRow("up to midnight") << SendingWindow{ALL_WEEK_DAYS, 20 * 60, 24 * 60} << at(3, 2, 23, 59)
                                        << QDateTime();
        // Across the night the clocks move: the opening is still at 09:00 of the local clock.
        QTest::newRow("summer time begins")
            << SendingWindow{ALL_WEEK_DAYS, 9 * 60, 18 * 60} << at(3, 28, 20, 0) << at(3, 29, 9, 0);
        QTest::newRow("summer time ends")
            << SendingWindow{ALL_WEEK_DAYS, 9 * 60, 18 * 60} << at(10, 24, 20, 0) << at(10, 25, 9, 0);
        QTest::newRow("no day: never holds back")
            << SendingWindow{0, 9 * 60, 18 * 60} << at(3, 2, 20, 0) << QDateTime();
        QTest::newRow("end before start: never holds back")
            << SendingWindow{0x1f, 18 * 60, 9 * 60} << at(3, 2, 20, 0) << QDateTime();
    }
    void next_opening()
    {
        QFETCH(SendingWindow, window);
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, expected);
        const std::optional<QDateTime> opens = next_window_opening(now, window);
        QCOMPARE(opens.has_value(), expected.isValid());
        if (opens) {
            QCOMPARE(*opens, expected);
            QCOMPARE(opens->time(), expected.time()); // the local hour itself, not an equal instant elsewhere
        }
    }

    void summer_time_is_kept_by_the_clock_not_by_hours()
    {
        // The day summer time begins has 23 hours: 13 hours after Saturday 20:00 is 10:00 on Sunday.
        const QTimeZone berlin("Europe/Berlin");
        const QDateTime saturday(QDate(2026, 3, 28), QTime(20, 0), berlin);
        const std::optional<QDateTime> opens = next_window_opening(saturday, {ALL_WEEK_DAYS, 9 * 60, 18 * 60});
        QVERIFY(opens);
        QCOMPARE(saturday.secsTo(*opens), 12 * 3600);
        QCOMPARE(opens->toUTC().time(), QTime(7, 0));
    }

    void problems_and_text()
    {
        QVERIFY(window_problem(WORK_DAYS).isEmpty());
        QCOMPARE(window_problem({0, 9 * 60, 18 * 60}), u"Не выбран ни один день недели для отправки."_s);
        QCOMPARE(window_problem({0x1f, 9 * 60, 9 * 60}),
                 u"Время окончания отправки должно быть позже времени начала."_s);
        QCOMPARE(window_text(WORK_DAYS), u"Пн–Пт 09:00–18:00"_s);
        QCOMPARE(window_text({0b1010101, 8 * 60 + 30, 24 * 60}), u"Пн, Ср, Пт, Вс 08:30–24:00"_s);
    }

    // The window is stored with the campaign; one stored without (as before the columns) has none.
    void stored_with_the_campaign()
    {
        QTemporaryDir dir;
        Database db(dir.filePath(u"q.sqlite3"_s));
        CampaignService campaigns(db);
        CampaignDraft draft;
        draft.subject = u"s"_s;
        const qint64 without = campaigns.create(draft);
        draft.window = WORK_DAYS;
        const qint64 with = campaigns.create(draft);
        const auto row = [&](qint64 id) {
            return *db.fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {id});
        };
        QCOMPARE(window_of(row(without)), std::nullopt);
        QCOMPARE(window_of(row(with)), std::optional<SendingWindow>(WORK_DAYS));
    }
};

QTEST_GUILESS_MAIN(TestSendingWindow)
#include "test_sending_window.moc"

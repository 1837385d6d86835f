#include "core/store/sending_window.h"

#include <QTimeZone>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

constexpr int DAY_MINUTES = 24 * 60;

const char16_t* const DAY_NAMES[] = {u"Пн", u"Вт", u"Ср", u"Чт", u"Пт", u"Сб", u"Вс"};

bool allowed(const SendingWindow& window, const QDate& date)
{
    return (window.days >> (date.dayOfWeek() - 1)) & 1;
}

QDateTime at_minute(const QDate& date, int minute, const QDateTime& like)
{
    const QTime time(minute / 60, minute % 60);
    if (like.timeSpec() == Qt::TimeZone)
        return QDateTime(date, time, like.timeZone());
    return QDateTime(date, time, like.timeSpec(), like.offsetFromUtc());
}

QString clock_text(int minute)
{
    return QTime(minute / 60, minute % 60).toString(u"HH:mm"_s);
}

} // namespace

QString window_problem(const SendingWindow& window)
{
    if ((window.days & ALL_WEEK_DAYS) == 0)
        return u"Не выбран ни один день недели для отправки."_s;
    if (window.start_minute < 0 || window.end_minute > DAY_MINUTES || window.end_minute <= window.start_minute)
        return u"Время окончания отправки должно быть позже времени начала."_s;
    return {};
}

std::optional<QDateTime> next_window_opening(const QDateTime& now, const SendingWindow& window)
{
    if (!window_problem(window).isEmpty() || !now.isValid())
        return std::nullopt;
    // Eight days: today's window may be over, and the next allowed day a whole week away.
    for (int offset = 0; offset <= 7; ++offset) {
        const QDate date = now.date().addDays(offset);
        if (!allowed(window, date))
            continue;
        const QDateTime opens = at_minute(date, window.start_minute, now);
        const QDateTime closes = window.end_minute == DAY_MINUTES ? at_minute(date.addDays(1), 0, now)
                                                                  : at_minute(date, window.end_minute, now);
        if (now >= opens && now < closes)
            return std::nullopt;
        if (opens > now)
            return opens;
    }
    return std::nullopt;
}

std::optional<SendingWindow> window_of(const Row& campaign)
{
    const QStringList names = campaign.names();
    for (const QString& column : {u"window_days"_s, u"window_start"_s, u"window_end"_s})
        if (!names.contains(column) || campaign.is_null(column))
            return std::nullopt;
    const SendingWindow window{int(campaign.integer(u"window_days")), int(campaign.integer(u"window_start")),
                               int(campaign.integer(u"window_end"))};
    if (window.days == 0)
        return std::nullopt;
    return window;
}

QString window_text(const SendingWindow& window)
{
    QStringList parts;
    for (int day = 0; day < 7;) {
        if (!((window.days >> day) & 1)) {
            ++day;
            continue;
        }
        int last = day;
        while (last + 1 < 7 && ((window.days >> (last + 1)) & 1))
            ++last;
        const QString first = QString::fromUtf16(DAY_NAMES[day]);
        parts << (last == day ? first : first + u"–"_s + QString::fromUtf16(DAY_NAMES[last]));
        day = last + 1;
    }
    return parts.join(u", "_s) + u' ' + clock_text(window.start_minute) + u"–"_s +
           (window.end_minute == DAY_MINUTES ? u"24:00"_s : clock_text(window.end_minute));
}

} // namespace quillpost

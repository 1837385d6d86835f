#pragma once

#include "core/sending/clock.h"

#include <QList>

#include <atomic>

namespace quillpost::test {

/// A clock whose time moves only when told. By default a wait moves it to the wait's end at once, so
/// that a day's wait takes no time; with `hold_time` set, a wait lasts until the test moves the time.
class ManualClock final : public Clock
{
public:
    explicit ManualClock(const QDateTime& start) : current(start.toMSecsSinceEpoch()) {}

    QDateTime now() const override { return QDateTime::fromMSecsSinceEpoch(current); }

    void sleep_until(const QDateTime& deadline, const std::function<bool()>& interrupted) override
    {
        std::unique_lock lock(mutex);
        deadlines.append(deadline);
        ++sleepers;
        while (!interrupted() && current < deadline.toMSecsSinceEpoch()) {
            if (!hold_time) {
                current = deadline.toMSecsSinceEpoch();
                break;
            }
            woken.wait(lock);
        }
        --sleepers;
    }

    qint64 sleep_for(qint64 ms, const std::function<bool()>& interrupted) override
    {
        const qint64 end = current + std::max<qint64>(0, ms);
        {
            const std::lock_guard lock(mutex);
            durations.append(ms);
        }
        sleep_until(QDateTime::fromMSecsSinceEpoch(end), interrupted);
        return std::max<qint64>(0, end - current);
    }

    /// Sets the time, forward or back, and wakes the waits to look at it.
    void set(const QDateTime& time)
    {
        current = time.toMSecsSinceEpoch();
        wake();
    }

    /// The ends of the waits for a point in time, in order (relative waits included).
    QList<QDateTime> waits_until()
    {
        const std::lock_guard lock(mutex);
        return deadlines;
    }

    /// The lengths of the relative waits (interval, retry delays) in milliseconds, in order.
    QList<qint64> waits_for()
    {
        const std::lock_guard lock(mutex);
        return durations;
    }

    /// How many waits are under way.
    int waiting() const { return sleepers; }

    std::atomic<bool> hold_time{false};

private:
    std::atomic<qint64> current;
    std::atomic<int> sleepers{0};
    QList<QDateTime> deadlines;
    QList<qint64> durations;
};

} // namespace quillpost::test

#pragma once

#include <QDateTime>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace quillpost {

/// The one source of time for sending: what time it is, and waits that a pause, a stop or a request of
/// the window ends at once. Tests put a clock of their own in its place, so that no test waits for real.
class Clock
{
public:
    Clock() = default;
    virtual ~Clock();
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    /// The current time.
    virtual QDateTime now() const;
    /// Returns once `deadline` has come or, after a `wake`, as soon as `interrupted` answers true.
    /// The remaining time is taken again from `now` at every turn, so that a wall clock set back or
    /// forward is followed and a wait is never negative.
    virtual void sleep_until(const QDateTime& deadline, const std::function<bool()>& interrupted);
    /// Waits `ms` milliseconds of elapsed time, which a wall clock set back or forward does not stretch,
    /// or, after a `wake`, until `interrupted` answers true; returns the milliseconds still left.
    virtual qint64 sleep_for(qint64 ms, const std::function<bool()>& interrupted);
    /// Waits, however long it takes, until `done` answers true after a `wake`: time plays no part.
    void hold(const std::function<bool()>& done);
    /// Ends the present waits early to let them ask their question again (from any thread).
    void wake();

protected:
    std::mutex mutex;
    std::condition_variable woken;
};

/// Milliseconds from `from` to `to`, never below zero.
qint64 remaining_ms(const QDateTime& from, const QDateTime& to);

} // namespace quillpost

#include "core/sending/clock.h"

#include <algorithm>
#include <chrono>

namespace quillpost {

namespace {

// A wall clock set by the user or by the network is noticed within this time: a long wait is taken in
// slices and measured again from the clock after each.
constexpr qint64 LONGEST_SLICE_MS = 30'000;

} // namespace

Clock::~Clock() = default;

QDateTime Clock::now() const
{
    return QDateTime::currentDateTime();
}

void Clock::sleep_until(const QDateTime& deadline, const std::function<bool()>& interrupted)
{
    std::unique_lock lock(mutex);
    for (;;) {
        if (interrupted())
            return;
        const qint64 left = remaining_ms(now(), deadline);
        if (left == 0)
            return;
        woken.wait_for(lock, std::chrono::milliseconds(std::min(left, LONGEST_SLICE_MS)));
    }
}

qint64 Clock::sleep_for(qint64 ms, const std::function<bool()>& interrupted)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<qint64>(0, ms));
    std::unique_lock lock(mutex);
    woken.wait_until(lock, deadline, interrupted);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<qint64>(0, left.count());
}

void Clock::hold(const std::function<bool()>& done)
{
    std::unique_lock lock(mutex);
    woken.wait(lock, done);
}

void Clock::wake()
{
    // Taking the lock orders the flag written before this call with the waiter's test of it.
    { const std::lock_guard lock(mutex); }
    woken.notify_all();
}

qint64 remaining_ms(const QDateTime& from, const QDateTime& to)
{
    return std::max<qint64>(0, from.msecsTo(to));
}

} // namespace quillpost

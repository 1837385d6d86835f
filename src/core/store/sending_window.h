#pragma once

#include "core/store/db.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace quillpost {

/// The days and hours of local time a campaign sends in; outside them its run waits.
struct SendingWindow
{
    int days = 0;         // bit 0 Monday … bit 6 Sunday
    int start_minute = 0; // minutes after midnight, local time
    int end_minute = 0;   // the first minute no longer in the window; after `start_minute`

    bool operator==(const SendingWindow&) const = default;
};

inline constexpr int ALL_WEEK_DAYS = 0x7f;

/// Why the window cannot be used (no day, or an end not after the start); empty when it can.
QString window_problem(const SendingWindow& window);
/// The moment the window next opens after `now`, in `now`'s time zone; null when `now` is inside it, or
/// the window cannot be used (see `window_problem`), which never holds a run back. The opening is built
/// from each day's date and clock time, so a day a change to or from summer time shortens or lengthens
/// still opens at its stated hour.
std::optional<QDateTime> next_window_opening(const QDateTime& now, const SendingWindow& window);
/// The window a `campaigns` row stores; none for an empty or missing one, as older campaigns have.
std::optional<SendingWindow> window_of(const Row& campaign);
/// "Пн–Пт 09:00–18:00" style text for the window.
QString window_text(const SendingWindow& window);

} // namespace quillpost

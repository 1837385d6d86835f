#pragma once

#include "core/store/db.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace quillpost {

/// A campaign whose run waits for a point in time: a scheduled start, a limit, the sending window.
struct WaitingCampaign
{
    qint64 id = 0;
    QString subject;
    QString reason; // what it waits for, as the run recorded it
    QDateTime until;

    bool operator==(const WaitingCampaign&) const = default;
};

/// The campaigns that wait for a time to go on by themselves: "draft" (stored to start later) or
/// "running" (its run waited when it ended, gave way or the program ended), not closed, with a recorded
/// wait; the earliest first (by id where two wait until the same time). A wait already over is listed
/// too: the campaign is due. One paused or stopped by the user waits for the user instead.
std::vector<WaitingCampaign> waiting_campaigns(Database& db);

/// The newest campaign left unfinished ("draft", "running", "paused" or "stopped", not closed) that is
/// not one of `waiting_campaigns`.
std::optional<Row> unfinished_not_waiting(Database& db);

/// The earliest of `waiting` whose time has come by `now` and that `may_start` lets go on.
std::optional<WaitingCampaign> first_due(const std::vector<WaitingCampaign>& waiting, const QDateTime& now,
                                         const std::function<bool(const WaitingCampaign&)>& may_start);

} // namespace quillpost

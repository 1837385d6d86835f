#include "core/store/campaign_schedule.h"

#include "core/store/sending_limits.h"
#include "core/store/statuses.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

std::vector<WaitingCampaign> waiting_campaigns(Database& db)
{
    std::vector<WaitingCampaign> result;
    const std::vector<Row> rows = db.fetch_all(u"SELECT id, subject, wait_until, wait_reason FROM campaigns "
                                               u"WHERE status IN (?,?) AND closed=0 AND wait_until IS NOT NULL"_s,
                                               {CampaignStatus::draft, CampaignStatus::running});
    for (const Row& row : rows) {
        if (const std::optional<RecordedWait> wait = recorded_wait(row))
            result.push_back({row.integer(u"id"), row.text(u"subject"), wait->reason, wait->until});
    }
    // The stored times carry their offsets: compared as instants, not as text.
    std::ranges::sort(result, [](const WaitingCampaign& a, const WaitingCampaign& b) {
        return a.until != b.until ? a.until < b.until : a.id < b.id;
    });
    return result;
}

std::optional<Row> unfinished_not_waiting(Database& db)
{
    return db.fetch_one(
        u"SELECT * FROM campaigns WHERE status IN (?1,?2,?3,?4) AND closed=0 "
        u"AND NOT (status IN (?1,?2) AND wait_until IS NOT NULL) ORDER BY id DESC LIMIT 1"_s,
        {CampaignStatus::draft, CampaignStatus::running, CampaignStatus::paused, CampaignStatus::stopped});
}

std::optional<WaitingCampaign> first_due(const std::vector<WaitingCampaign>& waiting, const QDateTime& now,
                                         const std::function<bool(const WaitingCampaign&)>& may_start)
{
    for (const WaitingCampaign& campaign : waiting) {
        if (campaign.until > now)
            break;
        if (may_start(campaign))
            return campaign;
    }
    return std::nullopt;
}

} // namespace quillpost

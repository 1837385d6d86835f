#include "core/store/campaign_history.h"
#include "core/store/statuses.h"
#include "core/store/stop_list.h"

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

std::vector<CampaignSummary> campaign_summaries(Database& db)
{
    std::vector<CampaignSummary> result;
    const std::vector<Row> rows = db.fetch_all(
        u"SELECT c.id,c.created_at,c.subject,c.sender_email,c.status,c.closed,"
        u"(SELECT label FROM email_accounts a WHERE a.id=c.account_id AND a.email=c.sender_email) label,"
        u"SUM(r.status=?) sent,SUM(r.status=?) errors,SUM(r.status=?) skipped,SUM(r.status IN (?,?)) pending,"
        u"SUM(r.answer_kind<>'') answered "
        u"FROM campaigns c LEFT JOIN campaign_recipients r ON r.campaign_id=c.id GROUP BY c.id ORDER BY c.id DESC"_s,
        {RecipientStatus::sent, RecipientStatus::error, RecipientStatus::skipped, RecipientStatus::pending,
         RecipientStatus::sending});
    result.reserve(rows.size());
    for (const Row& row : rows)
        result.push_back({row.integer(u"id"), row.text(u"created_at"), row.text(u"subject"), row.text(u"sender_email"),
                          row.text(u"label"), row.text(u"status"), row.integer(u"closed") != 0, row.integer(u"sent"),
                          row.integer(u"errors"), row.integer(u"skipped"), row.integer(u"pending"),
                          row.integer(u"answered")});
    return result;
}

qint64 skip_stopped(Database& db, qint64 campaign_id, const StopSet& stop)
{
    if (stop.empty())
        return 0;
    std::vector<QVariantList> skipped;
    for (const Row& row :
         db.fetch_all(u"SELECT id,email FROM campaign_recipients WHERE campaign_id=? AND status IN (?,?)"_s,
                      {campaign_id, RecipientStatus::pending, RecipientStatus::sending})) {
        if (stop.contains(row.text(u"email")))
            skipped.push_back({RecipientStatus::skipped, STOP_LIST_SKIP_TEXT, row.integer(u"id")});
    }
    db.execute_batch(u"UPDATE campaign_recipients SET status=?,error=? WHERE id=?"_s, skipped);
    return qint64(skipped.size());
}

void close_campaign(Database& db, qint64 campaign_id)
{
    db.execute(u"UPDATE campaigns SET closed=1 WHERE id=?"_s, {campaign_id});
}

qint64 retriable_errors(Database& db, qint64 campaign_id, const StopSet& stop)
{
    qint64 count = 0;
    for (const Row& row : db.fetch_all(u"SELECT email FROM campaign_recipients WHERE campaign_id=? AND status=?"_s,
                                       {campaign_id, RecipientStatus::error}))
        count += stop.contains(row.text(u"email")) ? 0 : 1;
    return count;
}

QSet<QString> recently_sent(Database& db, const QString& subject, qint64 account_id, int days)
{
    // sent_at is local time with its offset, which the engine's date functions read as such.
    QSet<QString> addresses;
    for (const Row& row : db.fetch_all(
             u"SELECT r.email FROM campaign_recipients r JOIN campaigns c ON c.id=r.campaign_id "
             u"WHERE c.subject=? AND c.account_id=? AND r.status=? AND julianday(r.sent_at)>=julianday('now',?)"_s,
             {subject, account_id, RecipientStatus::sent, u"-%1 days"_s.arg(days)}))
        addresses.insert(row.text(u"email").toLower());
    return addresses;
}

} // namespace quillpost

#include "core/store/campaign_service.h"
#include "core/store/statuses.h"

#include "core/text/json.h"

#include <QTimeZone>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

constexpr qsizetype ERROR_LIMIT = 500;

// The one statement for every status write, so that a conditional write sets the same times.
QString status_update(const QString& status)
{
    if (status == CampaignStatus::running)
        return u"UPDATE campaigns SET status=?,started_at=COALESCE(started_at,CURRENT_TIMESTAMP) WHERE id=?"_s;
    if (status == CampaignStatus::completed)
        return u"UPDATE campaigns SET status=?,finished_at=CURRENT_TIMESTAMP WHERE id=?"_s;
    return u"UPDATE campaigns SET status=? WHERE id=?"_s;
}

} // namespace

CampaignService::CampaignService(Database& db) : db(db)
{
}

qint64 CampaignService::create(const CampaignDraft& draft)
{
    qint64 id = 0;
    // A campaign without its recipients would be offered for restoring in place of an older one.
    db.transaction([&] {
        id = db.execute(u"INSERT INTO campaigns(subject,body,is_html,sender_email,sender_name,attachments,fallbacks,"
                        u"account_id,unsubscribe,unsubscribe_url,window_days,window_start,window_end) "
                        u"VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)"_s,
                        {draft.subject, draft.body, draft.is_html ? 1 : 0, draft.sender_email, draft.sender_name,
                         text_list_to_json_text(draft.attachments), text_map_to_json_text(draft.fallbacks),
                         draft.account_id ? QVariant(*draft.account_id) : QVariant(), draft.unsubscribe ? 1 : 0,
                         draft.unsubscribe_url, draft.window ? QVariant(draft.window->days) : QVariant(),
                         draft.window ? QVariant(draft.window->start_minute) : QVariant(),
                         draft.window ? QVariant(draft.window->end_minute) : QVariant()})
                 .lastrowid;
        std::vector<QVariantList> rows;
        rows.reserve(draft.recipients.size());
        for (const Recipient& r : draft.recipients)
            rows.push_back({id, r.email, r.name, r.first_name, r.last_name, r.company, text_map_to_json_text(r.extra)});
        db.execute_batch(u"INSERT INTO campaign_recipients(campaign_id,email,name,first_name,last_name,company,extra) "
                         u"VALUES(?,?,?,?,?,?,?)"_s,
                         rows);
    });
    return id;
}

std::optional<Row> CampaignService::account_of(qint64 campaign_id)
{
    // The address is compared as well: an id the engine gave again to a later account names another one.
    return db.fetch_one(u"SELECT a.* FROM campaigns c JOIN email_accounts a ON a.email=c.sender_email WHERE c.id=? AND "
                        u"(a.id=c.account_id OR (c.account_id IS NULL AND "
                        u"(SELECT COUNT(*) FROM email_accounts b WHERE b.email=c.sender_email)=1))"_s,
                        {campaign_id});
}

std::optional<Row> CampaignService::resumable()
{
    return db.fetch_one(
        u"SELECT * FROM campaigns WHERE status IN (?,?,?,?) AND closed=0 ORDER BY id DESC LIMIT 1"_s,
        {CampaignStatus::draft, CampaignStatus::running, CampaignStatus::paused, CampaignStatus::stopped});
}

std::vector<Row> CampaignService::recipients(qint64 campaign_id)
{
    return db.fetch_all(u"SELECT * FROM campaign_recipients WHERE campaign_id=? ORDER BY id"_s, {campaign_id});
}

void CampaignService::mark(qint64 recipient_id, const QString& status, const QString& error)
{
    const QVariant sent_at =
        status == RecipientStatus::sent ? QVariant(local_iso_timestamp(QDateTime::currentDateTime())) : QVariant();
    db.execute(u"UPDATE campaign_recipients SET status=?,error=?,sent_at=COALESCE(?,sent_at),attempts=attempts+1 "
               u"WHERE id=?"_s,
               {status, cut_code_points(error, ERROR_LIMIT), sent_at, recipient_id});
}

void CampaignService::record_message_id(qint64 recipient_id, const QString& message_id)
{
    db.execute(u"UPDATE campaign_recipients SET message_id=? WHERE id=?"_s, {message_id, recipient_id});
}

void CampaignService::mark_sent(qint64 recipient_id, const QDateTime& when)
{
    db.execute(u"UPDATE campaign_recipients SET status=?,error='',sent_at=?,attempts=attempts+1 WHERE id=?"_s,
               {RecipientStatus::sent, local_iso_timestamp(when), recipient_id});
}

void CampaignService::campaign_status(qint64 campaign_id, const QString& status)
{
    db.execute(status_update(status), {status, campaign_id});
}

bool CampaignService::campaign_status_if(qint64 campaign_id, const QString& expected, const QString& status)
{
    // One statement, so that a status the other thread wrote in the meantime is never overwritten.
    return db.execute(status_update(status) + u" AND status=?"_s, {status, campaign_id, expected}).rowcount > 0;
}

Stats CampaignService::stats(qint64 campaign_id)
{
    Stats counts;
    for (const QString& status : RecipientStatus::all)
        counts[status] = 0;
    for (const Row& row : db.fetch_all(
             u"SELECT status,COUNT(*) n FROM campaign_recipients WHERE campaign_id=? GROUP BY status"_s, {campaign_id}))
        counts[row.text(u"status")] = row.integer(u"n");
    qint64 total = 0;
    for (const auto& [status, count] : counts)
        total += count;
    counts[u"total"_s] = total;
    return counts;
}

QString local_iso_timestamp(const QDateTime& when)
{
    const QDateTime local = when.toLocalTime();
    const int offset = local.offsetFromUtc();
    const int minutes = qAbs(offset) / 60;
    return local.toString(u"yyyy-MM-ddTHH:mm:ss"_s) + (offset < 0 ? u'-' : u'+') +
           u"%1:%2"_s.arg(minutes / 60, 2, 10, QChar(u'0')).arg(minutes % 60, 2, 10, QChar(u'0'));
}

QDateTime stored_utc(const QString& text)
{
    QDateTime when = QDateTime::fromString(text, u"yyyy-MM-dd HH:mm:ss"_s);
    when.setTimeZone(QTimeZone::utc());
    return when;
}

Recipient recipient_from_row(const Row& row)
{
    return Recipient{row.text(u"email"),     row.text(u"name"),    row.text(u"first_name"),
                     row.text(u"last_name"), row.text(u"company"), text_map_from_json_text(row.text(u"extra"))};
}

} // namespace quillpost

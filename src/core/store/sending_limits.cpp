#include "core/store/sending_limits.h"
#include "core/store/campaign_service.h"
#include "core/store/statuses.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

std::optional<int> positive(const Row& row, QStringView column)
{
    if (!row.names().contains(column.toString()) || row.is_null(column))
        return std::nullopt;
    const qint64 value = row.integer(column);
    if (value <= 0)
        return std::nullopt;
    return int(std::min<qint64>(value, std::numeric_limits<int>::max()));
}

QVariant stored(const std::optional<int>& value)
{
    return value && *value > 0 ? QVariant(*value) : QVariant();
}

// The stamps are local times with their offset, which the engine turns into seconds since the epoch.
const QString ACCEPTED =
    u"SELECT CAST(strftime('%s', r.sent_at) AS INTEGER) AS t FROM campaign_recipients r "
    u"JOIN campaigns c ON c.id=r.campaign_id "
    u"WHERE c.account_id=?1 AND r.status=?2 AND r.sent_at IS NOT NULL "
    u"AND CAST(strftime('%s', r.sent_at) AS INTEGER)>?3 "
    u"UNION ALL SELECT CAST(strftime('%s', sent_at) AS INTEGER) FROM test_letters "
    u"WHERE account_id=?1 AND CAST(strftime('%s', sent_at) AS INTEGER)>?3"_s;

} // namespace

SendingLimits limits_of(const Row& account)
{
    SendingLimits limits;
    limits.per_day = positive(account, u"limit_per_day");
    limits.per_hour = positive(account, u"limit_per_hour");
    limits.resume_after_minutes = positive(account, u"resume_after_minutes");
    limits.random_interval =
        account.names().contains(u"random_interval"_s) && account.integer(u"random_interval") != 0;
    return limits;
}

void save_limits(Database& db, qint64 account_id, const SendingLimits& limits)
{
    db.execute(u"UPDATE email_accounts SET limit_per_day=?,limit_per_hour=?,resume_after_minutes=?,"
               u"random_interval=? WHERE id=?"_s,
               {stored(limits.per_day), stored(limits.per_hour), stored(limits.resume_after_minutes),
                limits.random_interval ? 1 : 0, account_id});
}

void record_wait(Database& db, qint64 campaign_id, const QString& reason, const QDateTime& until)
{
    if (!until.isValid()) {
        db.execute(u"UPDATE campaigns SET wait_until=NULL, wait_reason=NULL WHERE id=?"_s, {campaign_id});
        return;
    }
    db.execute(u"UPDATE campaigns SET wait_until=?, wait_reason=? WHERE id=?"_s,
               {local_iso_timestamp(until), reason, campaign_id});
}

std::optional<RecordedWait> recorded_wait(const Row& campaign)
{
    if (!campaign.names().contains(u"wait_until"_s) || campaign.is_null(u"wait_until"))
        return std::nullopt;
    const QDateTime until = QDateTime::fromString(campaign.text(u"wait_until"), Qt::ISODate);
    if (!until.isValid())
        return std::nullopt;
    return RecordedWait{campaign.text(u"wait_reason"), until};
}

Ledger::Ledger(Database& db) : db(db)
{
}

qint64 Ledger::count(qint64 account_id, const QDateTime& now, qint64 window_seconds)
{
    const std::optional<Row> row = db.fetch_one(u"SELECT COUNT(*) AS n FROM ("_s + ACCEPTED + u')',
                                                {account_id, RecipientStatus::sent, now.toSecsSinceEpoch() - window_seconds});
    return row ? row->integer(u"n") : 0;
}

std::optional<QDateTime> Ledger::frees_at(qint64 account_id, const QDateTime& now, qint64 window_seconds, int limit)
{
    if (limit <= 0)
        return std::nullopt;
    // With `limit` letters or more in the window, a place frees when the limit-th newest leaves it.
    const std::optional<Row> row =
        db.fetch_one(ACCEPTED + u" ORDER BY t DESC LIMIT 1 OFFSET ?4"_s,
                     {account_id, RecipientStatus::sent, now.toSecsSinceEpoch() - window_seconds, limit - 1});
    if (!row)
        return std::nullopt;
    return QDateTime::fromSecsSinceEpoch(row->integer(u"t") + window_seconds);
}

std::optional<QDateTime> Ledger::next_allowed(qint64 account_id, const SendingLimits& limits, const QDateTime& now)
{
    std::optional<QDateTime> latest;
    for (const auto& [limit, window] : {std::pair{limits.per_day, DAY_SECONDS}, std::pair{limits.per_hour, HOUR_SECONDS}}) {
        if (!limit)
            continue;
        const std::optional<QDateTime> frees = frees_at(account_id, now, window, *limit);
        if (frees && (!latest || *frees > *latest))
            latest = frees;
    }
    return latest;
}

QDateTime Ledger::quota_frees_at(qint64 account_id, const QDateTime& now)
{
    const std::optional<Row> row = db.fetch_one(ACCEPTED + u" ORDER BY t ASC LIMIT 1"_s,
                                                {account_id, RecipientStatus::sent, now.toSecsSinceEpoch() - DAY_SECONDS});
    if (!row)
        return now.addSecs(DAY_SECONDS);
    return std::max(now, QDateTime::fromSecsSinceEpoch(row->integer(u"t") + DAY_SECONDS));
}

void Ledger::record_test_letter(qint64 account_id, const QDateTime& when)
{
    db.execute(u"INSERT INTO test_letters(account_id,sent_at) VALUES(?,?)"_s, {account_id, local_iso_timestamp(when)});
}

} // namespace quillpost

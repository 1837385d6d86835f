#pragma once

#include "core/store/db.h"

#include <QDateTime>

#include <optional>

namespace quillpost {

/// How much an account may send and how its campaigns wait; an empty limit is no limit.
struct SendingLimits
{
    std::optional<int> per_day;              // letters in any rolling 24 hours
    std::optional<int> per_hour;             // letters in any rolling hour
    std::optional<int> resume_after_minutes; // continue by itself this long after the server limited the rate
    bool random_interval = false;            // vary the interval between letters by up to half of it

    bool operator==(const SendingLimits&) const = default;
};

inline constexpr qint64 DAY_SECONDS = 24 * 60 * 60;
inline constexpr qint64 HOUR_SECONDS = 60 * 60;

/// The limits stored in an `email_accounts` row; a missing column, an empty value, 0 or less is none.
SendingLimits limits_of(const Row& account);
/// Writes the limits of the account `account_id`.
void save_limits(Database& db, qint64 account_id, const SendingLimits& limits);

/// A wait of a campaign's run that outlives the program: what it waits for and until when.
struct RecordedWait
{
    QString reason;
    QDateTime until;
};

/// Records that the campaign's run waits until `until` for `reason`; an invalid `until` clears it.
void record_wait(Database& db, qint64 campaign_id, const QString& reason, const QDateTime& until);
/// The wait a `campaigns` row recorded, if any.
std::optional<RecordedWait> recorded_wait(const Row& campaign);

/// What an account's server accepted: the campaign letters marked sent and the test letters, read from
/// the store, across all campaigns.
class Ledger final
{
public:
    explicit Ledger(Database& db);

    /// Letters accepted after `now` less `window_seconds` (those stamped later than `now`, by a clock set
    /// back since, count too).
    qint64 count(qint64 account_id, const QDateTime& now, qint64 window_seconds);
    /// When one more letter fits under `limit` within the window: null when it fits at `now` already.
    /// A limit of 0 or less is no limit.
    std::optional<QDateTime> frees_at(qint64 account_id, const QDateTime& now, qint64 window_seconds, int limit);
    /// The earliest time one more letter keeps within both of `limits`; null when it does now.
    std::optional<QDateTime> next_allowed(qint64 account_id, const SendingLimits& limits, const QDateTime& now);
    /// When the server's own daily quota may let a letter through again: when the oldest letter of the
    /// last 24 hours leaves them, or 24 hours from `now` when there is none.
    QDateTime quota_frees_at(qint64 account_id, const QDateTime& now);
    /// Records a test letter the account's server accepted at `when`.
    void record_test_letter(qint64 account_id, const QDateTime& when);

    Database& db;
};

} // namespace quillpost

#pragma once

#include "core/store/db.h"

#include <QSet>
#include <QString>

#include <vector>

namespace quillpost {

class StopSet;

/// One campaign as the list of campaigns shows it, its recipients counted by status.
struct CampaignSummary
{
    qint64 id = 0;
    QString created_at;
    QString subject;
    QString sender_email;
    QString account_label; // empty when its account is gone
    QString status;
    bool closed = false;
    qint64 sent = 0;
    qint64 errors = 0;
    qint64 skipped = 0;
    qint64 pending = 0; // pending and sending alike: not yet through
    qint64 answered = 0; // recipients whose mailbox answered: a reply, a bounce, an auto-reply...
};

/// Every campaign, newest first.
std::vector<CampaignSummary> campaign_summaries(Database& db);

/// Stores the not yet sent recipients of the campaign that are on the stop list as "skipped" with
/// STOP_LIST_SKIP_TEXT; returns how many.
qint64 skip_stopped(Database& db, qint64 campaign_id, const StopSet& stop);

/// Marks the campaign closed: kept in the history, never offered to continue. The caller makes sure no
/// run of it is under way.
void close_campaign(Database& db, qint64 campaign_id);

/// How many of the campaign's recipients are in "error" and would be sent again by a retry: those on the
/// stop list (dead addresses among them) are not.
qint64 retriable_errors(Database& db, qint64 campaign_id, const StopSet& stop);

/// The lower-cased addresses that got a letter with this subject through this account in the last `days` days.
QSet<QString> recently_sent(Database& db, const QString& subject, qint64 account_id, int days = 7);

} // namespace quillpost

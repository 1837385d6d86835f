#pragma once

#include "core/store/db.h"
#include "core/store/sending_window.h"
#include "core/text/recipient.h"

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quillpost {

/// Recipient counts by status: the five known ones always, others as found, then "total".
using Stats = nlohmann::ordered_map<QString, qint64>;

/// What a new campaign is made of.
struct CampaignDraft
{
    QString subject;
    QString body;
    bool is_html = false;
    QString sender_email;
    QString sender_name;
    std::optional<qint64> account_id; // the account that sends it
    QStringList attachments;
    TextMap fallbacks;
    std::vector<Recipient> recipients;
    bool unsubscribe = false;            // the letters offer to unsubscribe
    QString unsubscribe_url;             // an HTTPS address with {email}, or empty for a reply only
    std::optional<SendingWindow> window; // none: the campaign sends at any time
};

/// Campaigns and their recipients, every change committed at once.
class CampaignService final
{
public:
    explicit CampaignService(Database& db);

    /// Stores the campaign ("draft") and its recipients ("pending") as one transaction: on a failure
    /// neither stays. Returns the campaign id.
    qint64 create(const CampaignDraft& draft);
    /// The account the campaign is sent through, enabled or not: the one it recorded while that one
    /// still has the campaign's sender address, or for a campaign that recorded none the one account
    /// with that address; no row when there is no such account (or no such campaign).
    std::optional<Row> account_of(qint64 campaign_id);
    /// The newest campaign that is "draft", "running", "paused" or "stopped" and not closed by the user.
    std::optional<Row> resumable();
    /// The campaign's recipients in the order they were given.
    std::vector<Row> recipients(qint64 campaign_id);
    void mark(qint64 recipient_id, const QString& status, const QString& error = {});
    /// Keeps the Message-ID of the letter sent to the recipient, which answers to it refer to.
    void record_message_id(qint64 recipient_id, const QString& message_id);
    /// Marks the recipient sent, stamped with `when` (the sending clock's time, which the ledger counts by).
    void mark_sent(qint64 recipient_id, const QDateTime& when);
    void campaign_status(qint64 campaign_id, const QString& status);
    /// Records `status` only while the campaign is `expected`; false when it was not (or does not exist).
    bool campaign_status_if(qint64 campaign_id, const QString& expected, const QString& status);
    Stats stats(qint64 campaign_id);

    Database& db;
};

/// Local time to the second with its UTC offset: YYYY-MM-DDTHH:MM:SS+HH:MM.
QString local_iso_timestamp(const QDateTime& when);

/// A time the engine wrote with CURRENT_TIMESTAMP ("YYYY-MM-DD HH:MM:SS", UTC, no zone said); invalid
/// for any other text.
QDateTime stored_utc(const QString& text);

/// The recipient stored in a campaign_recipients row; throws JsonError when its `extra` is damaged.
Recipient recipient_from_row(const Row& row);

} // namespace quillpost

Q_DECLARE_METATYPE(quillpost::Stats)

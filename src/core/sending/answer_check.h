#pragma once

#include "core/mail/answer_classifier.h"
#include "core/mail/imap_session.h"
#include "core/store/campaign_service.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <chrono>
#include <vector>

namespace quillpost {

/// An address the answers show should be mailed no more, and why, for the stop list.
struct StopListEntry
{
    QString address;
    QString reason;
    /// The mailbox does not exist: listed only while the user keeps dead addresses on the stop list.
    /// An address that asked to be left alone is listed whatever that setting says.
    bool dead = false;
};

/// What one check of the mailbox found.
struct AnswerCheckResult
{
    int messages_read = 0;        // in the inbox and the junk folder since the campaign started
    QList<qint64> answered;       // recipients whose stored answer changed
    QList<StopListEntry> to_stop; // the bounced and those who asked to unsubscribe
    bool junk_folder_read = false;
};

/// The Russian label of a stored answer kind, for the queue view and the export ("" for none).
QString answer_label(const QString& kind);

/// For how long after a campaign's last letter the program reads its answers by itself, and how often:
/// bounces and replies come within hours, a late out-of-office or unsubscribe request within days.
inline constexpr std::chrono::hours WATCH_SPAN{72};
inline constexpr std::chrono::minutes WATCH_EVERY{15};

/// A campaign whose answers are read by themselves, and when its last letter went out.
struct WatchedCampaign
{
    qint64 id = 0;
    QDateTime last_letter;
};

/// The campaigns a letter of which the server accepted within WATCH_SPAN before `now`, newest first.
std::vector<WatchedCampaign> campaigns_to_watch(Database& db, const QDateTime& now);

/// What the mailbox holds since a campaign started: INBOX and the junk folder, read-only.
struct FetchedAnswers
{
    QList<FetchedMessage> messages;
    bool junk_folder_read = false;
};

/// Where an earlier fetch of a folder stopped: its UIDVALIDITY and the highest UID it read.
struct FolderMark
{
    quint32 validity = 0;
    quint32 last_uid = 0;
};
/// The marks of one mailbox, by folder as the server spells it.
using MailboxMarks = QHash<QByteArray, FolderMark>;

/// Reads the messages that arrived since `since` in INBOX and the junk folder. With `marks`, a folder
/// read before (its UIDVALIDITY unchanged) yields only the messages that came after, and the marks move
/// on. It touches no database, so it may run on any thread. Throws ImapError.
FetchedAnswers fetch_answers(const ImapConfig& config, const SmtpLogin& login, const QDateTime& since,
                             MailboxMarks* marks = nullptr);

/// Reads the answers to one campaign from the sender's mailbox, read-only, and stores per recipient
/// the kind, the date and at most 200 characters of text of the strongest answer seen.
class AnswerCheck final
{
public:
    explicit AnswerCheck(CampaignService& campaigns);

    /// Opens the mailbox with `config` and `login`, reads INBOX and the junk folder since the campaign
    /// started and stores what answers its letters. Throws ImapError (nothing is stored then).
    AnswerCheckResult run(qint64 campaign_id, const ImapConfig& config, const SmtpLogin& login);
    /// From when the campaign's answers are read: its first letter's time, or its start before any letter
    /// left (a scheduled campaign is stored long before); invalid for a campaign not stored.
    QDateTime since(qint64 campaign_id) const;
    /// Stores what `messages` (fetched from the mailbox) say about the campaign's letters.
    AnswerCheckResult apply(qint64 campaign_id, const QList<FetchedMessage>& messages);

private:
    CampaignService& campaigns;
};

} // namespace quillpost

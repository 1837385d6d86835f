#pragma once

#include "core/mail/answer_classifier.h"
#include "core/mail/imap_session.h"
#include "core/store/campaign_service.h"

#include <QList>
#include <QString>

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

/// Reads the answers to one campaign from the sender's mailbox, read-only, and stores per recipient
/// the kind, the date and at most 200 characters of text of the strongest answer seen.
class AnswerCheck final
{
public:
    explicit AnswerCheck(CampaignService& campaigns);

    /// Opens the mailbox with `config` and `login`, reads INBOX and the junk folder since the campaign
    /// started and stores what answers its letters. Throws ImapError (nothing is stored then).
    AnswerCheckResult run(qint64 campaign_id, const ImapConfig& config, const SmtpLogin& login);
    /// Stores what `messages` (fetched from the mailbox) say about the campaign's letters.
    AnswerCheckResult apply(qint64 campaign_id, const QList<FetchedMessage>& messages);

private:
    CampaignService& campaigns;
};

} // namespace quillpost

#include "core/sending/answer_check.h"

#include <QHash>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// Which answer a recipient's row keeps when several arrive: what the next campaign must act on wins.
int strength(const QString& kind)
{
    static const QStringList ORDER{u"delayed"_s, u"auto_reply"_s, u"reply"_s, u"unsubscribe"_s, u"bounce"_s};
    return int(ORDER.indexOf(kind));
}

QDateTime campaign_start(const Row& campaign)
{
    return stored_utc(campaign.text(u"started_at").isEmpty() ? campaign.text(u"created_at")
                                                               : campaign.text(u"started_at"));
}

struct Recipients
{
    QHash<QString, qint64> by_message_id;
    QHash<QString, qint64> by_address;
    QHash<qint64, Row> rows;
};

Recipients recipients_of(CampaignService& campaigns, qint64 campaign_id)
{
    Recipients found;
    for (const Row& row : campaigns.recipients(campaign_id)) {
        const qint64 id = row.integer(u"id");
        found.rows.insert(id, row);
        found.by_address.insert(row.text(u"email").toLower(), id);
        if (!row.text(u"message_id").isEmpty())
            found.by_message_id.insert(row.text(u"message_id"), id);
    }
    return found;
}

// RFC 5322 section 3.6.4 first, then the report's recipient, then the sender of a plain answer.
std::optional<qint64> owner(const Answer& answer, const Recipients& recipients)
{
    for (const QString& id : answer.references)
        if (const auto it = recipients.by_message_id.constFind(id); it != recipients.by_message_id.cend())
            return *it;
    const bool report = answer.kind == AnswerKind::bounce || answer.kind == AnswerKind::delayed;
    const QString& address = report ? answer.recipient : answer.from;
    if (const auto it = recipients.by_address.constFind(address);
        !address.isEmpty() && it != recipients.by_address.cend())
        return *it;
    return std::nullopt;
}

} // namespace

QString answer_label(const QString& kind)
{
    if (kind == u"bounce"_s)
        return u"Недоставлено"_s;
    if (kind == u"delayed"_s)
        return u"Доставка задерживается"_s;
    if (kind == u"auto_reply"_s)
        return u"Автоответ"_s;
    if (kind == u"unsubscribe"_s)
        return u"Отписался"_s;
    if (kind == u"reply"_s)
        return u"Ответил"_s;
    return {};
}

AnswerCheck::AnswerCheck(CampaignService& campaigns) : campaigns(campaigns)
{
}

std::vector<WatchedCampaign> campaigns_to_watch(Database& db, const QDateTime& now)
{
    // Campaigns that ended long ago are passed over by their end alone, before their letters are read.
    const QString ended_before =
        now.toUTC().addSecs(-std::chrono::duration_cast<std::chrono::seconds>(WATCH_SPAN).count())
            .toString(u"yyyy-MM-dd HH:mm:ss"_s);
    // Only a letter the server accepted has a sending time; the index answers the latest at once.
    const std::vector<Row> rows = db.fetch_all(
        u"SELECT c.id, (SELECT MAX(r.sent_at) FROM campaign_recipients r WHERE r.campaign_id=c.id) AS last_letter "
        u"FROM campaigns c WHERE c.finished_at IS NULL OR c.finished_at>=?"_s,
        {ended_before});
    std::vector<WatchedCampaign> watched;
    for (const Row& row : rows) {
        const QDateTime last = QDateTime::fromString(row.text(u"last_letter"), Qt::ISODate);
        // A clock set back leaves letters "in the future": they are recent all the same.
        if (!last.isValid() || last.secsTo(now) > std::chrono::duration_cast<std::chrono::seconds>(WATCH_SPAN).count())
            continue;
        watched.push_back({row.integer(u"id"), last});
    }
    std::sort(watched.begin(), watched.end(), [](const WatchedCampaign& a, const WatchedCampaign& b) {
        return a.last_letter > b.last_letter;
    });
    return watched;
}

FetchedAnswers fetch_answers(const ImapConfig& config, const SmtpLogin& login, const QDateTime& since,
                             MailboxMarks* marks)
{
    ImapSession session(config, login);
    const std::optional<ImapFolder> junk = special_folder(session.folders(), SpecialFolder::junk);
    FetchedAnswers fetched;
    fetched.junk_folder_read = junk.has_value();
    QList<QByteArray> folders{"INBOX"};
    if (junk)
        folders.append(junk->wire_name);
    for (const QByteArray& folder : folders) {
        const quint32 validity = session.examine(folder);
        // SEARCH SINCE compares dates in the server's time zone: a day earlier covers any zone, and the
        // internal dates filter the rest here.
        QList<quint32> uids = session.search_since(since.toLocalTime().date().addDays(-1));
        FolderMark* mark = marks && validity != 0 ? &(*marks)[folder] : nullptr;
        // UIDs only grow within one UIDVALIDITY: what is not above the last one read was read before.
        if (mark && mark->validity == validity)
            uids.removeIf([last = mark->last_uid](quint32 uid) {
                return uid <= last;
            });
        for (FetchedMessage& message : session.fetch(uids))
            if (!message.received.isValid() || message.received >= since.addSecs(-60))
                fetched.messages.append(std::move(message));
        if (mark) {
            const quint32 last = mark->validity == validity ? mark->last_uid : 0;
            *mark = {validity, uids.isEmpty() ? last : std::max(last, *std::max_element(uids.cbegin(), uids.cend()))};
        }
    }
    return fetched;
}

QDateTime AnswerCheck::since(qint64 campaign_id) const
{
    const std::optional<Row> campaign = campaigns.db.fetch_one(
        u"SELECT started_at, created_at, (SELECT MIN(sent_at) FROM campaign_recipients WHERE campaign_id=c.id) "
        u"AS first_letter FROM campaigns c WHERE id=?"_s,
        {campaign_id});
    if (!campaign)
        return {};
    const QDateTime start = campaign_start(*campaign);
    const QDateTime first = QDateTime::fromString(campaign->text(u"first_letter"), Qt::ISODate);
    // A letter's answer comes after it; the start counts only for a campaign whose letters the store
    // does not date (older files).
    return first.isValid() && (!start.isValid() || first > start) ? first : start;
}

AnswerCheckResult AnswerCheck::run(qint64 campaign_id, const ImapConfig& config, const SmtpLogin& login)
{
    const QDateTime start = since(campaign_id);
    if (!start.isValid())
        return {};
    const FetchedAnswers fetched = fetch_answers(config, login, start);
    AnswerCheckResult result = apply(campaign_id, fetched.messages);
    result.junk_folder_read = fetched.junk_folder_read;
    return result;
}

AnswerCheckResult AnswerCheck::apply(qint64 campaign_id, const QList<FetchedMessage>& messages)
{
    const Recipients recipients = recipients_of(campaigns, campaign_id);
    AnswerCheckResult result;
    result.messages_read = int(messages.size());
    QHash<qint64, std::pair<Answer, QDateTime>> best;
    for (const FetchedMessage& message : messages) {
        const Answer answer = classify_answer(message.header, message.body);
        const std::optional<qint64> id = owner(answer, recipients);
        if (!id)
            continue;
        const auto it = best.constFind(*id);
        const QString kind = answer_kind_name(answer.kind);
        if (it == best.cend() || strength(kind) > strength(answer_kind_name(it->first.kind)))
            best.insert(*id, {answer, answer.date.isValid() ? answer.date : message.received});
    }
    std::vector<QVariantList> stored;
    for (auto it = best.cbegin(); it != best.cend(); ++it) {
        const Row& row = *recipients.rows.constFind(it.key());
        const Answer& answer = it->first;
        const QString kind = answer_kind_name(answer.kind);
        if (strength(kind) < strength(row.text(u"answer_kind")))
            continue;
        const QString text = answer.status.isEmpty() || answer.text.startsWith(answer.status)
                                 ? answer.text
                                 : QString(answer.status + u' ' + answer.text).left(ANSWER_TEXT_LIMIT);
        stored.push_back({kind, local_iso_timestamp(it->second.toLocalTime()), text, it.key()});
        result.answered.append(it.key());
        if (answer.kind == AnswerKind::bounce)
            result.to_stop.append({row.text(u"email"), u"Недоставлено: "_s + text, true});
        else if (answer.kind == AnswerKind::unsubscribe)
            result.to_stop.append({row.text(u"email"), u"Отписался"_s});
    }
    // One transaction for them all: one commit, and nothing half stored when the store fails.
    campaigns.db.execute_batch(u"UPDATE campaign_recipients SET answer_kind=?,answer_at=?,answer_text=? WHERE id=?"_s,
                               stored);
    return result;
}

} // namespace quillpost

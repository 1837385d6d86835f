#pragma once

#include "core/mail/authentication_results.h"
#include "core/mail/imap_session.h"
#include "core/net/dns_lookup.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <optional>

namespace quillpost {

class Clock;

/// The last test letter the server accepted in this run of the program.
struct SentTestLetter
{
    QString message_id; // without angle brackets
    qint64 account_id = 0;
    QString sender_email;
    QDateTime sent_at;
};

/// Where the check found a letter in the sender's own mailbox.
struct DeliveryPlace
{
    enum class Where { inbox, junk, not_found, cancelled };
    Where where = Where::not_found;
    QString folder;          // the folder's name for people; for not_found, the junk folder looked in
    bool junk_known = false; // the mailbox has a junk folder, and it was searched too
    QByteArray header;       // the letter's header as the mailbox holds it, once found
    int searches = 0;        // how many times the folders were searched
};

/// The TXT records of the sender's domain that receivers check.
struct DomainRecords
{
    QString domain;
    TxtAnswer spf;   // the domain's own TXT records
    TxtAnswer dmarc; // those of "_dmarc.<domain>"
};

/// One line of the verdict: what was looked at, what it showed and what that means.
struct VerdictLine
{
    enum class Mark { good, warning, bad, unknown };
    QString topic;   // "Папка", "SPF", "DKIM", "DMARC", "Запись SPF", "Запись DMARC"
    QString value;   // what was found, short
    QString meaning; // one sentence; where something is missing or wrong, what to do about it
    Mark mark = Mark::unknown;
};

/// What one check found and what it means.
struct DeliveryReport
{
    DeliveryPlace place;
    DomainRecords records;
    QList<VerdictLine> lines;
};

/// The domain of `address`, lower case; empty when it has none.
QString domain_of(const QString& address);
/// Asks `dns` for the TXT records of `domain` and of "_dmarc.<domain>".
DomainRecords look_up_records(TxtResolver& dns, const QString& domain);

/// Where the letter landed, in words.
VerdictLine placement_line(const DeliveryPlace& place);
/// The receiving server's result of `method` ("spf", "dkim", "dmarc"); none: it reported none.
VerdictLine result_line(const QString& method, const std::optional<AuthResult>& result);
/// Whether `domain` has exactly one SPF record (RFC 7208 section 4.5), and what to do when not.
VerdictLine spf_record_line(const TxtAnswer& answer, const QString& domain);
/// Whether `domain` has exactly one DMARC record (RFC 7489 section 6.6.3), and what to do when not.
VerdictLine dmarc_record_line(const TxtAnswer& answer, const QString& domain);
/// Every line: the place, the receiving server's SPF, DKIM and DMARC results when the letter was found,
/// then the domain's records.
QList<VerdictLine> delivery_verdict(const DeliveryPlace& place, const DomainRecords& records);

/// Looks for a sent letter by its Message-ID in the sender's INBOX and junk folder, read-only, again
/// every POLL until it is found or WAIT has passed. Every wait goes through the clock, and `cancelled`
/// (with a wake of the clock) ends it early.
class DeliveryCheck final
{
public:
    static constexpr std::chrono::seconds WAIT{60};
    static constexpr std::chrono::seconds POLL{5};

    DeliveryCheck(Clock& clock, const std::atomic<bool>& cancelled);

    /// The domain's records, then the letter's place, then the verdict. Throws ImapError.
    DeliveryReport run(const SentTestLetter& letter, const ImapConfig& config, const SmtpLogin& login,
                       TxtResolver& dns);
    /// Where the letter with `message_id` is, searched for until found, cancelled or WAIT is over.
    /// Throws ImapError.
    DeliveryPlace find(const QString& message_id, const ImapConfig& config, const SmtpLogin& login);

private:
    Clock& clock;
    const std::atomic<bool>& cancelled;
};

} // namespace quillpost

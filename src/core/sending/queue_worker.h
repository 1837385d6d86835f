#pragma once

#include "core/mail/imap_session.h"
#include "core/mail/mime_service.h"
#include "core/mail/smtp_service.h"
#include "core/sending/clock.h"
#include "core/store/campaign_service.h"
#include "core/store/sending_limits.h"
#include "core/store/sending_window.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <initializer_list>
#include <memory>

namespace quillpost {

/// What the worker reports when the server limits the sending rate.
extern const QString RATE_LIMIT_NOTICE;
/// What the worker reports when the mail server cannot be reached at all, `reason` saying why.
QString no_connection_notice(const QString& reason);
/// What the worker reports when the server limited the rate three times in a row and the campaign no
/// longer continues by itself.
extern const QString RATE_LIMIT_GIVEN_UP_NOTICE;
/// Whether `text` is a notice of the server limiting the rate, the run paused.
bool is_rate_limit_notice(const QString& text);
/// Whether a rejection names a daily quota rather than the rate ("5.4.5", "quota").
bool names_daily_quota(const QString& reply);
/// The line the window shows while a run waits until `until`: "<reason>: продолжение в HH:MM", with the
/// date when it is not the day of `now`.
QString waiting_text(const QString& reason, const QDateTime& until, const QDateTime& now);
/// What the worker waits for, as the window names it.
extern const QString MAILBOX_LIMIT_REASON;
extern const QString SERVER_LIMIT_REASON;
extern const QString OUTSIDE_WINDOW_REASON;
/// A campaign stored to start later: its line says "начало" where the others say "продолжение".
extern const QString SCHEDULED_START_REASON;
/// What `completed` reports for a run that ended at a wait to let another campaign go first: the campaign
/// keeps its status and its recorded wait, and goes on when that wait is over.
extern const QString GAVE_WAY;
/// Whether `text` is the notice of a run paused for want of a connection. Besides this one and the rate
/// limit, every notice is a failed run.
bool is_no_connection_notice(const QString& text);

/// What the window shows when the copies of the letters cannot be put into "Sent", `reason` saying why.
QString sent_copies_failed_text(const QString& reason);

/// Sends one stored campaign in its own thread, recipient after recipient, and reports by signal.
class QueueWorker final : public QThread
{
    Q_OBJECT

public:
    QueueWorker(CampaignService& campaigns, SmtpService smtp, qint64 campaign_id, QString username, QString password,
                int interval, int retries, int retry_delay, QObject* parent = nullptr);
    /// For an account signed in with its provider: the token source is asked again for every letter.
    QueueWorker(CampaignService& campaigns, SmtpService smtp, qint64 campaign_id, SmtpLogin login, int interval,
                int retries, int retry_delay, QObject* parent = nullptr);
    ~QueueWorker() override;
    Q_DISABLE_COPY_MOVE(QueueWorker)

    /// Makes the run send only the recipients in "error" (before `start`): a retry of the failed ones.
    void retry_errors_only();
    /// Holds the run at its next wait and records the campaign as paused (from the GUI thread).
    void pause();
    /// Lets a paused run go on and records the campaign as running (from the GUI thread).
    void resume();
    /// Ends the run after the letter in hand; a paused run wakes up to stop.
    void stop();
    /// Ends the run at its present or next wait for a point in time, the wait kept recorded, so that
    /// another campaign can send meanwhile (from the GUI thread). A paused run gives way once resumed.
    void give_way();
    /// Whether the user holds the run paused.
    bool paused() const;
    /// Sends through the account `account_id` within `limits` (before `start`; none by default).
    void set_limits(qint64 account_id, const SendingLimits& limits);
    /// Puts a copy of every letter the server accepts into the account's sent folder on `imap`, with the
    /// same login as the letters (before `start`; no copies by default).
    void set_sent_copies(const ImapConfig& imap);
    /// Replaces the clock every wait goes through (before `start`).
    void set_clock(std::shared_ptr<Clock> replacement);
    /// Waits `seconds` of running time (a pause does not count), waking at once on pause and stop; false
    /// when a stop was requested.
    bool _wait(double seconds);

Q_SIGNALS:
    void progress(const quillpost::Stats& stats);
    void recipient_changed(qint64 recipient_id, const QString& status, const QString& error);
    /// A recipient's letter failed for a passing reason and goes again in `seconds`; sent once a second
    /// while the wait lasts. The stored status stays "sending"; the next attempt begins with a
    /// `recipient_changed` to "sending" without an error.
    void retry_waiting(qint64 recipient_id, int seconds, const QString& reason);
    void notice(const QString& text);
    /// The copies of the letters are not put into "Sent" for the rest of the run (`sent_copies_failed_text`
    /// says why); the letters themselves go on. Sent at most once a run.
    void sent_copies_failed(const QString& text);
    void completed(const QString& status);
    /// The run waits until `until` for `reason` (`waiting_text` says it); an invalid `until`: it waits no longer.
    void waiting(const QString& reason, const QDateTime& until);

protected:
    void run() override;

private:
    enum class Outcome { next, paused, unrecorded, stopped };

    void _run();
    void _record_start();
    Outcome _send_one(const MessageRequest& letter, const Row& row);
    bool _record_sent(qint64 recipient_id);
    void _end(const QString& status, const QString& notice_text);
    void _end_unrecorded(const QString& email);
    /// Ends a run that left a wait unfinished: given way, or stopped.
    void _end_wait_left();
    void _hold_while_paused();
    /// Waits `seconds` before the next attempt for `recipient_id`, telling the window how long is left;
    /// false when a stop was requested.
    bool _wait_to_retry(qint64 recipient_id, long long seconds, const QString& reason);
    bool _wait_until(const QDateTime& deadline);
    bool _wait_for_limits();
    /// Waits while the campaign's sending window is closed; false when a stop was requested.
    bool _wait_for_window();
    /// Waits for the window and the limits alike, until both let the next letter go.
    bool _wait_for_turn();
    /// Waits until `until` for `reason`, recorded in the store and reported by signal while it lasts.
    bool _wait_for(const QString& reason, const QDateTime& until);
    bool _wait_after_rate_limit(qint64 recipient_id, const SmtpError& error, Outcome& outcome);
    double _interval() const;
    void _pause_run(qint64 recipient_id, const QString& error, const QString& notice_text);
    std::vector<Row> _queue();
    void _note_dead_address(const Row& row, const SmtpError& error);
    void _save_sent_copy(const QByteArray& letter);
    void _append_sent_copy(const QByteArray& letter);

    CampaignService& campaigns;
    const SmtpService smtp;
    const qint64 campaign_id;
    const QString username;
    const QString password;
    const std::shared_ptr<AccessTokenSource> token; // kept for the run: it refreshes what it hands out
    const int interval;
    const int retries;
    const int retry_delay;
    std::shared_ptr<Clock> clock = std::make_shared<Clock>();
    std::optional<qint64> account_id;
    SendingLimits limits;
    std::optional<SendingWindow> window;
    int rate_limits_in_a_row = 0;
    bool only_errors = false;
    bool dead_to_stop_list = true;
    std::optional<ImapConfig> sent_copies;
    std::unique_ptr<ImapSession> imap; // kept open for the run, opened with the first copy
    QByteArray sent_folder;
    std::atomic<bool> _pause{false};
    std::atomic<bool> _stop{false};
    std::atomic<bool> _give_way{false};
    bool gave_way = false; // a wait ended by `give_way`: the run ends without a status of its own
};

/// At the end of the process: when one of `threads` (a worker, a check of answers) still runs, ends the
/// process at once with `code`, so that no static destructor runs under it; otherwise returns.
void end_process_if_running(std::initializer_list<const QThread*> threads, int code);

} // namespace quillpost

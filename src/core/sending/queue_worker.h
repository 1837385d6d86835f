#pragma once

#include "core/mail/mime_service.h"
#include "core/mail/smtp_service.h"
#include "core/store/campaign_service.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <memory>

namespace quillpost {

/// What the worker reports when the server limits the sending rate.
extern const QString RATE_LIMIT_NOTICE;
/// What the worker reports when the mail server cannot be reached at all, `reason` saying why.
QString no_connection_notice(const QString& reason);
/// Whether `text` is the notice of a run paused for want of a connection. Besides this one and the rate
/// limit, every notice is a failed run.
bool is_no_connection_notice(const QString& text);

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
    /// Waits in tenths of a second, holding while paused; false when a stop was requested.
    bool _wait(double seconds);

Q_SIGNALS:
    void progress(const quillpost::Stats& stats);
    void recipient_changed(qint64 recipient_id, const QString& status, const QString& error);
    void notice(const QString& text);
    void completed(const QString& status);

protected:
    void run() override;

private:
    enum class Outcome { next, paused, unrecorded };

    void _run();
    void _record_start();
    Outcome _send_one(const MessageRequest& letter, const Row& row);
    bool _record_sent(qint64 recipient_id);
    void _end(const QString& status, const QString& notice_text);
    void _end_unrecorded(const QString& email);
    void _hold_while_paused() const;
    void _pause_run(qint64 recipient_id, const QString& error, const QString& notice_text);
    std::vector<Row> _queue();
    void _note_dead_address(const Row& row, const SmtpError& error);

    CampaignService& campaigns;
    const SmtpService smtp;
    const qint64 campaign_id;
    const QString username;
    const QString password;
    const std::shared_ptr<AccessTokenSource> token; // kept for the run: it refreshes what it hands out
    const int interval;
    const int retries;
    const int retry_delay;
    bool only_errors = false;
    bool dead_to_stop_list = true;
    std::atomic<bool> _pause{false};
    std::atomic<bool> _stop{false};
};

/// At the end of the process: when `worker` still runs, ends the process at once with `code`, so that no
/// static destructor runs under the worker's thread; otherwise returns.
void end_process_if_running(const QueueWorker* worker, int code);

} // namespace quillpost

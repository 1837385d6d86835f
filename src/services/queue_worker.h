#pragma once

#include "services/campaign_service.h"
#include "services/smtp_service.h"

#include <QString>
#include <QThread>

#include <atomic>

namespace quillpost {

class MailMessage;

/// Sends one stored campaign in its own thread, recipient after recipient, and reports by signal.
class QueueWorker final : public QThread
{
    Q_OBJECT

public:
    QueueWorker(CampaignService& campaigns, SmtpService smtp, qint64 campaign_id, QString username, QString password,
                int interval, int retries, int retry_delay, QObject* parent = nullptr);
    ~QueueWorker() override;
    Q_DISABLE_COPY_MOVE(QueueWorker)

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
    enum class Outcome { next, rate_limited };

    void _run();
    Outcome _send_one(const Row& campaign, const Row& row);
    MailMessage _build(const Row& campaign, const Row& row) const;
    void _hold_while_paused() const;
    void _pause_for_rate_limit(qint64 recipient_id, const QString& error);

    CampaignService& campaigns;
    const SmtpService smtp;
    const qint64 campaign_id;
    const QString username;
    const QString password;
    const int interval;
    const int retries;
    const int retry_delay;
    std::atomic<bool> _pause{false};
    std::atomic<bool> _stop{false};
};

} // namespace quillpost

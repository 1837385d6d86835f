#include "services/queue_worker.h"

#include "services/mime_service.h"
#include "utils/json.h"

#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

QueueWorker::QueueWorker(CampaignService& campaigns, SmtpService smtp, qint64 campaign_id, QString username,
                         QString password, int interval, int retries, int retry_delay, QObject* parent)
    : QThread(parent), campaigns(campaigns), smtp(std::move(smtp)), campaign_id(campaign_id),
      username(std::move(username)), password(std::move(password)), interval(interval), retries(retries),
      retry_delay(retry_delay)
{
    qRegisterMetaType<quillpost::Stats>();
}

QueueWorker::~QueueWorker() = default;

void QueueWorker::pause()
{
    _pause = true;
    campaigns.campaign_status(campaign_id, u"paused"_s);
}

void QueueWorker::resume()
{
    _pause = false;
    campaigns.campaign_status(campaign_id, u"running"_s);
}

void QueueWorker::stop()
{
    _stop = true;
    _pause = false;
}

void QueueWorker::_hold_while_paused() const
{
    while (_pause && !_stop)
        QThread::msleep(200);
}

bool QueueWorker::_wait(double seconds)
{
    const long long ticks = seconds > 0 ? static_cast<long long>(seconds * 10) : 0;
    for (long long tick = 0; tick < ticks; ++tick) {
        if (_stop)
            return false;
        _hold_while_paused();
        QThread::msleep(100);
    }
    return !_stop;
}

void QueueWorker::run()
{
    // Nothing may leave the thread: a store failure ends the run with a word to the window, so
    // that the window never takes a dead worker for a running one.
    try {
        _run();
    } catch (const std::exception& error) {
        Q_EMIT notice(u"Рассылка прервана из-за ошибки базы данных: "_s + QString::fromUtf8(error.what()));
        Q_EMIT completed(u"stopped"_s);
    } catch (...) {
        Q_EMIT notice(u"Рассылка прервана из-за непредвиденной ошибки."_s);
        Q_EMIT completed(u"stopped"_s);
    }
}

void QueueWorker::_run()
{
    const std::optional<Row> campaign = campaigns.db.fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {campaign_id});
    if (!campaign)
        throw std::runtime_error("no campaign with id " + std::to_string(campaign_id));
    campaigns.campaign_status(campaign_id, u"running"_s);

    std::vector<Row> queue;
    for (Row& row : campaigns.recipients(campaign_id)) {
        const QString status = row.text(u"status");
        if (status != u"sent" && status != u"skipped")
            queue.push_back(std::move(row));
    }
    for (size_t index = 0; index < queue.size(); ++index) {
        if (_stop)
            break;
        _hold_while_paused();
        if (_stop)
            break;
        if (_send_one(*campaign, queue[index]) == Outcome::rate_limited)
            return;
        Q_EMIT progress(campaigns.stats(campaign_id));
        if (index + 1 < queue.size() && !_wait(interval))
            break;
    }
    const QString final_status = _stop ? u"stopped"_s : u"completed"_s;
    campaigns.campaign_status(campaign_id, final_status);
    Q_EMIT completed(final_status);
}

MailMessage QueueWorker::_build(const Row& campaign, const Row& row) const
{
    MessageRequest request;
    request.sender_email = campaign.text(u"sender_email");
    request.sender_name = campaign.text(u"sender_name");
    request.recipient = recipient_from_row(row);
    request.subject = campaign.text(u"subject");
    request.body = campaign.text(u"body");
    request.is_html = campaign.integer(u"is_html") != 0;
    request.attachments = text_list_from_json_text(campaign.text(u"attachments"));
    request.fallbacks = text_map_from_json_text(campaign.text(u"fallbacks"));
    return build_message(request);
}

void QueueWorker::_pause_for_rate_limit(qint64 recipient_id, const QString& error)
{
    campaigns.mark(recipient_id, u"pending"_s, error);
    Q_EMIT recipient_changed(recipient_id, u"pending"_s, error);
    campaigns.campaign_status(campaign_id, u"paused"_s);
    Q_EMIT notice(u"Сервер ограничил частоту отправки. Рассылка приостановлена; продолжите позже."_s);
    Q_EMIT completed(u"paused"_s);
}

QueueWorker::Outcome QueueWorker::_send_one(const Row& campaign, const Row& row)
{
    const qint64 id = row.integer(u"id");
    Q_EMIT recipient_changed(id, u"sending"_s, QString());
    campaigns.mark(id, u"sending"_s);

    QString last_error;
    std::optional<MailMessage> message;
    try {
        message = _build(campaign, row);
    } catch (const MessageError& error) {
        // A letter that cannot be built fails this recipient only; the others still go out.
        last_error = u"Не удалось подготовить письмо: "_s + error.text();
    }
    for (int attempt = 0; message && attempt <= retries; ++attempt) {
        try {
            smtp.send(username, password, *message);
            campaigns.mark(id, u"sent"_s);
            Q_EMIT recipient_changed(id, u"sent"_s, QString());
            last_error.clear();
            break;
        } catch (const SmtpError& error) {
            last_error = error.text();
            if (error.rate_limited()) {
                _pause_for_rate_limit(id, last_error);
                return Outcome::rate_limited;
            }
            if (!error.temporary() || attempt >= retries)
                break;
            if (!_wait(double(retry_delay) * double(1LL << attempt)))
                break;
        }
    }
    if (!last_error.isEmpty()) {
        campaigns.mark(id, u"error"_s, last_error);
        Q_EMIT recipient_changed(id, u"error"_s, last_error);
    }
    return Outcome::next;
}

} // namespace quillpost

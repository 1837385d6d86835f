#include "core/sending/queue_worker.h"
#include "core/import/recipient_files.h"
#include "core/store/statuses.h"
#include "core/store/stop_list.h"

#include "core/text/json.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const QString RATE_LIMIT_NOTICE = u"Сервер ограничил частоту отправки. Рассылка приостановлена; продолжите позже."_s;

namespace {

const QString NO_CONNECTION_START = u"Нет связи с почтовым сервером: "_s;
const QString NO_CONNECTION_END = u". Рассылка приостановлена; продолжите, когда связь появится."_s;

} // namespace

QString no_connection_notice(const QString& reason)
{
    return NO_CONNECTION_START + reason + NO_CONNECTION_END;
}

bool is_no_connection_notice(const QString& text)
{
    return text.startsWith(NO_CONNECTION_START) && text.endsWith(NO_CONNECTION_END);
}

QueueWorker::QueueWorker(CampaignService& campaigns, SmtpService smtp, qint64 campaign_id, QString username,
                         QString password, int interval, int retries, int retry_delay, QObject* parent)
    : QueueWorker(campaigns, std::move(smtp), campaign_id, SmtpLogin{std::move(username), std::move(password), nullptr},
                  interval, retries, retry_delay, parent)
{
}

QueueWorker::QueueWorker(CampaignService& campaigns, SmtpService smtp, qint64 campaign_id, SmtpLogin login,
                         int interval, int retries, int retry_delay, QObject* parent)
    : QThread(parent), campaigns(campaigns), smtp(std::move(smtp)), campaign_id(campaign_id),
      username(std::move(login.user)), password(std::move(login.password)), token(std::move(login.token)),
      interval(interval), retries(retries), retry_delay(retry_delay)
{
    qRegisterMetaType<quillpost::Stats>();
}

QueueWorker::~QueueWorker() = default;

void QueueWorker::retry_errors_only()
{
    only_errors = true;
}

void QueueWorker::pause()
{
    _pause = true;
    // Only a campaign still running is paused: a run that ended meanwhile keeps its final status.
    campaigns.campaign_status_if(campaign_id, CampaignStatus::running, CampaignStatus::paused);
}

void QueueWorker::resume()
{
    _pause = false;
    campaigns.campaign_status_if(campaign_id, CampaignStatus::paused, CampaignStatus::running);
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
    // Nothing may leave the thread: a failure ends the run with a word to the window, so that the
    // window never takes a dead worker for a running one.
    try {
        _run();
    } catch (const DatabaseError& error) {
        Q_EMIT notice(u"Рассылка прервана из-за ошибки базы данных: "_s + error.message());
        Q_EMIT completed(CampaignStatus::stopped);
    } catch (const std::exception& error) {
        Q_EMIT notice(u"Рассылка прервана. "_s + error_text(error));
        Q_EMIT completed(CampaignStatus::stopped);
    } catch (...) {
        Q_EMIT notice(u"Рассылка прервана из-за непредвиденной ошибки."_s);
        Q_EMIT completed(CampaignStatus::stopped);
    }
}

void QueueWorker::_end(const QString& status, const QString& notice_text)
{
    campaigns.campaign_status(campaign_id, status);
    if (!notice_text.isEmpty())
        Q_EMIT notice(notice_text);
    Q_EMIT completed(status);
}

void QueueWorker::_end_unrecorded(const QString& email)
{
    try {
        campaigns.campaign_status(campaign_id, CampaignStatus::stopped);
    } catch (const DatabaseError&) {
        // The store is failing; a campaign left "running" is offered again at the next start all the same.
    }
    Q_EMIT notice(u"Письмо для %1 принято сервером, но отметку об отправке не удалось записать в базу данных. "
                  u"Рассылка остановлена; при продолжении этот адрес получит письмо ещё раз."_s.arg(email));
    Q_EMIT completed(CampaignStatus::stopped);
}

void QueueWorker::_run()
{
    const std::optional<Row> campaign = campaigns.db.fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {campaign_id});
    if (!campaign)
        throw Error(u"Рассылка №%1 не найдена в базе данных."_s.arg(campaign_id));
    // The campaign's own values are read once: a damaged one would fail every recipient alike.
    MessageRequest letter;
    letter.sender_email = campaign->text(u"sender_email");
    letter.sender_name = campaign->text(u"sender_name");
    letter.subject = campaign->text(u"subject");
    letter.body = campaign->text(u"body");
    letter.is_html = campaign->integer(u"is_html") != 0;
    letter.unsubscribe = {campaign->integer(u"unsubscribe") != 0, campaign->text(u"unsubscribe_url")};
    try {
        letter.attachments = text_list_from_json_text(campaign->text(u"attachments"));
        letter.fallbacks = text_map_from_json_text(campaign->text(u"fallbacks"));
    } catch (const JsonError& error) {
        _end(CampaignStatus::stopped,
             u"Рассылка прервана: вложения или подстановки по умолчанию этой рассылки в базе данных "
             u"повреждены. "_s +
                 error.text());
        return;
    }
    _record_start();

    const std::vector<Row> queue = _queue();
    for (size_t index = 0; index < queue.size(); ++index) {
        if (_stop)
            break;
        _hold_while_paused();
        if (_stop)
            break;
        const Outcome outcome = _send_one(letter, queue[index]);
        if (outcome == Outcome::paused)
            return;
        if (outcome == Outcome::unrecorded) {
            _end_unrecorded(queue[index].text(u"email"));
            return;
        }
        Q_EMIT progress(campaigns.stats(campaign_id));
        if (index + 1 < queue.size() && !_wait(interval))
            break;
    }
    // A retry of the failed leaves the letters never tried where they were: the campaign is not through.
    const Stats after = only_errors ? campaigns.stats(campaign_id) : Stats();
    const bool unsent_left =
        only_errors && (after.at(RecipientStatus::pending) + after.at(RecipientStatus::sending)) > 0;
    _end(_stop || unsent_left ? CampaignStatus::stopped : CampaignStatus::completed, {});
}

std::vector<Row> QueueWorker::_queue()
{
    const Json dead = campaigns.db.setting(DEAD_ADDRESSES_SETTING, true);
    dead_to_stop_list = !dead.is_boolean() || dead.get<bool>();
    // Read at the start of the run: an address listed since the window looked is not mailed either, and a
    // dead address keeps its error and is never tried again.
    const StopSet stop = StopList(campaigns.db).snapshot();
    std::vector<Row> queue;
    for (Row& row : campaigns.recipients(campaign_id)) {
        const QString status = row.text(u"status");
        const bool wanted = only_errors ? status == RecipientStatus::error
                                        : status != RecipientStatus::sent && status != RecipientStatus::skipped;
        if (wanted && !stop.contains(row.text(u"email")))
            queue.push_back(std::move(row));
    }
    return queue;
}

void QueueWorker::_note_dead_address(const Row& row, const SmtpError& error)
{
    if (!dead_to_stop_list || !error.mailbox_unknown())
        return;
    // The letter's own failure is recorded whatever happens here; a store that refuses is not a reason
    // to stop the run.
    try {
        StopList(campaigns.db).add(row.text(u"email"), u"Адрес не существует: "_s + error.text());
    } catch (const DatabaseError&) {
    }
}

void QueueWorker::_record_start()
{
    campaigns.campaign_status(campaign_id, CampaignStatus::running);
    // A pause pressed before that write found no running campaign to record as paused, and a resume may
    // cross any write here: the store follows the flag until it agrees with it, so that neither this
    // write nor a crossed one undoes the user's last word.
    bool recorded_pause = false;
    while (_pause != recorded_pause) {
        recorded_pause = !recorded_pause;
        if (recorded_pause)
            campaigns.campaign_status_if(campaign_id, CampaignStatus::running, CampaignStatus::paused);
        else
            campaigns.campaign_status_if(campaign_id, CampaignStatus::paused, CampaignStatus::running);
    }
}

void QueueWorker::_pause_run(qint64 recipient_id, const QString& error, const QString& notice_text)
{
    campaigns.mark(recipient_id, RecipientStatus::pending, error);
    Q_EMIT recipient_changed(recipient_id, RecipientStatus::pending, error);
    campaigns.campaign_status(campaign_id, CampaignStatus::paused);
    Q_EMIT notice(notice_text);
    Q_EMIT completed(CampaignStatus::paused);
}

QueueWorker::Outcome QueueWorker::_send_one(const MessageRequest& letter, const Row& row)
{
    const qint64 id = row.integer(u"id");
    Q_EMIT recipient_changed(id, RecipientStatus::sending, QString());
    campaigns.mark(id, RecipientStatus::sending);

    QString last_error;
    std::optional<MailMessage> message;
    // A damaged row, or a letter that cannot be built, fails this recipient only; the others still go out.
    try {
        MessageRequest request = letter;
        request.recipient = recipient_from_row(row);
        request.own_files = recipient_files(request.recipient);
        message = build_message(request);
    } catch (const JsonError& error) {
        last_error = u"Данные получателя в базе данных повреждены. "_s + error.text();
    } catch (const MessageError& error) {
        last_error = u"Не удалось подготовить письмо: "_s + error.text();
    }
    for (int attempt = 0; message && attempt <= retries; ++attempt) {
        try {
            smtp.send(SmtpLogin{username, password, token}, *message);
        } catch (const SmtpError& error) {
            last_error = error.text();
            _note_dead_address(row, error);
            if (error.rate_limited()) {
                _pause_run(id, last_error, RATE_LIMIT_NOTICE);
                return Outcome::paused;
            }
            // Every further letter would fail alike: the campaign waits for the user to sign in again.
            if (error.sign_in_required()) {
                _pause_run(id, last_error, u"Рассылка приостановлена. "_s + last_error);
                return Outcome::paused;
            }
            if (!error.temporary() || attempt >= retries) {
                // Not about this letter or its recipient: the next ones would fail alike, until the
                // network or the server is back.
                if (error.no_server_reply()) {
                    _pause_run(id, last_error, no_connection_notice(error.no_reply_reason()));
                    return Outcome::paused;
                }
                break;
            }
            if (!_wait(double(retry_delay) * double(1LL << attempt)))
                break;
            continue;
        }
        if (!_record_sent(id))
            return Outcome::unrecorded;
        Q_EMIT recipient_changed(id, RecipientStatus::sent, QString());
        last_error.clear();
        break;
    }
    if (!last_error.isEmpty()) {
        campaigns.mark(id, RecipientStatus::error, last_error);
        Q_EMIT recipient_changed(id, RecipientStatus::error, last_error);
    }
    return Outcome::next;
}

bool QueueWorker::_record_sent(qint64 recipient_id)
{
    // The letter is out: losing this write would send it again on continue. A lock is already waited
    // out by the busy time-out inside each try; the further tries outlast a passing failure.
    constexpr int TRIES = 3;
    for (int attempt = 1;; ++attempt) {
        try {
            campaigns.mark(recipient_id, RecipientStatus::sent);
            return true;
        } catch (const DatabaseError&) {
            if (attempt >= TRIES)
                return false;
        }
        QThread::msleep(1000);
    }
}

void end_process_if_running(const QueueWorker* worker, int code)
{
    if (!worker || !worker->isRunning())
        return;
    // The thread cannot be stopped from outside, and static destructors (the log, the libraries'
    // globals) must not run under it. Every write of the run is committed already; a letter in hand
    // stays "sending" and goes out again when the campaign is continued.
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace quillpost

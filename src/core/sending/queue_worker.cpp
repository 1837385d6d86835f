#include "core/sending/queue_worker.h"
#include "core/import/recipient_files.h"
#include "core/mail/answer_classifier.h"
#include "core/store/statuses.h"
#include "core/store/stop_list.h"

#include "core/text/json.h"

#include <algorithm>
#include <QRandomGenerator>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const QString RATE_LIMIT_NOTICE = u"Сервер ограничил частоту отправки. Рассылка приостановлена; продолжите позже."_s;

const QString RATE_LIMIT_GIVEN_UP_NOTICE =
    u"Сервер ограничил частоту отправки третий раз подряд. Рассылка приостановлена и сама больше не продолжится; "
    u"продолжите позже."_s;
const QString MAILBOX_LIMIT_REASON = u"Лимит ящика"_s;
const QString SERVER_LIMIT_REASON = u"Ограничение сервера"_s;
const QString OUTSIDE_WINDOW_REASON = u"Вне окна отправки"_s;
const QString SCHEDULED_START_REASON = u"Рассылка по расписанию"_s;
const QString GAVE_WAY = u"gave_way"_s;

bool is_rate_limit_notice(const QString& text)
{
    return text == RATE_LIMIT_NOTICE || text == RATE_LIMIT_GIVEN_UP_NOTICE;
}

bool names_daily_quota(const QString& reply)
{
    return reply.contains(u"5.4.5"_s) || reply.contains(u"quota"_s, Qt::CaseInsensitive);
}

QString waiting_text(const QString& reason, const QDateTime& until, const QDateTime& now)
{
    const QDateTime local = until.toLocalTime();
    const QString time = local.toString(u"HH:mm"_s);
    const QString what = reason == SCHEDULED_START_REASON ? u"начало"_s : u"продолжение"_s;
    if (local.date() == now.toLocalTime().date())
        return u"%1: %2 в %3"_s.arg(reason, what, time);
    return u"%1: %2 %3 в %4"_s.arg(reason, what, local.toString(u"dd.MM"_s), time);
}

namespace {

// A campaign the server rate-limits this many times in a row stops continuing by itself.
constexpr int RATE_LIMITS_GIVEN_UP_AT = 3;

const QString NO_CONNECTION_START = u"Нет связи с почтовым сервером: "_s;
const QString NO_CONNECTION_END = u". Рассылка приостановлена; продолжите, когда связь появится."_s;

} // namespace

QString no_connection_notice(const QString& reason)
{
    return NO_CONNECTION_START + reason + NO_CONNECTION_END;
}

QString sent_copies_failed_text(const QString& reason)
{
    return u"Копии писем не сохраняются в «Отправленные»: "_s + reason;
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

void QueueWorker::set_limits(qint64 account, const SendingLimits& account_limits)
{
    account_id = account;
    limits = account_limits;
}

void QueueWorker::set_sent_copies(const ImapConfig& config)
{
    sent_copies = config;
}

void QueueWorker::set_clock(std::shared_ptr<Clock> replacement)
{
    if (replacement)
        clock = std::move(replacement);
}

void QueueWorker::retry_errors_only()
{
    only_errors = true;
}

void QueueWorker::pause()
{
    _pause = true;
    clock->wake();
    // Only a campaign still running is paused: a run that ended meanwhile keeps its final status.
    campaigns.campaign_status_if(campaign_id, CampaignStatus::running, CampaignStatus::paused);
}

void QueueWorker::resume()
{
    _pause = false;
    clock->wake();
    campaigns.campaign_status_if(campaign_id, CampaignStatus::paused, CampaignStatus::running);
}

void QueueWorker::stop()
{
    _stop = true;
    _pause = false;
    clock->wake();
}

void QueueWorker::give_way()
{
    _give_way = true;
    clock->wake();
}

bool QueueWorker::paused() const
{
    return _pause;
}

void QueueWorker::_hold_while_paused()
{
    clock->hold([this] { return !_pause || _stop; });
}

bool QueueWorker::_wait(double seconds)
{
    // Running time only: a pause keeps what is left of the wait for after it.
    qint64 left = seconds > 0 ? qint64(seconds * 1000) : 0;
    const auto interrupted = [this] { return _pause || _stop; };
    while (left > 0 && !_stop) {
        _hold_while_paused();
        if (_stop)
            break;
        const qint64 still = clock->sleep_for(left, interrupted);
        left = _pause ? std::min(left, still) : 0;
    }
    return !_stop;
}

bool QueueWorker::_wait_to_retry(qint64 recipient_id, long long seconds, const QString& reason)
{
    if (seconds <= 0)
        return !_stop;
    // Counted down a second at a time: a row that only said "sending" for minutes would look stuck.
    for (long long left = seconds; left > 0; --left) {
        Q_EMIT retry_waiting(recipient_id, int(std::min<long long>(left, std::numeric_limits<int>::max())), reason);
        if (!_wait(1))
            return false;
    }
    Q_EMIT recipient_changed(recipient_id, RecipientStatus::sending, QString());
    return true;
}

bool QueueWorker::_wait_until(const QDateTime& deadline)
{
    // A point in time: a pause holds the run, and the time spent paused counts towards the wait.
    const auto interrupted = [this] { return _pause || _stop || _give_way; };
    while (!_stop) {
        _hold_while_paused();
        if (_stop)
            break;
        if (_give_way && !_pause) {
            gave_way = true;
            return false;
        }
        clock->sleep_until(deadline, interrupted);
        if (!_pause && !_stop && remaining_ms(clock->now(), deadline) == 0) {
            // Asked as the wait ran out: the run is sending again and owes that request nothing. Kept,
            // it would end the run at some later wait, hours after the user's click.
            _give_way = false;
            return true;
        }
    }
    return false;
}

bool QueueWorker::_wait_for(const QString& reason, const QDateTime& until)
{
    record_wait(campaigns.db, campaign_id, reason, until);
    Q_EMIT waiting(reason, until);
    const bool waited = _wait_until(until);
    // A stopped run keeps its time: the campaign is offered with it at the next start.
    if (waited)
        record_wait(campaigns.db, campaign_id, reason, QDateTime());
    Q_EMIT waiting(reason, QDateTime());
    return waited;
}

bool QueueWorker::_wait_for_limits()
{
    if (!account_id || (!limits.per_day && !limits.per_hour))
        return !_stop;
    Ledger ledger(campaigns.db);
    // Asked again after every wait: the clock may have been set back, or a test letter gone out meanwhile.
    while (!_stop) {
        const QDateTime now = clock->now();
        const std::optional<QDateTime> until = ledger.next_allowed(*account_id, limits, now);
        if (!until || remaining_ms(now, *until) == 0)
            return true;
        const bool waited = _wait_for(MAILBOX_LIMIT_REASON, *until);
        if (!waited)
            return false;
    }
    return false;
}

bool QueueWorker::_wait_for_window()
{
    while (!_stop) {
        const std::optional<QDateTime> opens =
            window ? next_window_opening(clock->now().toLocalTime(), *window) : std::nullopt;
        if (!opens)
            return true;
        if (!_wait_for(OUTSIDE_WINDOW_REASON, *opens))
            return false;
    }
    return false;
}

bool QueueWorker::_wait_for_turn()
{
    // A wait for the limits may end after the window closed, and the window may open onto a full limit.
    while (_wait_for_window() && _wait_for_limits()) {
        if (!window || !next_window_opening(clock->now().toLocalTime(), *window))
            return true;
    }
    return false;
}

double QueueWorker::_interval() const
{
    if (!limits.random_interval || interval <= 0)
        return interval;
    // Anywhere from half to one and a half times the interval.
    return interval * (0.5 + QRandomGenerator::global()->generateDouble());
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

void QueueWorker::_end_wait_left()
{
    // Given way to another campaign, the campaign is neither stopped nor through: its status and its
    // recorded wait stay as they are.
    if (gave_way && !_stop) {
        Q_EMIT completed(GAVE_WAY);
        return;
    }
    _end(CampaignStatus::stopped, {});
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
    window = window_of(*campaign);
    _record_start();
    // A wait the program was left during goes on where it stopped, however the run was started again.
    if (const std::optional<RecordedWait> left = recorded_wait(*campaign);
        left && remaining_ms(clock->now(), left->until) > 0) {
        if (!_wait_for(left->reason, left->until)) {
            _end_wait_left();
            return;
        }
    } else if (left) {
        // Due already (the program was off at the time): the campaign waits no longer.
        record_wait(campaigns.db, campaign_id, left->reason, QDateTime());
    }

    const std::vector<Row> queue = _queue();
    for (size_t index = 0; index < queue.size(); ++index) {
        if (_stop)
            break;
        _hold_while_paused();
        if (_stop || !_wait_for_turn())
            break;
        // Giving way is asked of a run that waits; one that goes on to send owes it nothing later.
        _give_way = false;
        const Outcome outcome = _send_one(letter, queue[index]);
        if (outcome == Outcome::paused)
            return;
        if (outcome == Outcome::stopped)
            break;
        if (outcome == Outcome::unrecorded) {
            _end_unrecorded(queue[index].text(u"email"));
            return;
        }
        Q_EMIT progress(campaigns.stats(campaign_id));
        if (index + 1 < queue.size() && !_wait(_interval()))
            break;
    }
    if (gave_way) {
        _end_wait_left();
        return;
    }
    // A retry of the failed leaves the letters never tried where they were: the campaign is not through.
    const Stats after = only_errors ? campaigns.stats(campaign_id) : Stats();
    const bool unsent_left =
        only_errors && (after.at(RecipientStatus::pending) + after.at(RecipientStatus::sending)) > 0;
    _end(_stop || unsent_left ? CampaignStatus::stopped : CampaignStatus::completed, {});
}

std::vector<Row> QueueWorker::_queue()
{
    dead_to_stop_list = dead_addresses_kept(campaigns.db);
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
                Outcome outcome = Outcome::paused;
                if (!_wait_after_rate_limit(id, error, outcome))
                    return outcome;
                // The same letter once more, with its tries afresh.
                attempt = -1;
                continue;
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
            if (!_wait_to_retry(id, static_cast<long long>(retry_delay) << std::min(attempt, 30), last_error))
                break;
            continue;
        }
        if (!_record_sent(id))
            return Outcome::unrecorded;
        try {
            campaigns.record_message_id(id, message_id_of(message->bytes()));
        } catch (const DatabaseError&) {
            // Only the tie of later answers to this letter is lost; its replies are still found by address.
        }
        rate_limits_in_a_row = 0;
        Q_EMIT recipient_changed(id, RecipientStatus::sent, QString());
        _save_sent_copy(message->bytes());
        last_error.clear();
        break;
    }
    if (!last_error.isEmpty()) {
        campaigns.mark(id, RecipientStatus::error, last_error);
        Q_EMIT recipient_changed(id, RecipientStatus::error, last_error);
    }
    return Outcome::next;
}

void QueueWorker::_save_sent_copy(const QByteArray& letter)
{
    if (!sent_copies)
        return;
    // The letter is out and recorded: whatever befalls its copy, it is neither failed nor sent again.
    const bool kept_open = imap != nullptr;
    try {
        try {
            _append_sent_copy(letter);
        } catch (const ImapError&) {
            // A connection kept open since an earlier letter may have been closed by the server
            // meanwhile: one fresh one is tried before giving up.
            if (!kept_open)
                throw;
            imap.reset();
            _append_sent_copy(letter);
        }
    } catch (const Error& error) {
        imap.reset();
        sent_copies.reset();
        Q_EMIT sent_copies_failed(sent_copies_failed_text(error.text()));
    }
}

void QueueWorker::_append_sent_copy(const QByteArray& letter)
{
    if (sent_copies->host.isEmpty())
        throw Error(u"IMAP-сервер аккаунта не известен, укажите его в настройках"_s);
    if (!imap) {
        imap = std::make_unique<ImapSession>(*sent_copies, SmtpLogin{username, password, token});
        const std::optional<ImapFolder> folder = special_folder(imap->folders(), SpecialFolder::sent);
        if (!folder)
            throw Error(u"на сервере нет папки «Отправленные»"_s);
        sent_folder = folder->wire_name;
    }
    imap->append(sent_folder, letter);
}

bool QueueWorker::_wait_after_rate_limit(qint64 recipient_id, const SmtpError& error, Outcome& outcome)
{
    if (!limits.resume_after_minutes) {
        _pause_run(recipient_id, error.text(), RATE_LIMIT_NOTICE);
        outcome = Outcome::paused;
        return false;
    }
    ++rate_limits_in_a_row;
    if (rate_limits_in_a_row >= RATE_LIMITS_GIVEN_UP_AT) {
        _pause_run(recipient_id, error.text(), RATE_LIMIT_GIVEN_UP_NOTICE);
        outcome = Outcome::paused;
        return false;
    }
    campaigns.mark(recipient_id, RecipientStatus::pending, error.text());
    Q_EMIT recipient_changed(recipient_id, RecipientStatus::pending, error.text());
    const QDateTime now = clock->now();
    // A daily quota frees with the 24 hours of the ledger; a rate limit is waited out longer each time.
    QDateTime until;
    QString reason = SERVER_LIMIT_REASON;
    if (names_daily_quota(error.text()) && account_id) {
        until = Ledger(campaigns.db).quota_frees_at(*account_id, now);
        reason = MAILBOX_LIMIT_REASON;
    } else {
        until = now.addSecs(qint64(*limits.resume_after_minutes) * 60 * (qint64(1) << (rate_limits_in_a_row - 1)));
    }
    if (!_wait_for(reason, until)) {
        outcome = Outcome::stopped;
        return false;
    }
    Q_EMIT recipient_changed(recipient_id, RecipientStatus::sending, QString());
    campaigns.mark(recipient_id, RecipientStatus::sending);
    return true;
}

bool QueueWorker::_record_sent(qint64 recipient_id)
{
    // The letter is out: losing this write would send it again on continue. A lock is already waited
    // out by the busy time-out inside each try; the further tries outlast a passing failure.
    constexpr int TRIES = 3;
    for (int attempt = 1;; ++attempt) {
        try {
            campaigns.mark_sent(recipient_id, clock->now());
            return true;
        } catch (const DatabaseError&) {
            if (attempt >= TRIES)
                return false;
        }
        QThread::msleep(1000);
    }
}

void end_process_if_running(std::initializer_list<const QThread*> threads, int code)
{
    if (std::none_of(threads.begin(), threads.end(), [](const QThread* thread) {
            return thread && thread->isRunning();
        }))
        return;
    // The thread cannot be stopped from outside, and static destructors (the log, the libraries'
    // globals) must not run under it. Every write of the run is committed already; a letter in hand
    // stays "sending" and goes out again when the campaign is continued.
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace quillpost

#include "core/store/statuses.h"
#include "ui/main_window.h"

#include "core/auth/account_tokens.h"
#include "core/auth/credential_service.h"
#include "core/auth/legacy_account.h"
#include "core/import/recipient_files.h"
#include "core/mail/mime_service.h"
#include "core/mail/smtp_service.h"
#include "core/sending/queue_worker.h"
#include "core/store/account_service.h"
#include "core/store/campaign_schedule.h"
#include "core/store/imap_settings.h"
#include "core/store/sending_limits.h"
#include "ui/dialogs.h"
#include "ui/queue_model.h"
#include "ui/settings_dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QTimeEdit>
#include <QTimer>

#include <algorithm>
#include <exception>

using namespace Qt::Literals::StringLiterals;

// The sending side of the window: sender line, test letter, campaign start and control, queue view.

namespace quillpost {

namespace {

const QString GREEN = u"color:#16833d"_s;
const QString RED = u"color:#b42318"_s;

const QString NO_PASSWORD_TITLE = u"Нет пароля"_s;
const QString NO_PASSWORD_TEXT = u"Сохраните пароль внешнего приложения в настройках."_s;
const QString NO_SIGN_IN_TITLE = u"Нет входа"_s;

// Sets a flag for the life of a command; the command runs nested event loops (modal boxes, the
// credential store, a blocking SMTP exchange) in which the same command may be pressed again.
class BusyScope final
{
public:
    explicit BusyScope(bool& flag) : flag(flag)
    {
        flag = true;
    }
    ~BusyScope()
    {
        flag = false;
    }
    Q_DISABLE_COPY_MOVE(BusyScope)

private:
    bool& flag;
};

// Personal files are often small: in megabytes alone a list of receipts would read 0.0.
QString own_files_size(qint64 bytes)
{
    if (bytes < 1024 * 1024)
        return QString::number((bytes + 1023) / 1024) + u" КБ"_s;
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + u" МБ"_s;
}

qint64 count_of(const Stats& stats, const QString& status)
{
    const auto found = stats.find(status);
    return found == stats.end() ? 0 : found->second;
}

SmtpService smtp_of(const Row& account)
{
    SmtpConfig config;
    config.host = account.text(u"host");
    config.port = int(account.integer(u"port"));
    config.security = account.text(u"security");
    config.use_ssl = config.security == u"SSL";
    config.plain_login_allowed = account.integer(u"plain_login_allowed") != 0;
    return SmtpService(config);
}

} // namespace

void MainWindow::_migrate_legacy_account()
{
    migrate_legacy_account(db, *accounts, *credentials);
}

void MainWindow::_guard(const QString& title, const std::function<void()>& command)
{
    try {
        command();
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, title, error_text(error));
    }
}

void MainWindow::refresh_sender()
{
    const std::optional<Row> active = account();
    if (!active) {
        sender->setText(u"Почтовый аккаунт не настроен"_s);
        return;
    }
    sender->setText(active->text(u"sender_name") + u"  <"_s + active->text(u"email") + u"> — "_s +
                    active->text(u"provider"));
    show_ledger();
}

void MainWindow::show_ledger()
{
    _guard(u"Ошибка"_s, [this] {
        const std::optional<Row> active = account();
        if (!active) {
            ledger->clear();
            return;
        }
        const qint64 accepted = Ledger(db).count(active->integer(u"id"), clock->now(), DAY_SECONDS);
        const std::optional<int> limit = limits_of(*active).per_day;
        ledger->setText(u"Отправлено за 24 ч: "_s + QString::number(accepted) +
                        (limit ? u" из "_s + QString::number(*limit) : QString()));
        // At the limit the next letter waits: the figure says so before a campaign does.
        ledger->setStyleSheet(limit && accepted >= *limit ? u"color:#b42318"_s : u"color:#52606d"_s);
    });
}

void MainWindow::show_waiting(const QString& reason, const QDateTime& until)
{
    run_waits_until = until.isValid() ? std::optional(until) : std::nullopt;
    if (!until.isValid()) {
        waiting_label->clear();
        waiting_label->hide();
        if (worker && worker->isRunning())
            statusBar()->showMessage(u"Рассылка выполняется…"_s);
        Q_EMIT waiting_changed(QString());
        return;
    }
    const QString text = waiting_text(reason, until, clock->now());
    waiting_label->setText(text);
    waiting_label->show();
    statusBar()->showMessage(text);
    Q_EMIT waiting_changed(text);
    show_schedule();
}

void MainWindow::open_settings()
{
    _guard(u"Ошибка"_s, [this] {
        SettingsDialog dialog(db, *credentials, this);
        dialog.exec();
        // Accounts are saved and deleted inside the dialog, so the sender line follows them
        // however the dialog was closed (Escape and the title bar's button included).
        refresh_sender();
        smtp_state->setText(u"● Не проверено"_s); // the colour stays as it was
        not_ready.clear(); // a login set right meanwhile lets a due campaign start
    });
}

SmtpService MainWindow::smtp() const
{
    const std::optional<Row> active = account();
    return active ? smtp_of(*active) : SmtpService(SmtpConfig());
}

std::optional<QString> MainWindow::password() const
{
    const std::optional<Row> active = account();
    if (!active)
        return std::nullopt;
    return credentials->get_account(active->integer(u"id"));
}

std::optional<SmtpLogin> MainWindow::login()
{
    const std::optional<Row> active = account();
    if (!active)
        return std::nullopt;
    return _login_of(*active, {});
}

std::optional<SmtpLogin> MainWindow::_login_of(const Row& sending, const QString& lead)
{
    const auto refuse = [this, &lead](const QString& title, const QString& text) {
        _warn(title, lead + text);
        return std::nullopt;
    };
    const qint64 id = sending.integer(u"id");
    const QString user = sending.text(u"username");
    if (sending.text(u"auth") != AUTH_SIGN_IN) {
        const std::optional<QString> secret = credentials->get_account(id);
        if (!secret)
            return refuse(NO_PASSWORD_TITLE, NO_PASSWORD_TEXT);
        return SmtpLogin{user, *secret, nullptr};
    }
    const std::optional<OAuthProvider> oauth = oauth_provider_for(sending.text(u"provider"));
    if (!oauth || !oauth->available())
        return refuse(NO_SIGN_IN_TITLE, u"Вход через провайдера не настроен в этой сборке. Выберите в настройках "
                                        u"вход по паролю приложения."_s);
    const std::optional<QString> refresh = credentials->get_account_token(id);
    if (!refresh || refresh->isEmpty())
        return refuse(NO_SIGN_IN_TITLE, u"Войдите через "_s + oauth->name + u" в настройках аккаунта."_s);
    return SmtpLogin{user, {}, tokens->source(*oauth, id, *refresh)};
}

void MainWindow::_warn(const QString& title, const QString& text)
{
    if (quiet_problem)
        *quiet_problem = text;
    else
        Dialogs::current().warning(this, title, text);
}

void MainWindow::_keep_newest_token()
{
    tokens->keep_newest(*credentials);
}

void MainWindow::send_test()
{
    if (busy)
        return;
    const BusyScope scope(busy);
    _guard(u"Ошибка тестового письма"_s, [this] {
        const std::optional<std::pair<Row, SmtpLogin>> ready = _ready_to_send();
        if (!ready)
            return;
        const auto& [active, login] = *ready;
        const QString state_before = smtp_state->text();
        smtp_state->setText(u"● Проверка…"_s);
        QCoreApplication::processEvents(); // repaint the label before the exchange blocks the window
        // The rotated refresh token is kept after the box, in plain code: a store that refuses it is shown
        // by the guard, where from a destructor it would end the program.
        MailMessage letter;
        try {
            letter = build_message(_test_letter(active));
            smtp().send(login, letter);
        } catch (const SmtpError& error) {
            smtp_state->setText(u"● Ошибка"_s);
            smtp_state->setStyleSheet(RED);
            Dialogs::current().critical(this, u"Ошибка SMTP"_s, error.text());
            _keep_newest_token();
            return;
        } catch (...) {
            // A failure before the server was asked (an attachment gone since validation) says
            // nothing about the connection.
            smtp_state->setText(state_before);
            throw;
        }
        smtp_state->setText(u"● Подключено"_s);
        smtp_state->setStyleSheet(GREEN);
        // The server accepted it: it counts against the account's limits as a campaign letter does.
        Ledger(db).record_test_letter(active.integer(u"id"), clock->now());
        show_ledger();
        _remember_test_letter(active, letter.bytes());
        Dialogs::current().information(this, u"Готово"_s, u"Тестовое письмо отправлено вам."_s);
        _keep_newest_token();
    });
}

std::optional<std::pair<Row, SmtpLogin>> MainWindow::_ready_to_send()
{
    if (!validate())
        return std::nullopt;
    std::optional<SmtpLogin> credentials_of_active = login();
    if (!credentials_of_active)
        return std::nullopt;
    std::optional<Row> active = account();
    if (!active)
        return std::nullopt;
    return std::pair{std::move(*active), std::move(*credentials_of_active)};
}

MessageRequest MainWindow::_test_letter(const Row& active) const
{
    MessageRequest request;
    request.sender_email = active.text(u"email");
    request.sender_name = active.text(u"sender_name");
    if (const Recipient* chosen = test_recipient()) {
        request.recipient = *chosen;
        // The letter reads the chosen recipient's address where it names `{email}`, and goes to the sender.
        request.recipient.extra[u"email"_s] = chosen->email;
        request.own_files = recipient_files(*chosen);
    } else {
        request.recipient.name = active.text(u"email");
    }
    request.recipient.email = active.text(u"email");
    request.subject = subject->text();
    request.body = body_text();
    request.is_html = html_mode->isChecked();
    request.attachments = attachments;
    request.fallbacks = letter_fallbacks();
    request.unsubscribe = _unsubscribe();
    return request;
}

std::optional<SendingWindow> MainWindow::_sending_window() const
{
    if (!window_only->isChecked())
        return std::nullopt;
    SendingWindow window;
    for (qsizetype day = 0; day < window_days.size(); ++day)
        if (window_days[day]->isChecked())
            window.days |= 1 << day;
    const auto minute = [](const QTimeEdit* edit) { return edit->time().hour() * 60 + edit->time().minute(); };
    window.start_minute = minute(window_start);
    window.end_minute = minute(window_end);
    return window;
}

void MainWindow::start_campaign()
{
    _start(std::nullopt);
}

void MainWindow::start_campaign_at()
{
    // While the run in progress only waits, another campaign may be scheduled beside it.
    if (busy || (_run_in_progress() && !run_waits_until))
        return;
    const QString format = u"dd.MM.yyyy HH:mm"_s;
    const QDateTime now = clock->now();
    const std::optional<QString> answer =
        Dialogs::current().get_text(this, u"Начать в…"_s, u"Дата и время начала (ДД.ММ.ГГГГ ЧЧ:ММ):"_s,
                                    now.addSecs(3600).toString(format));
    if (!answer)
        return;
    const QDateTime at = QDateTime::fromString(answer->trimmed(), format);
    if (!at.isValid()) {
        Dialogs::current().warning(this, u"Начать в…"_s,
                                   u"Не удалось прочитать время «%1». Укажите его как 25.12.2026 09:00."_s.arg(*answer));
        return;
    }
    if (at <= now) {
        // Beside a waiting run, "now" is a start that is due at once: the waiting run gives way to it.
        if (Dialogs::current().question(this, u"Начать в…"_s, u"Это время уже прошло. Начать рассылку сейчас?"_s))
            _start(_run_in_progress() ? std::optional(now) : std::nullopt);
        return;
    }
    _start(at);
}

void MainWindow::_start(const std::optional<QDateTime>& at)
{
    if (busy || (_run_in_progress() && !(at && run_waits_until)))
        return;
    const BusyScope scope(busy);
    _guard(u"Ошибка рассылки"_s, [this, &at] {
        const std::optional<std::pair<Row, SmtpLogin>> ready = _ready_to_send();
        if (!ready)
            return;
        if (const QString problem =
                unsubscribe->isChecked() ? unsubscribe_url_problem(unsubscribe_url->text()) : QString();
            !problem.isEmpty()) {
            Dialogs::current().warning(this, u"Адрес отписки"_s, problem);
            return;
        }
        const std::optional<SendingWindow> window = _sending_window();
        if (const QString problem = window ? window_problem(*window) : QString(); !problem.isEmpty()) {
            Dialogs::current().warning(this, u"Окно отправки"_s, problem);
            return;
        }
        if (!confirm_letters() || !_settle_unfinished())
            return;
        const auto& [active, login] = *ready;
        const QString address = active.text(u"email");
        const Json confirmed = db.setting(u"campaign_legal_basis_confirmed"_s, false);
        if (!(confirmed.is_boolean() && confirmed.get<bool>())) {
            if (!Dialogs::current().question(
                    this, u"Законное основание рассылки"_s,
                    u"Подтвердите, что у вас есть законные основания для обработки данных получателей и необходимые "
                    u"предварительные согласия на рекламу.\n\nПродолжить?"_s))
                return;
            db.set_setting(u"campaign_legal_basis_confirmed"_s, true);
        }
        try {
            smtp().check(login);
        } catch (const SmtpError& error) {
            _keep_newest_token();
            Dialogs::current().critical(this, u"SMTP недоступен"_s, error.text());
            return;
        }
        _keep_newest_token();
        smtp_state->setText(u"● Подключено"_s);
        smtp_state->setStyleSheet(GREEN);
        QString summary = u"Получателей: %1\nТема: %2\nОтправитель: %3\nВложения: %4\n"_s.arg(
            QString::number(recipients.size()), subject->text(), address, QString::number(attachments.size()));
        // A list can attach files of its own to its letters; the user sees how many before they leave.
        if (const FilesCheck own = check_files(recipients, attachments); own.letters > 0)
            summary += u"Писем с личными вложениями: %1, всего %2\n"_s.arg(QString::number(own.letters),
                                                                           own_files_size(own.own_bytes));
        qsizetype stopped = 0;
        QSet<QString> repeated;
        summary += _left_out_summary(active, stopped, repeated);
        if (window)
            summary += u"Отправка только: "_s + window_text(*window) + u'\n';
        if (at)
            summary += u"Начало: "_s + at->toString(u"dd.MM.yyyy HH:mm"_s) + u'\n';
        summary += at ? u"\nЗапланировать рассылку?"_s : u"\nНачать рассылку?"_s;
        if (!Dialogs::current().question(this, u"Подтверждение рассылки"_s, summary))
            return;
        bool skip_repeated = false;
        if (!_ask_about_repeats(repeated, skip_repeated))
            return;

        CampaignDraft draft;
        draft.subject = subject->text();
        draft.body = body_text();
        draft.is_html = html_mode->isChecked();
        draft.sender_email = address;
        draft.sender_name = active.text(u"sender_name");
        draft.account_id = active.integer(u"id");
        draft.attachments = attachments;
        draft.fallbacks = letter_fallbacks();
        draft.recipients = recipients;
        draft.unsubscribe = unsubscribe->isChecked();
        draft.unsubscribe_url = draft.unsubscribe ? unsubscribe_url->text().trimmed() : QString();
        draft.window = window;
        const qint64 created = campaigns->create(draft);
        // Stored with its start time: the run waits until then, and a restart meanwhile offers it.
        if (at)
            record_wait(db, created, SCHEDULED_START_REASON, *at);
        _skip_left_out(created, skip_repeated ? repeated : QSet<QString>());
        if (_run_in_progress()) {
            // The waiting run keeps the queue; the schedule starts this one in its turn.
            show_schedule();
            statusBar()->showMessage(u"Рассылка «%1» запланирована: начало %2"_s.arg(
                draft.subject, at->toString(u"dd.MM.yyyy HH:mm"_s)));
            QTimer::singleShot(0, this, &MainWindow::keep_schedule);
            return;
        }
        current_campaign = created;
        load_queue(*current_campaign);
        run_worker(active, login);
    });
}

void MainWindow::run_worker(const Row& sending, const SmtpLogin& login, bool errors_only)
{
    // Replacing a worker whose thread still runs would destroy a running thread.
    if (!current_campaign || (worker && worker->isRunning()))
        return;
    // A negative wait or count has no meaning for the worker.
    const auto count = [this](const QString& key, int fallback) {
        return std::max(0, db.setting_number(key, fallback));
    };
    worker =
        std::make_unique<QueueWorker>(*campaigns, smtp_of(sending), *current_campaign, login, count(u"interval"_s, 25),
                                      count(u"retries"_s, 2), count(u"retry_delay"_s, 30));
    connect(worker.get(), &QueueWorker::progress, this, &MainWindow::update_stats);
    connect(worker.get(), &QueueWorker::recipient_changed, this, &MainWindow::row_changed);
    connect(worker.get(), &QueueWorker::retry_waiting, this, &MainWindow::retry_waiting);
    connect(worker.get(), &QueueWorker::notice, this, &MainWindow::_show_notice);
    connect(worker.get(), &QueueWorker::completed, this, &MainWindow::worker_done);
    connect(worker.get(), &QueueWorker::waiting, this, &MainWindow::show_waiting);
    worker->set_clock(clock);
    worker->set_limits(sending.integer(u"id"), limits_of(sending));
    // An account without a known IMAP server (a relay has none) simply keeps no copies.
    if (const std::optional<ImapConfig> imap = _imap_of(sending); imap && keeps_sent_copies(sending))
        worker->set_sent_copies(*imap);
    sent_copies_note.clear();
    connect(worker.get(), &QueueWorker::sent_copies_failed, this, [this](const QString& text) {
        sent_copies_note = text;
        statusBar()->showMessage(text);
    });
    if (errors_only)
        worker->retry_errors_only();
    started_here.insert(*current_campaign);
    not_ready.remove(*current_campaign);
    worker->start();
    _show_restored(false);
    statusBar()->showMessage(u"Рассылка выполняется…"_s);
}

void MainWindow::_show_notice(const QString& text)
{
    // The rate limit and a lost connection report no failure: the campaign waits paused.
    if (is_rate_limit_notice(text))
        Dialogs::current().warning(this, u"Ограничение сервера"_s, text);
    else if (is_no_connection_notice(text))
        Dialogs::current().warning(this, u"Нет связи с сервером"_s, text);
    else
        Dialogs::current().critical(this, u"Ошибка рассылки"_s, text);
}

void MainWindow::pause()
{
    if (!worker || !worker->isRunning())
        return;
    _guard(u"Ошибка"_s, [this] {
        worker->pause();
        statusBar()->showMessage(u"Рассылка на паузе"_s);
    });
}

void MainWindow::resume()
{
    if (worker && worker->isRunning()) {
        _guard(u"Ошибка"_s, [this] {
            worker->resume();
            // The pause line would otherwise stay while letters go out again.
            statusBar()->showMessage(u"Рассылка выполняется…"_s);
        });
        return;
    }
    if (!current_campaign || busy)
        return;
    const BusyScope scope(busy);
    _guard(u"Ошибка рассылки"_s, [this] {
        if (const std::optional<std::pair<Row, SmtpLogin>> ready = _ready_to_continue()) {
            _skip_left_out(*current_campaign, {});
            load_queue(*current_campaign);
            run_worker(ready->first, ready->second);
        }
    });
}

std::optional<std::pair<Row, SmtpLogin>> MainWindow::_ready_to_continue()
{
    // Through any other account the letters would go out under the campaign's sender from a server
    // that refuses them or relays a sender that is not its own.
    std::optional<Row> sending = campaigns->account_of(*current_campaign);
    if (!sending) {
        const std::optional<Row> campaign =
            db.fetch_one(u"SELECT sender_email FROM campaigns WHERE id=?"_s, {*current_campaign});
        if (!campaign)
            throw Error(u"Рассылка №%1 не найдена в базе данных."_s.arg(*current_campaign));
        _warn(u"Нет аккаунта"_s, u"Рассылку можно продолжить только через аккаунт, с которого она начата (%1), "
                                 u"а его больше нет в настройках почты."_s.arg(campaign->text(u"sender_email")));
        return std::nullopt;
    }
    const QString lead = u"Рассылку можно продолжить только через аккаунт, с которого она начата: «%1» (%2). "_s.arg(
        sending->text(u"label"), sending->text(u"email"));
    if (sending->integer(u"enabled") == 0) {
        _warn(u"Аккаунт отключён"_s, lead + u"Включите его в настройках почты."_s);
        return std::nullopt;
    }
    // The worker would refuse every letter for it; the user decides in the settings instead.
    if (!login_may_be_sent(smtp_of(*sending).config)) {
        _warn(u"Вход без шифрования"_s, lead + u"Его вход ушёл бы на сервер без шифрования: выберите защиту SSL или "
                                             u"STARTTLS или разрешите вход без шифрования в настройках почты."_s);
        return std::nullopt;
    }
    std::optional<SmtpLogin> login = _login_of(*sending, lead);
    if (!login)
        return std::nullopt;
    return std::pair{std::move(*sending), std::move(*login)};
}

void MainWindow::stop()
{
    if (!worker || !worker->isRunning())
        return;
    worker->stop();
    statusBar()->showMessage(u"Остановка…"_s);
}

void MainWindow::worker_done(const QString& status)
{
    show_waiting(QString(), QDateTime());
    // `completed` is the worker's last word; once its thread has ended, "Пауза" and "Продолжить"
    // see a finished campaign and not one that merely looks alive.
    if (worker)
        worker->wait(QDeadlineTimer(2000));
    _guard(u"Ошибка"_s, [&] {
        _keep_newest_token();
        if (current_campaign)
            update_stats(campaigns->stats(*current_campaign));
        reload_stop_list(); // the run may have listed dead addresses
    });
    QString text = status;
    if (status == CampaignStatus::completed)
        text = u"Рассылка завершена"_s;
    else if (status == CampaignStatus::stopped)
        text = u"Рассылка остановлена"_s;
    else if (status == CampaignStatus::paused)
        text = u"Рассылка приостановлена"_s;
    else if (status == GAVE_WAY)
        text = u"Рассылка ждёт своего времени, пока отправляется другая"_s;
    // The end of the run must not hide that its letters have no copies in "Sent".
    if (!sent_copies_note.isEmpty())
        text += u". "_s + sent_copies_note;
    statusBar()->showMessage(text);
    _schedule_ended_run(status);
}

void MainWindow::load_queue(qint64 campaign_id)
{
    std::vector<QueueRow> rows;
    for (const Row& row : campaigns->recipients(campaign_id))
        rows.push_back({row.integer(u"id"), row.text(u"email"), row.text(u"name"), row.text(u"status"),
                        row.text(u"sent_at"), row.text(u"error"), row.text(u"answer_kind"), row.text(u"answer_text")});
    queue->set_rows(std::move(rows));
    update_stats(campaigns->stats(campaign_id));
}

void MainWindow::row_changed(qint64 recipient_id, const QString& status, const QString& error)
{
    const int row = queue->row_of(recipient_id);
    if (row < 0)
        return;
    queue->set_status(row, status, error);
    if (status == RecipientStatus::sending)
        _follow(row);
    if (status != RecipientStatus::sent)
        return;
    _guard(u"Ошибка"_s, [&] {
        const std::optional<Row> stored =
            db.fetch_one(u"SELECT sent_at FROM campaign_recipients WHERE id=?"_s, {recipient_id});
        queue->set_sent_at(row, stored ? stored->text(u"sent_at") : QString());
    });
}

void MainWindow::retry_waiting(qint64 recipient_id, int seconds, const QString& reason)
{
    const int row = queue->row_of(recipient_id);
    if (row >= 0)
        queue->set_status(row, RecipientStatus::sending, u"Повтор через %1 с: %2"_s.arg(seconds).arg(reason));
}

void MainWindow::_follow(int row)
{
    if (scrolled_at && follow_clock() - *scrolled_at < FOLLOW_PAUSE)
        return;
    table->scrollTo(queue->index(row, QueueModel::email_column), QAbstractItemView::PositionAtCenter);
}

void MainWindow::update_stats(const Stats& stats)
{
    total->setText(u"Всего: "_s + QString::number(count_of(stats, u"total"_s)));
    pending->setText(u"Ожидает: "_s + QString::number(count_of(stats, RecipientStatus::pending)));
    sent->setText(u"Отправлено: "_s + QString::number(count_of(stats, RecipientStatus::sent)));
    errors->setText(u"Ошибок: "_s + QString::number(count_of(stats, RecipientStatus::error)));
    progress->setRange(0, int(std::max<qint64>(count_of(stats, u"total"_s), 1)));
    progress->setValue(int(count_of(stats, RecipientStatus::sent) + count_of(stats, RecipientStatus::error) +
                           count_of(stats, RecipientStatus::skipped)));
    show_ledger();
    if (!current_campaign)
        return;
    _guard(u"Ошибка"_s, [this] {
        const std::optional<Row> campaign =
            db.fetch_one(u"SELECT started_at FROM campaigns WHERE id=?"_s, {*current_campaign});
        const QString start_time = campaign ? campaign->text(u"started_at") : QString();
        // The queue holds every row of the current campaign with its stored time, as the worker
        // reported it; the same greatest time as the store's, without reading 100,000 rows per letter.
        const QString& latest_time = queue->latest_sent_at();
        started->setText(u"Начало: "_s + (start_time.isEmpty() ? u"—"_s : start_time));
        last_sent->setText(u"Последняя отправка: "_s + (latest_time.isEmpty() ? u"—"_s : latest_time));
    });
}

const QString MainWindow::CONTINUE_AUTOMATICALLY = u"continue_waiting_automatically"_s;

void MainWindow::restore_campaign()
{
    const std::optional<Row> campaign = campaigns->resumable();
    if (!campaign || campaign->text(u"status") == CampaignStatus::draft)
        return;
    current_campaign = campaign->integer(u"id");
    load_queue(*current_campaign);
    const Stats stats = campaigns->stats(*current_campaign);
    QString when = campaign->text(u"started_at");
    if (when.isEmpty())
        when = campaign->text(u"created_at");
    // The store keeps UTC; the user reads the time of their own clock.
    const QDateTime moment = stored_utc(when);
    const QString date = moment.isValid() ? moment.toLocalTime().toString(u"dd.MM.yyyy HH:mm"_s) : when;
    QString text = u"Тема: «%1» · начата %2 · отправлено %3 из %4"_s.arg(
        campaign->text(u"subject"), date.isEmpty() ? u"—"_s : date,
        QString::number(count_of(stats, RecipientStatus::sent)), QString::number(count_of(stats, u"total"_s)));
    if (const qint64 failed = count_of(stats, RecipientStatus::error); failed > 0)
        text += u", ошибок: "_s + QString::number(failed);
    restored_text->setText(text);
    _show_restored(true);
    statusBar()->showMessage(u"Найдена незавершённая рассылка — нажмите «Продолжить»"_s);
    // The program ended while the campaign waited for a limit: it is offered with its time, and goes on
    // by itself (waiting out the rest) once the user agreed to that.
    const std::optional<RecordedWait> left = recorded_wait(*campaign);
    if (!left || remaining_ms(clock->now(), left->until) == 0)
        return;
    const QString wait_line = waiting_text(left->reason, left->until, clock->now());
    statusBar()->showMessage(u"Найдена ожидающая рассылка. "_s + wait_line);
    // A scheduled start is the user's own word that it goes by itself.
    if (left->reason != SCHEDULED_START_REASON && !continue_consent()) {
        if (!Dialogs::current().question(this, u"Ожидающая рассылка"_s,
                                         u"Рассылка «%1» ждала, когда её снова можно будет отправлять (%2).\n\n"
                                         u"Продолжать автоматически? Программа продолжит её в это время сама, "
                                         u"и так же поступит с ожидающими рассылками впредь."_s
                                             .arg(campaign->text(u"subject"), wait_line)))
            return;
        _guard(u"Ошибка"_s, [this] {
            db.set_setting(CONTINUE_AUTOMATICALLY, true);
        });
    }
    resume();
}

void MainWindow::_show_restored(bool shown)
{
    restored_panel->setVisible(shown);
    // One emphasised button at a time: while the found campaign waits, the way on is to continue it.
    resume_btn->setObjectName(shown ? u"primary"_s : QString());
    start_btn->setObjectName(shown ? QString() : u"primary"_s);
    for (QPushButton* push : {resume_btn, start_btn}) {
        push->style()->unpolish(push);
        push->style()->polish(push);
    }
}

} // namespace quillpost

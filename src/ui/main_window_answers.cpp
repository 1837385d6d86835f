// The check of the answers to the current campaign.

#include "core/auth/credential_service.h"
#include "core/sending/answer_check.h"
#include "core/sending/clock.h"
#include "core/store/imap_settings.h"
#include "core/store/stop_list.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"

#include <QPushButton>
#include <QStatusBar>
#include <QThread>

#include <algorithm>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

const QString ANSWERS_TITLE = u"Проверка ответов"_s;

} // namespace

QString imap_failure_text(const QString& lead, const ImapError& error, const SmtpLogin& login)
{
    // A sign-in made before the program read mail lacks the provider's grant for it: a new one brings it.
    const QString advice =
        error.login_refused() && login.token
            ? u" Войдите через провайдера заново в настройках аккаунта: вход нужен и для чтения почты."_s
            : QString();
    return lead + error.text() + u'.' + advice;
}

void MainWindow::_add_to_stop_list(const QList<StopListEntry>& entries)
{
    const bool keep_dead = dead_addresses_kept(db);
    StopList list(db);
    for (const StopListEntry& entry : entries) {
        if (entry.dead && !keep_dead)
            continue;
        list.add(entry.address, entry.reason);
    }
    reload_stop_list();
}

void MainWindow::check_answers()
{
    if (!current_campaign) {
        Dialogs::current().information(this, ANSWERS_TITLE, u"Нет рассылки, ответы на которую можно проверить."_s);
        return;
    }
    check_answers_of(*current_campaign);
}

std::optional<ImapConfig> MainWindow::_imap_of(const Row& sending) const
{
    const ImapSettings imap = imap_settings_of(sending);
    if (imap.host.isEmpty())
        return std::nullopt;
    ImapConfig config;
    config.host = imap.host;
    config.port = imap.port;
    config.security = imap.security;
    config.plain_login_allowed = sending.integer(u"plain_login_allowed") != 0;
    return config;
}

void MainWindow::_show_answers(const QList<qint64>& read, const QList<StopListEntry>& to_stop)
{
    if (current_campaign && read.contains(*current_campaign))
        load_queue(*current_campaign);
    if (!to_stop.isEmpty()) {
        _add_to_stop_list(to_stop);
        Q_EMIT stop_list_found(to_stop);
    }
}

void MainWindow::check_answers_of(qint64 campaign)
{
    _guard(ANSWERS_TITLE, [this, campaign] {
        const std::optional<Row> sending = campaigns->account_of(campaign);
        if (!sending) {
            Dialogs::current().warning(this, ANSWERS_TITLE,
                                       u"Аккаунт, через который отправлялась рассылка, не найден в настройках."_s);
            return;
        }
        const std::optional<ImapConfig> config = _imap_of(*sending);
        if (!config) {
            Dialogs::current().warning(this, ANSWERS_TITLE,
                                       u"Для аккаунта не известен IMAP-сервер: по адресу SMTP-сервера его не "
                                       u"определить."_s);
            return;
        }
        const std::optional<SmtpLogin> credentials = _login_of(*sending, u"Ответы не проверены. "_s);
        if (!credentials)
            return;
        const QDateTime since = AnswerCheck(*campaigns).since(campaign);
        FetchedAnswers fetched;
        try {
            // Only the mailbox is read off the window's thread; the store is written here.
            _in_background(u"Проверка ответов…"_s, [&] {
                fetched = fetch_answers(*config, *credentials, since);
            });
        } catch (const ImapError& error) {
            Dialogs::current().warning(this, ANSWERS_TITLE,
                                       imap_failure_text(u"Не удалось проверить ответы: "_s, error, *credentials));
            return;
        }
        const AnswerCheckResult result = AnswerCheck(*campaigns).apply(campaign, fetched.messages);
        _show_answers({campaign}, result.to_stop);
        statusBar()->showMessage(
            u"Ответы проверены: писем просмотрено — %1, получателей с новыми ответами — %2"_s.arg(result.messages_read)
                .arg(result.answered.size()));
    });
}

void MainWindow::watch_answers()
{
    if (watching_answers)
        return;
    // One mailbox is read once for all its campaigns, and after the first time only for what arrived
    // since: the marks of where each folder was read to stay with the window between checks.
    struct Job
    {
        qint64 account = 0;
        QList<qint64> campaigns;
        ImapConfig config;
        SmtpLogin login;
        QDateTime since;
        MailboxMarks marks;
        FetchedAnswers fetched;
        QString failure;
    };
    auto jobs = std::make_shared<std::vector<Job>>();
    QStringList refused;
    try {
        for (const WatchedCampaign& watched : campaigns_to_watch(db, clock->now())) {
            const std::optional<Row> sending = campaigns->account_of(watched.id);
            const std::optional<ImapConfig> config = sending ? _imap_of(*sending) : std::nullopt;
            if (!config)
                continue;
            const qint64 account = sending->integer(u"id");
            const QDateTime since = AnswerCheck(*campaigns).since(watched.id);
            const auto same = std::find_if(jobs->begin(), jobs->end(), [account](const Job& job) {
                return job.account == account;
            });
            if (same != jobs->end()) {
                same->campaigns.append(watched.id);
                same->since = std::min(same->since, since);
                continue;
            }
            // No box: the reason goes to the status bar, as for any other failure of this check.
            QString refusal;
            std::optional<SmtpLogin> login;
            quiet_problem = &refusal;
            try {
                login = _login_of(*sending, {});
            } catch (const std::exception& error) {
                refusal = error_text(error);
            }
            quiet_problem = nullptr;
            if (!login) {
                refused.append(refusal);
                continue;
            }
            jobs->push_back({account, {watched.id}, *config, std::move(*login), since, {}, {}, {}});
        }
    } catch (const std::exception& error) {
        // Nobody asked for this check: a store or keyring that fails now is told, not thrown at the user.
        refused.append(error_text(error));
    }
    for (Job& job : *jobs) {
        // A campaign that joins the watch may have answers among what was read for the others.
        const WatchedMailbox& before = watched_mailboxes.value(job.account);
        std::sort(job.campaigns.begin(), job.campaigns.end());
        if (before.campaigns == job.campaigns)
            job.marks = before.marks;
    }
    if (!refused.isEmpty())
        statusBar()->showMessage(u"Ответы не проверены автоматически: "_s + refused.first());
    if (jobs->empty()) {
        Q_EMIT answers_watched();
        return;
    }
    watching_answers = true;
    // The thread holds copies of what it needs, so a window closed meanwhile leaves it nothing to touch;
    // the program's end waits for it no longer than its exchanges' own time limits.
    watch_thread = QThread::create([jobs] {
        for (Job& job : *jobs) {
            try {
                job.fetched = fetch_answers(job.config, job.login, job.since, &job.marks);
            } catch (const std::exception& error) {
                job.failure = error_text(error);
            }
        }
    });
    connect(watch_thread, &QThread::finished, watch_thread, &QObject::deleteLater);
    connect(watch_thread, &QThread::finished, this, [this, jobs] {
        watching_answers = false;
        qsizetype answered = 0;
        QString failure;
        // No box here: nobody may be at the machine, and the next check comes in a quarter of an hour.
        try {
            QList<qint64> read;
            QList<StopListEntry> to_stop;
            for (const Job& job : *jobs) {
                if (!job.failure.isEmpty()) {
                    failure = job.failure;
                    continue;
                }
                for (const qint64 campaign : job.campaigns) {
                    const AnswerCheckResult result = AnswerCheck(*campaigns).apply(campaign, job.fetched.messages);
                    answered += result.answered.size();
                    to_stop += result.to_stop;
                }
                read += job.campaigns;
                watched_mailboxes.insert(job.account, {job.campaigns, job.marks});
            }
            // The stop list is read and written once for every mailbox of this check.
            _show_answers(read, to_stop);
            _keep_newest_token();
        } catch (const std::exception& error) {
            failure = error_text(error);
        }
        if (!failure.isEmpty())
            statusBar()->showMessage(u"Ответы не проверены автоматически: "_s + failure);
        else if (answered > 0)
            statusBar()->showMessage(u"Пришли новые ответы на рассылки: получателей — %1"_s.arg(answered));
        Q_EMIT answers_watched();
    });
    watch_thread->start();
}

} // namespace quillpost

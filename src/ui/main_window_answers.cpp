// The check of the answers to the current campaign.

#include "core/auth/credential_service.h"
#include "core/sending/answer_check.h"
#include "core/store/imap_settings.h"
#include "core/store/stop_list.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"

#include <QPushButton>
#include <QStatusBar>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

const QString ANSWERS_TITLE = u"Проверка ответов"_s;

} // namespace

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
    _guard(ANSWERS_TITLE, [this] {
        if (!current_campaign) {
            Dialogs::current().information(this, ANSWERS_TITLE, u"Нет рассылки, ответы на которую можно проверить."_s);
            return;
        }
        const qint64 campaign = *current_campaign;
        const std::optional<Row> sending = campaigns->account_of(campaign);
        if (!sending) {
            Dialogs::current().warning(this, ANSWERS_TITLE,
                                       u"Аккаунт, через который отправлялась рассылка, не найден в настройках."_s);
            return;
        }
        const ImapSettings imap = imap_settings_of(*sending);
        if (imap.host.isEmpty()) {
            Dialogs::current().warning(this, ANSWERS_TITLE,
                                       u"Для аккаунта не известен IMAP-сервер: по адресу SMTP-сервера его не "
                                       u"определить."_s);
            return;
        }
        const std::optional<SmtpLogin> credentials = _login_of(*sending, u"Ответы не проверены. "_s);
        if (!credentials)
            return;
        ImapConfig config;
        config.host = imap.host;
        config.port = imap.port;
        config.security = imap.security;
        config.plain_login_allowed = sending->integer(u"plain_login_allowed") != 0;
        AnswerCheckResult result;
        try {
            _in_background(u"Проверка ответов…"_s, [&] {
                AnswerCheck check(*campaigns);
                result = check.run(campaign, config, *credentials);
            });
        } catch (const ImapError& error) {
            const QString advice =
                error.login_refused() && credentials->token
                    ? u" Войдите через провайдера заново в настройках аккаунта: вход нужен и для чтения почты."_s
                    : QString();
            Dialogs::current().warning(this, ANSWERS_TITLE,
                                       u"Не удалось проверить ответы: "_s + error.text() + u'.' + advice);
            return;
        }
        load_queue(campaign);
        if (!result.to_stop.isEmpty()) {
            _add_to_stop_list(result.to_stop);
            Q_EMIT stop_list_found(result.to_stop);
        }
        statusBar()->showMessage(
            u"Ответы проверены: писем просмотрено — %1, получателей с новыми ответами — %2"_s.arg(result.messages_read)
                .arg(result.answered.size()));
    });
}

} // namespace quillpost

#include "core/sending/queue_worker.h"
#include "core/store/campaign_history.h"
#include "core/store/campaign_schedule.h"
#include "core/store/statuses.h"
#include "core/store/stop_list.h"
#include "ui/campaigns_dialog.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"
#include "ui/stop_list_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QStatusBar>

using namespace Qt::Literals::StringLiterals;

// The stop list and the campaigns' history as the window uses them: what a start leaves out, the retry
// of the failed, and the list of campaigns.

namespace quillpost {

namespace {

const QString REPEAT_TEXT = u"Письмо с этой темой уже отправлено за последние 7 дней"_s;
const QString RETRY_TITLE = u"Повторить ошибки"_s;

} // namespace

Unsubscribe MainWindow::_unsubscribe() const
{
    return {unsubscribe->isChecked(), unsubscribe->isChecked() ? unsubscribe_url->text().trimmed() : QString()};
}

void MainWindow::reload_stop_list()
{
    stop_set = StopList(db).snapshot();
    // Only the count depends on the stop list: the fields and the test letter's choices stay as they are.
    _show_recipient_count();
}

void MainWindow::show_stop_list()
{
    _guard(u"Ошибка"_s, [this] {
        StopListDialog dialog(db, this);
        dialog.exec();
        reload_stop_list();
    });
}

void MainWindow::show_campaigns()
{
    _guard(u"Ошибка"_s, [this] {
        CampaignsDialog dialog(*this);
        dialog.exec();
    });
}

QString MainWindow::_left_out_summary(const Row& sending, qsizetype& stopped, QSet<QString>& repeated)
{
    stop_set = StopList(db).snapshot();
    const QSet<QString> recent = recently_sent(db, subject->text(), sending.integer(u"id"));
    for (const Recipient& recipient : recipients) {
        if (stop_set.contains(recipient.email))
            ++stopped;
        else if (const QString lowered = recipient.email.toLower(); recent.contains(lowered))
            repeated.insert(lowered);
    }
    QString lines;
    if (stopped > 0)
        lines += u"Будут пропущены (стоп-лист): %1\n"_s.arg(stopped);
    if (!repeated.isEmpty())
        lines += u"Уже получили письмо с этой темой через этот аккаунт за 7 дней: %1\n"_s.arg(repeated.size());
    return lines;
}

bool MainWindow::_ask_about_repeats(const QSet<QString>& repeated, bool& skip)
{
    skip = false;
    if (repeated.isEmpty())
        return true;
    skip = Dialogs::current().question(
        this, u"Повторные получатели"_s,
        u"%1 получателей уже получили письмо с этой темой через этот аккаунт за последние 7 дней.\n\n"
        u"Пропустить их? «Нет» — отправить им ещё раз."_s.arg(repeated.size()));
    return true;
}

bool MainWindow::_settle_unfinished()
{
    // A campaign that waits for its time was left so by the user's choice: it is not offered for closing.
    const std::optional<Row> older = unfinished_not_waiting(db);
    if (!older || older->text(u"status") == CampaignStatus::draft)
        return true;
    const qint64 id = older->integer(u"id");
    const Stats stats = campaigns->stats(id);
    const qint64 unsent = stats.at(RecipientStatus::pending) + stats.at(RecipientStatus::sending);
    if (Dialogs::current().question(
            this, u"Незавершённая рассылка"_s,
            u"Рассылка «%1» от %2 не завершена (не отправлено: %3).\n\nЗакрыть её? Она останется в списке "
            u"«Рассылки», но больше не будет предлагаться к продолжению. «Нет» — оставить её незавершённой."_s.arg(
                older->text(u"subject"), older->text(u"created_at"), QString::number(unsent))))
        quillpost::close_campaign(db, id);
    return true;
}

void MainWindow::_skip_left_out(qint64 campaign_id, const QSet<QString>& repeated)
{
    stop_set = StopList(db).snapshot();
    skip_stopped(db, campaign_id, stop_set);
    if (repeated.isEmpty())
        return;
    std::vector<QVariantList> rows;
    for (const Row& row : campaigns->recipients(campaign_id)) {
        if (row.text(u"status") == RecipientStatus::pending && repeated.contains(row.text(u"email").toLower()))
            rows.push_back({RecipientStatus::skipped, REPEAT_TEXT, row.integer(u"id")});
    }
    db.execute_batch(u"UPDATE campaign_recipients SET status=?,error=? WHERE id=?"_s, rows);
}

void MainWindow::retry_errors()
{
    if (!current_campaign || busy || (worker && worker->isRunning()))
        return;
    busy = true;
    _guard(u"Ошибка рассылки"_s, [this] {
        const qint64 count = retriable_errors(db, *current_campaign, StopList(db).snapshot());
        if (count == 0) {
            Dialogs::current().information(this, RETRY_TITLE,
                                           u"В этой рассылке нет ошибок, которые можно повторить."_s);
            return;
        }
        if (!Dialogs::current().question(this, RETRY_TITLE,
                                         u"Отправить ещё раз получателям с ошибкой: %1?\n\nОтправленные и пропущенные "
                                         u"не затрагиваются; адреса из стоп-листа (несуществующие в том числе) "
                                         u"тоже."_s.arg(count)))
            return;
        if (const std::optional<std::pair<Row, SmtpLogin>> ready = _ready_to_continue())
            run_worker(ready->first, ready->second, true);
    });
    busy = false;
}

bool MainWindow::open_campaign(qint64 campaign_id)
{
    if (worker && worker->isRunning() && current_campaign != campaign_id) {
        Dialogs::current().warning(this, u"Рассылка выполняется"_s, u"Сначала остановите текущую рассылку."_s);
        return false;
    }
    if (current_campaign != campaign_id) {
        current_campaign = campaign_id;
        load_queue(campaign_id);
    }
    return true;
}

bool MainWindow::close_campaign(qint64 campaign_id)
{
    if (worker && worker->isRunning() && current_campaign == campaign_id) {
        Dialogs::current().warning(this, u"Рассылка выполняется"_s,
                                   u"Эта рассылка сейчас отправляется: сначала остановите её."_s);
        return false;
    }
    if (!Dialogs::current().question(this, u"Закрыть рассылку"_s,
                                     u"Закрыть рассылку? Она останется в списке, но больше не будет предлагаться к "
                                     u"продолжению."_s))
        return false;
    quillpost::close_campaign(db, campaign_id);
    show_schedule();
    return true;
}

} // namespace quillpost

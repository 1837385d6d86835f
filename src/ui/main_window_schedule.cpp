#include "core/sending/queue_worker.h"
#include "core/store/campaign_schedule.h"
#include "core/store/sending_limits.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTimer>

#include <algorithm>
#include <exception>

using namespace Qt::Literals::StringLiterals;

// The schedule of the campaigns that wait: their list beside the progress, and the one run at a time that
// starts whichever of them is due first.

namespace quillpost {

namespace {

QString when_text(const QDateTime& until, const QDateTime& now)
{
    const QDateTime local = until.toLocalTime();
    if (local.date() == now.toLocalTime().date())
        return local.toString(u"HH:mm"_s);
    return local.toString(u"dd.MM HH:mm"_s);
}

// The line of the chosen campaign, its subject shortened rather than its time when the box is narrow; the
// drop-down and the tip show every line in full.
QString _next_time(const WaitingCampaign& campaign, const QDateTime& now)
{
    return campaign.reason == SCHEDULED_START_REASON
               ? u"начало "_s + campaign.until.toLocalTime().toString(u"dd.MM HH:mm"_s)
               : waiting_text(campaign.reason, campaign.until, now);
}

class ScheduleBox final : public QComboBox
{
public:
    static constexpr int SUBJECT_ROLE = Qt::UserRole + 1;
    static constexpr int WHAT_ROLE = Qt::UserRole + 2;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        const int room =
            style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this).width();
        const QString what = currentData(WHAT_ROLE).toString();
        if (!what.isEmpty()) {
            const QString rest = u" — "_s + what;
            const int for_subject = std::max(room - fontMetrics().horizontalAdvance(u"«»"_s + rest) - 4, 24);
            option.currentText =
                u"«"_s + fontMetrics().elidedText(currentData(SUBJECT_ROLE).toString(), Qt::ElideRight, for_subject) +
                u"»"_s + rest;
        }
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
    }
};

} // namespace

QWidget* MainWindow::_build_schedule_row()
{
    // Beside the progress, shown only while something waits: a line of its own would come out of the
    // queue's height, which a laptop screen has none of to spare.
    schedule_row = new QWidget;
    auto* row = new QHBoxLayout(schedule_row);
    row->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(u"Ожидают:"_s);
    title->setStyleSheet(u"font-weight: 600"_s);
    // One line whatever the number: the chosen campaign in full, the others in its drop-down list.
    schedule_list = new ScheduleBox;
    schedule_list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    schedule_list->setMinimumContentsLength(20);
    schedule_list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const auto open_chosen = [this] {
        if (schedule_list->currentIndex() >= 0)
            open_scheduled(schedule_list->currentData().toLongLong());
    };
    auto* open = new QPushButton(u"Открыть"_s);
    open->setObjectName(u"compact"_s);
    open->setToolTip(u"Показать очередь выбранной рассылки"_s);
    connect(open, &QPushButton::clicked, this, open_chosen);
    row->addWidget(title);
    row->addWidget(schedule_list, 1);
    row->addWidget(open);
    schedule_row->hide();
    return schedule_row;
}

QString schedule_line(const WaitingCampaign& campaign, const QDateTime& now)
{
    return u"«%1» — %2"_s.arg(campaign.subject, _next_time(campaign, now));
}

bool continues_by_itself(const WaitingCampaign& campaign, bool consent)
{
    return consent || campaign.reason == SCHEDULED_START_REASON;
}

std::optional<WaitingCampaign> tray_start_for(bool autostart_on, bool tray_available, bool consent,
                                              const std::vector<WaitingCampaign>& waiting)
{
    // Hidden with nothing that goes on by itself, the program would sit unseen doing nothing.
    if (!autostart_on || !tray_available)
        return std::nullopt;
    for (const WaitingCampaign& campaign : waiting) {
        if (continues_by_itself(campaign, consent))
            return campaign;
    }
    return std::nullopt;
}

bool MainWindow::continue_consent() const
{
    const Json agreed = db.setting(CONTINUE_AUTOMATICALLY, false);
    return agreed.is_boolean() && agreed.get<bool>();
}

bool MainWindow::_run_in_progress() const
{
    return worker && worker->isRunning();
}

void MainWindow::show_schedule()
{
    try {
        _show_waiting(waiting_campaigns(db));
    } catch (const std::exception&) {
        // A store that cannot be read now leaves the list as it was; the next look reads it again.
    }
}

void MainWindow::_show_waiting(const std::vector<WaitingCampaign>& waiting)
{
    const QDateTime now = clock->now();
    // Read again every tick: the user's choice in the list outlives it.
    const qint64 chosen_id = schedule_list->currentData().toLongLong();
    schedule_list->clear();
    QStringList lines;
    for (const WaitingCampaign& campaign : waiting) {
        const QString line = schedule_line(campaign, now);
        schedule_list->addItem(line, campaign.id);
        const int row = schedule_list->count() - 1;
        schedule_list->setItemData(row, line, Qt::ToolTipRole);
        schedule_list->setItemData(row, campaign.subject, ScheduleBox::SUBJECT_ROLE);
        schedule_list->setItemData(row, _next_time(campaign, now), ScheduleBox::WHAT_ROLE);
        lines.append(line);
    }
    schedule_list->setToolTip(lines.join(u'\n'));
    // The drop-down shows every line in full, however narrow the box beside the progress is.
    schedule_list->view()->setMinimumWidth(schedule_list->view()->sizeHintForColumn(0) + 24);
    if (const int chosen = schedule_list->findData(chosen_id); chosen >= 0)
        schedule_list->setCurrentIndex(chosen);
    schedule_row->setVisible(!waiting.empty());
    // The lines need the room more than the bar, whose figures stay readable in a narrow one.
    progress->setMaximumWidth(waiting.empty() ? QWIDGETSIZE_MAX : 150);
}

void MainWindow::keep_schedule()
{
    // A command under way (its boxes run nested event loops), any box the user has not answered yet,
    // or the end of the program: next time. A campaign must not start under "Закрыть рассылку?".
    if (busy || closing || QApplication::activeModalWidget())
        return;
    std::vector<WaitingCampaign> waiting;
    bool consent = false;
    try {
        waiting = waiting_campaigns(db);
        consent = continue_consent();
    } catch (const std::exception&) {
        return; // a store that cannot be read now is read again at the next tick
    }
    _show_waiting(waiting);
    const bool running = _run_in_progress();
    const QDateTime now = clock->now();
    const std::optional<WaitingCampaign> due = first_due(waiting, now, [&](const WaitingCampaign& campaign) {
        if (running && campaign.id == current_campaign)
            return false;
        // A wait left from an earlier start needs the consent; one of a run started here does not.
        return !not_ready.contains(campaign.id) &&
               (started_here.contains(campaign.id) || continues_by_itself(campaign, consent));
    });
    if (!due)
        return;
    if (running) {
        // One campaign sends at a time. A run that only waits for a later time lets the due one go
        // first, or it would hold it back for hours; it is picked up again when its own time comes.
        // A paused run is held by the user and keeps its place.
        if (run_waits_until && *run_waits_until > now && !worker->paused())
            worker->give_way();
        return;
    }
    _start_due(*due);
}

void MainWindow::_start_due(const WaitingCampaign& due)
{
    busy = true;
    const std::optional<qint64> shown = current_campaign;
    current_campaign = due.id;
    // Nobody may be at the machine: what keeps the campaign from starting goes to the status line and
    // the tray, once, and the campaign stays on the list until the user changes the settings.
    const auto not_started = [this, &due](const QString& reason) {
        not_ready.insert(due.id);
        const QString text = u"Рассылка «%1» не начата: %2"_s.arg(due.subject, reason);
        statusBar()->showMessage(text);
        Q_EMIT schedule_problem(text);
    };
    QString problem;
    std::optional<std::pair<Row, SmtpLogin>> ready;
    quiet_problem = &problem;
    try {
        ready = _ready_to_continue();
    } catch (const std::exception& error) {
        problem = error_text(error);
    }
    quiet_problem = nullptr;
    busy = false;
    if (!ready) {
        current_campaign = shown;
        not_started(problem);
        return;
    }
    try {
        _skip_left_out(due.id, {});
        load_queue(due.id);
        run_worker(ready->first, ready->second);
    } catch (const std::exception& error) {
        not_started(error_text(error));
    }
}

void MainWindow::open_scheduled(qint64 campaign_id)
{
    if (!_run_in_progress() || current_campaign == campaign_id) {
        open_campaign(campaign_id);
        return;
    }
    // A run that only waits is no reason to keep the user from another campaign: it steps aside and is
    // picked up again at its time.
    if (run_waits_until && !worker->paused()) {
        open_after_give_way = campaign_id;
        worker->give_way();
        return;
    }
    open_campaign(campaign_id); // refused with a word while letters go out
}

void MainWindow::_schedule_ended_run(const QString& status)
{
    // A click that came as the wait ran out opens nothing when this run ends later for another reason.
    if (status != GAVE_WAY)
        open_after_give_way.reset();
    // A run that ended otherwise leaves its campaign completed, stopped or paused, off the schedule; one
    // whose store failed before it could say so must not be started over and over until the settings
    // were looked at.
    if (status != GAVE_WAY && current_campaign)
        not_ready.insert(*current_campaign);
    if (status == GAVE_WAY) {
        if (const std::optional<qint64> wanted = std::exchange(open_after_give_way, std::nullopt))
            open_campaign(*wanted);
    }
    show_schedule();
    // Later, not from within the ended worker's own signal: the next run replaces that worker.
    QTimer::singleShot(0, this, &MainWindow::keep_schedule);
}

QString MainWindow::state_text() const
{
    const QDateTime now = clock->now();
    if (_run_in_progress())
        return run_waits_until ? u"Состояние: ожидание до "_s + when_text(*run_waits_until, now)
                               : u"Состояние: отправка"_s;
    try {
        if (const std::vector<WaitingCampaign> waiting = waiting_campaigns(db); !waiting.empty())
            return u"Состояние: ожидание до "_s + when_text(waiting.front().until, now);
    } catch (const std::exception&) {
    }
    return u"Состояние: готово"_s;
}

QString MainWindow::_tray_text() const
{
    if (_run_in_progress() && !waiting_label->isHidden())
        return waiting_label->text();
    try {
        // Only a campaign that will go on by itself is worth staying in the tray for: one that waits
        // for the user's consent would sit there with nobody to give it.
        const bool consent = continue_consent();
        for (const WaitingCampaign& campaign : waiting_campaigns(db))
            if (started_here.contains(campaign.id) || continues_by_itself(campaign, consent))
                return schedule_line(campaign, clock->now());
    } catch (const std::exception&) {
    }
    return {};
}

} // namespace quillpost

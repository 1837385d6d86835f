#include "ui/campaigns_dialog.h"

#include "core/store/campaign_service.h"
#include "core/store/statuses.h"
#include "ui/main_window.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

QString campaign_status_label(const QString& status, bool closed)
{
    static const QHash<QString, QString> LABELS = {
        {CampaignStatus::draft, u"Черновик"_s},      {CampaignStatus::running, u"Выполняется"_s},
        {CampaignStatus::paused, u"На паузе"_s},     {CampaignStatus::stopped, u"Остановлена"_s},
        {CampaignStatus::completed, u"Завершена"_s},
    };
    const QString label = LABELS.value(status, status);
    return closed ? label + u", закрыта"_s : label;
}

CampaignsDialog::CampaignsDialog(MainWindow& window) : QDialog(&window), window(window)
{
    setWindowTitle(u"Рассылки"_s);
    resize(1100, 520);
    auto* root = new QVBoxLayout(this);
    table = new QTableWidget(0, 10);
    table->setHorizontalHeaderLabels({u"№"_s, u"Создана"_s, u"Тема"_s, u"Аккаунт"_s, u"Статус"_s, u"Отправлено"_s,
                                      u"Ошибок"_s, u"Пропущено"_s, u"Ожидает"_s, u"Ответов"_s});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Stretch);
    connect(table, &QTableWidget::cellDoubleClicked, this, &CampaignsDialog::open_chosen);
    root->addWidget(table, 1);

    auto* buttons = new QHBoxLayout;
    const auto add = [this, buttons](const QString& text, void (CampaignsDialog::*method)()) {
        auto* push = new QPushButton(text);
        connect(push, &QPushButton::clicked, this, method);
        buttons->addWidget(push);
    };
    add(u"Открыть"_s, &CampaignsDialog::open_chosen);
    add(u"Продолжить"_s, &CampaignsDialog::continue_chosen);
    add(u"Повторить ошибки"_s, &CampaignsDialog::retry_chosen);
    add(u"Проверить ответы"_s, &CampaignsDialog::check_chosen);
    add(u"Экспорт"_s, &CampaignsDialog::export_chosen);
    add(u"Закрыть рассылку"_s, &CampaignsDialog::close_chosen);
    buttons->addStretch();
    auto* done = new QPushButton(u"Готово"_s);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(done);
    root->addLayout(buttons);
    refresh();
}

void CampaignsDialog::refresh()
{
    const std::optional<qint64> before = chosen();
    shown = campaign_summaries(window.db);
    table->setRowCount(int(shown.size()));
    for (int row = 0; row < int(shown.size()); ++row) {
        const CampaignSummary& campaign = shown[size_t(row)];
        const QString account = campaign.account_label.isEmpty()
                                    ? campaign.sender_email
                                    : campaign.account_label + u" <"_s + campaign.sender_email + u'>';
        // The store keeps UTC; the user reads the time of their own clock.
        const QDateTime created = stored_utc(campaign.created_at);
        const QStringList cells = {QString::number(campaign.id),
                                   created.isValid() ? created.toLocalTime().toString(u"dd.MM.yyyy HH:mm"_s)
                                                     : campaign.created_at,
                                   campaign.subject,
                                   account,
                                   campaign_status_label(campaign.status, campaign.closed),
                                   QString::number(campaign.sent),
                                   QString::number(campaign.errors),
                                   QString::number(campaign.skipped),
                                   QString::number(campaign.pending),
                                   QString::number(campaign.answered)};
        for (int column = 0; column < int(cells.size()); ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            // A long subject or account is cut to its column: the whole text is a pointer's rest away.
            item->setToolTip(cells[column]);
            table->setItem(row, column, item);
        }
        if (before == campaign.id || (!before && row == 0))
            table->selectRow(row);
    }
    // Everything but the subject as wide as its texts; the subject takes the rest.
    for (int column = 0; column < table->columnCount(); ++column)
        if (column != 2)
            table->resizeColumnToContents(column);
}

std::optional<qint64> CampaignsDialog::chosen() const
{
    const QList<QTableWidgetItem*> items = table->selectedItems();
    if (items.isEmpty() || size_t(items.first()->row()) >= shown.size())
        return std::nullopt;
    return shown[size_t(items.first()->row())].id;
}

void CampaignsDialog::open_chosen()
{
    if (const std::optional<qint64> id = chosen(); id && window.open_campaign(*id))
        accept();
}

void CampaignsDialog::continue_chosen()
{
    const std::optional<qint64> id = chosen();
    if (!id || !window.open_campaign(*id))
        return;
    accept();
    window.resume();
}

void CampaignsDialog::retry_chosen()
{
    const std::optional<qint64> id = chosen();
    if (!id || !window.open_campaign(*id))
        return;
    accept();
    window.retry_errors();
}

void CampaignsDialog::check_chosen()
{
    if (const std::optional<qint64> id = chosen()) {
        window.check_answers_of(*id);
        refresh();
    }
}

void CampaignsDialog::export_chosen()
{
    if (const std::optional<qint64> id = chosen(); id && window.open_campaign(*id))
        window.export_result();
}

void CampaignsDialog::close_chosen()
{
    if (const std::optional<qint64> id = chosen(); id && window.close_campaign(*id))
        refresh();
}

} // namespace quillpost

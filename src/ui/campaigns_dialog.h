#pragma once

#include "core/store/campaign_history.h"

#include <QDialog>

#include <optional>
#include <vector>

class QTableWidget;

namespace quillpost {

class MainWindow;

/// The Russian word for a campaign's status, closed campaigns marked as such.
QString campaign_status_label(const QString& status, bool closed);

/// "Рассылки": every campaign with its counts; opens, continues, retries, exports or closes the chosen one
/// through the window, which owns the queue and the worker.
class CampaignsDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit CampaignsDialog(MainWindow& window);
    Q_DISABLE_COPY_MOVE(CampaignsDialog)

    void refresh();
    /// The campaign of the selected row, if any.
    std::optional<qint64> chosen() const;
    void open_chosen();
    void continue_chosen();
    void retry_chosen();
    /// Reads the chosen campaign's answers, whether or not it is the window's current one.
    void check_chosen();
    void export_chosen();
    void close_chosen();

    QTableWidget* table = nullptr;

private:
    MainWindow& window;
    std::vector<CampaignSummary> shown;
};

} // namespace quillpost

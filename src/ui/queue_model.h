#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QString>

#include <vector>

namespace quillpost {

/// One recipient as the queue view shows it; `status` is the stored value, not its label.
struct QueueRow
{
    qint64 id = 0;
    QString email;
    QString name;
    QString status;
    QString sent_at;
    QString error;
    QString answer_kind; // as stored: "bounce", "reply"...; empty while none was read
    QString answer_text;
};

/// The queue of the current campaign: address, name, status label, sending time, error and answer, one row
/// per recipient in the store's order; the first column carries the recipient's id under Qt::UserRole.
class QueueModel final : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { email_column, name_column, status_column, time_column, error_column, answer_column, column_count };

    explicit QueueModel(QObject* parent = nullptr);
    Q_DISABLE_COPY_MOVE(QueueModel)

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    /// Replaces every row.
    void set_rows(std::vector<QueueRow> rows);
    /// The first row showing recipient `id`, or -1.
    int row_of(qint64 id) const;
    const QueueRow& row(int index) const;
    /// New status and error text of a row; the sending time stays.
    void set_status(int index, const QString& status, const QString& error);
    void set_sent_at(int index, const QString& sent_at);
    /// The greatest sending time of all rows; empty when none was sent.
    const QString& latest_sent_at() const;

private:
    std::vector<QueueRow> rows;
    // Worker reports name a recipient by id; a scan of 100,000 rows per report would be felt.
    QHash<qint64, int> row_by_id;
    // Kept here, since asking the store for it would read every row of the campaign at each report.
    QString latest;
};

} // namespace quillpost

#include "ui/queue_model.h"

#include "core/sending/answer_check.h"
#include "ui/status_labels.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

QueueModel::QueueModel(QObject* parent) : QAbstractTableModel(parent)
{
}

int QueueModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows.size());
}

int QueueModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : column_count;
}

QVariant QueueModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const QueueRow& entry = rows[size_t(index.row())];
    if (role == Qt::UserRole)
        return index.column() == email_column ? QVariant(entry.id) : QVariant();
    // A cut-off address or error text can still be read whole from its tool tip.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole)
        return {};
    switch (index.column()) {
    case email_column:
        return entry.email;
    case name_column:
        return entry.name;
    case status_column:
        return status_label(entry.status);
    case time_column:
        return entry.sent_at;
    case error_column:
        return entry.error;
    case answer_column:
        // The label in the cell; the label and what the answer said in its tool tip.
        if (role == Qt::ToolTipRole && !entry.answer_text.isEmpty())
            return QString(answer_label(entry.answer_kind) + u": "_s + entry.answer_text);
        return answer_label(entry.answer_kind);
    default:
        return {};
    }
}

QVariant QueueModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    static const QString titles[column_count] = {u"Email"_s, u"Имя"_s,    u"Статус"_s,
                                                 u"Время"_s, u"Ошибка"_s, u"Ответ"_s};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < column_count)
        return titles[section];
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags QueueModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsSelectable | Qt::ItemIsEnabled : Qt::NoItemFlags;
}

void QueueModel::set_rows(std::vector<QueueRow> replacement)
{
    beginResetModel();
    rows = std::move(replacement);
    row_by_id.clear();
    latest.clear();
    row_by_id.reserve(qsizetype(rows.size()));
    // Reversed, so that of two rows with one id the upper one wins, as a scan from the top would find.
    for (int index = int(rows.size()) - 1; index >= 0; --index) {
        row_by_id.insert(rows[size_t(index)].id, index);
        latest = std::max(latest, rows[size_t(index)].sent_at);
    }
    endResetModel();
}

int QueueModel::row_of(qint64 id) const
{
    return row_by_id.value(id, -1);
}

const QueueRow& QueueModel::row(int index) const
{
    return rows.at(size_t(index));
}

void QueueModel::set_status(int index, const QString& status, const QString& error)
{
    QueueRow& entry = rows.at(size_t(index));
    entry.status = status;
    entry.error = error;
    Q_EMIT dataChanged(this->index(index, status_column), this->index(index, error_column), {Qt::DisplayRole});
}

void QueueModel::set_sent_at(int index, const QString& sent_at)
{
    rows.at(size_t(index)).sent_at = sent_at;
    latest = std::max(latest, sent_at);
    const QModelIndex cell = this->index(index, time_column);
    Q_EMIT dataChanged(cell, cell, {Qt::DisplayRole});
}

const QString& QueueModel::latest_sent_at() const
{
    return latest;
}

} // namespace quillpost

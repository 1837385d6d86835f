#pragma once

#include "core/store/db.h"
#include "core/store/stop_list.h"

#include <QAbstractTableModel>
#include <QDialog>

#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTableView;

namespace quillpost {

/// The stop list's entries as a table: entry, reason, date.
class StopListModel final : public QAbstractTableModel
{
public:
    using QAbstractTableModel::QAbstractTableModel;
    void set_entries(std::vector<StopEntry> entries);
    const StopEntry& entry(int row) const;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<StopEntry> entries;
};

/// "Стоп-лист": addresses and domains that never get a letter; every change is stored at once.
class StopListDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit StopListDialog(Database& db, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(StopListDialog)

    /// Adds every address or "@domain" of the input box (one a line, or separated by commas or semicolons).
    void add_typed();
    /// Adds the clipboard's text the same way.
    void paste();
    /// Adds the addresses of a TXT, CSV or XLSX file the user picks.
    void import_file();
    /// Writes the list to a CSV (with reasons and dates) or TXT file the user names.
    void export_file();
    void remove_selected();
    void refresh();

    QLineEdit* search = nullptr;
    QPlainTextEdit* input = nullptr;
    QTableView* table = nullptr;
    StopListModel* model = nullptr;
    QLabel* count = nullptr;
    /// The texts the last addition refused, one a line; hidden when none.
    QPlainTextEdit* malformed = nullptr;
    QLabel* malformed_label = nullptr;
    QCheckBox* dead_addresses = nullptr;

private:
    void _added(const StopAddMany& result);

    StopList list;
};

/// Splits typed or pasted text into entries: lines, commas, semicolons and white space part them.
QStringList split_entries(const QString& text);

} // namespace quillpost

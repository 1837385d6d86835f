#include "ui/stop_list_dialog.h"

#include "core/export/report_service.h"
#include "core/import/import_service.h"
#include "core/text/error.h"
#include "ui/dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTableView>
#include <QThread>
#include <QVBoxLayout>

#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

const QString TITLE = u"Стоп-лист"_s;
const QString MANUAL_REASON = u"Добавлен вручную"_s;

// Quotes a CSV field when it holds a separator, a quote or a line break (RFC 4180 section 2).
// Runs `work` beside the dialog while it waits in a local loop, so that a large file does not freeze it.
void beside(QWidget* dialog, const std::function<void()>& work)
{
    std::exception_ptr failure;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    QEventLoop loop;
    QObject::connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    dialog->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    thread->start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    thread->wait();
    QApplication::restoreOverrideCursor();
    dialog->setEnabled(true);
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

QStringList split_entries(const QString& text)
{
    static const QRegularExpression SEPARATORS(u"[\\s,;]+"_s);
    return text.split(SEPARATORS, Qt::SkipEmptyParts);
}

void StopListModel::set_entries(std::vector<StopEntry> given)
{
    beginResetModel();
    entries = std::move(given);
    endResetModel();
}

const StopEntry& StopListModel::entry(int row) const
{
    return entries.at(size_t(row));
}

int StopListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(entries.size());
}

int StopListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant StopListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::ToolTipRole))
        return {};
    const StopEntry& shown = entries[size_t(index.row())];
    switch (index.column()) {
    case 0:
        return shown.entry;
    case 1:
        return shown.reason;
    default:
        // To the minute in the table; the full time with its offset in the tool tip.
        return role == Qt::ToolTipRole ? shown.added_at : shown.added_at.left(16).replace(u'T', u' ');
    }
}

QVariant StopListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const QStringList NAMES = {u"Адрес или домен"_s, u"Причина"_s, u"Добавлен"_s};
    return NAMES.value(section);
}

StopListDialog::StopListDialog(Database& db, QWidget* parent) : QDialog(parent), list(db)
{
    setWindowTitle(TITLE);
    resize(820, 560);
    auto* root = new QVBoxLayout(this);
    root->addWidget(new QLabel(u"Адресам и доменам (вида @example.ru) из этого списка письма не отправляются."_s));

    auto* add_row = new QHBoxLayout;
    input = new QPlainTextEdit;
    input->setPlaceholderText(u"ivan@example.ru или @example.ru — по одному на строку или через запятую"_s);
    input->setFixedHeight(64);
    add_row->addWidget(input, 1);
    auto* add_buttons = new QVBoxLayout;
    const auto button = [this](const QString& text, void (StopListDialog::*method)()) {
        auto* push = new QPushButton(text);
        connect(push, &QPushButton::clicked, this, method);
        return push;
    };
    add_buttons->addWidget(button(u"Добавить"_s, &StopListDialog::add_typed));
    add_buttons->addWidget(button(u"Вставить из буфера"_s, &StopListDialog::paste));
    add_row->addLayout(add_buttons);
    root->addLayout(add_row);

    malformed_label = new QLabel;
    malformed_label->setStyleSheet(u"color:#b42318"_s);
    malformed = new QPlainTextEdit;
    malformed->setReadOnly(true);
    malformed->setFixedHeight(56);
    malformed_label->hide();
    malformed->hide();
    root->addWidget(malformed_label);
    root->addWidget(malformed);

    auto* search_row = new QHBoxLayout;
    search = new QLineEdit;
    search->setPlaceholderText(u"Поиск по адресу, домену или причине"_s);
    search->setClearButtonEnabled(true);
    connect(search, &QLineEdit::textChanged, this, &StopListDialog::refresh);
    search_row->addWidget(search, 1);
    count = new QLabel;
    search_row->addWidget(count);
    root->addLayout(search_row);

    model = new StopListModel(this);
    table = new QTableView;
    table->setModel(model);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    table->setColumnWidth(0, 260);
    table->setColumnWidth(2, 140);
    root->addWidget(table, 1);

    dead_addresses = new QCheckBox(u"Добавлять в стоп-лист адреса, которых по ответу сервера не существует"_s);
    dead_addresses->setChecked(dead_addresses_kept(db));
    connect(dead_addresses, &QCheckBox::toggled, this, [this](bool on) {
        list.db.set_setting(DEAD_ADDRESSES_SETTING, on);
    });
    root->addWidget(dead_addresses);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(button(u"Импорт…"_s, &StopListDialog::import_file));
    bottom->addWidget(button(u"Экспорт…"_s, &StopListDialog::export_file));
    bottom->addWidget(button(u"Удалить выбранные"_s, &StopListDialog::remove_selected));
    bottom->addStretch();
    auto* done = new QPushButton(u"Готово"_s);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    bottom->addWidget(done);
    root->addLayout(bottom);
    refresh();
}

void StopListDialog::refresh()
{
    model->set_entries(list.search(search->text()));
    count->setText(u"Записей: "_s + QString::number(list.size()));
}

void StopListDialog::_added(const StopAddMany& result)
{
    const bool refused = !result.malformed.isEmpty();
    malformed_label->setText(
        refused ? u"Не добавлены — не адрес и не домен вида @example.ru: %1"_s.arg(result.malformed.size())
                : QString());
    malformed->setPlainText(result.malformed.join(u'\n'));
    malformed_label->setVisible(refused);
    malformed->setVisible(refused);
    refresh();
}

void StopListDialog::add_typed()
{
    try {
        const StopAddMany result = list.add_many(split_entries(input->toPlainText()), MANUAL_REASON);
        _added(result);
        input->setPlainText(result.malformed.join(u'\n')); // what was refused stays to be corrected
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, TITLE, error_text(error));
    }
}

void StopListDialog::paste()
{
    try {
        _added(list.add_many(split_entries(QApplication::clipboard()->text()), MANUAL_REASON));
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, TITLE, error_text(error));
    }
}

void StopListDialog::import_file()
{
    const QString path =
        Dialogs::current().open_file_name(this, u"Импорт в стоп-лист"_s, u"Таблицы (*.txt *.csv *.xlsx)"_s);
    if (path.isEmpty())
        return;
    try {
        StopAddMany result;
        const QString reason = u"Импорт из файла "_s + QFileInfo(path).fileName();
        beside(this, [&] {
            result = list.add_many(address_cells(read_import(path)), reason);
        });
        _added(result);
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, u"Ошибка импорта"_s, error_text(error));
    }
}

void StopListDialog::export_file()
{
    QString filter;
    const QString path = Dialogs::current().save_file_name(this, u"Экспорт стоп-листа"_s, u"stop-list.csv"_s,
                                                           u"CSV (*.csv);;Текст (*.txt)"_s, &filter);
    if (path.isEmpty())
        return;
    const bool plain = path.endsWith(u".txt"_s, Qt::CaseInsensitive);
    QByteArray bytes;
    if (plain) {
        for (const StopEntry& entry : list.entries())
            bytes += (entry.entry + u"\r\n"_s).toUtf8();
    } else {
        // The result export's CSV: a BOM, so that spreadsheet programs read the Russian reasons as UTF-8.
        QList<QStringList> rows{{u"email"_s, u"reason"_s, u"added_at"_s}};
        for (const StopEntry& entry : list.entries())
            rows.append({entry.entry, entry.reason, entry.added_at});
        bytes = csv_bytes(rows);
    }
    QSaveFile file(path);
    const bool written = file.open(QIODevice::WriteOnly) && file.write(bytes) >= 0 && file.commit();
    if (!written)
        Dialogs::current().critical(this, u"Ошибка экспорта"_s,
                                    u"Не удалось записать файл «%1»: %2"_s.arg(path, file.errorString()));
}

void StopListDialog::remove_selected()
{
    QStringList chosen;
    for (const QModelIndex& index : table->selectionModel()->selectedRows())
        chosen.append(model->entry(index.row()).entry);
    if (chosen.isEmpty())
        return;
    try {
        list.remove(chosen);
        refresh();
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, TITLE, error_text(error));
    }
}

} // namespace quillpost

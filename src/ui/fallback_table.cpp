#include "ui/fallback_table.h"

#include <QHeaderView>
#include <QSignalBlocker>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

FallbackTable::FallbackTable(QWidget* parent) : QTableWidget(0, 2, parent)
{
    setHorizontalHeaderLabels({u"Поле"_s, u"Если пусто"_s});
    verticalHeader()->hide();
    // Two rows under the header within the attachment list's height: the sheet's padding for editors
    // and Qt's row height would leave room for one.
    setStyleSheet(u"QTableView { padding: 0px; } QHeaderView::section { padding: 2px 6px; }"_s);
    verticalHeader()->setMinimumSectionSize(0);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
    horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    horizontalHeader()->setHighlightSections(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::AllEditTriggers);
    setWordWrap(false);
    setToolTip(u"Текст, который попадёт в письмо вместо поля, если у получателя оно пустое или его нет"_s);
    connect(this, &QTableWidget::itemChanged, this, &FallbackTable::_keep);
}

void FallbackTable::set_placeholders(const QStringList& wanted)
{
    if (wanted == names)
        return;
    names = wanted;
    const QSignalBlocker blocker(this);
    setRowCount(int(names.size()));
    for (int row = 0; row < rowCount(); ++row) {
        auto* field = new QTableWidgetItem(u'{' + names[row] + u'}');
        field->setFlags(Qt::ItemIsEnabled);
        setItem(row, 0, field);
        setItem(row, 1, new QTableWidgetItem(texts.value(names[row])));
    }
}

QStringList FallbackTable::placeholders() const
{
    return names;
}

QString FallbackTable::text(const QString& name) const
{
    return texts.value(name);
}

void FallbackTable::set_text(const QString& name, const QString& value)
{
    texts.insert(name, value);
    const qsizetype row = names.indexOf(name);
    if (row >= 0)
        item(int(row), 1)->setText(value);
}

TextMap FallbackTable::fallbacks() const
{
    TextMap map;
    for (const QString& name : names) {
        const QString value = texts.value(name);
        if (!value.isEmpty())
            map[name] = value;
    }
    return map;
}

void FallbackTable::set_fallbacks(const TextMap& given)
{
    texts.clear();
    for (const auto& [name, value] : given)
        texts.insert(name, value);
    const QSignalBlocker blocker(this);
    for (int row = 0; row < rowCount(); ++row)
        item(row, 1)->setText(texts.value(names[row]));
}

void FallbackTable::_keep(QTableWidgetItem* changed)
{
    if (changed->column() == 1 && changed->row() < names.size())
        texts.insert(names[changed->row()], changed->text());
}

} // namespace quillpost

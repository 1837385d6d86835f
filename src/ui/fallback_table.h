#pragma once

#include "core/text/recipient.h"

#include <QHash>
#include <QStringList>
#include <QTableWidget>

namespace quillpost {

/// The composer's table "Если пусто": one row per placeholder the letter uses, each with the text that
/// stands in where a recipient's value is empty. A text typed for a placeholder outlives its row, so a
/// placeholder deleted and written again gets it back.
class FallbackTable final : public QTableWidget
{
    Q_OBJECT

public:
    explicit FallbackTable(QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(FallbackTable)

    /// One row per name (without braces), in their order.
    void set_placeholders(const QStringList& names);
    QStringList placeholders() const;
    /// The text of `name`'s row, also while it has none.
    QString text(const QString& name) const;
    void set_text(const QString& name, const QString& text);
    /// The rows' texts that are not empty, by name in row order: what rendering takes.
    TextMap fallbacks() const;
    /// Replaces every text kept, shown or not, with `texts`.
    void set_fallbacks(const TextMap& texts);

private:
    void _keep(QTableWidgetItem* item);

    QStringList names;
    QHash<QString, QString> texts;
};

} // namespace quillpost

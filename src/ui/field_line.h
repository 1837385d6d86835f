#pragma once

#include <QLabel>
#include <QStringList>

namespace quillpost {

/// The composer's line of the placeholders a list can fill, each a link that hands it on. It keeps to one
/// line of text whatever their number: what does not fit goes behind a "…" that lists the rest.
class FieldLine final : public QLabel
{
    Q_OBJECT

public:
    explicit FieldLine(QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(FieldLine)

    /// Shows the placeholders named `names` (without braces), in their order.
    void set_names(const QStringList& names);
    const QStringList& names() const;
    /// How many of them fit on the line beside the "…".
    qsizetype shown() const;

Q_SIGNALS:
    /// The user picked a placeholder, given as it is written in a letter.
    void chosen(const QString& placeholder);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _lay_out();
    void _follow(const QString& link);

    QStringList fields;
    qsizetype fitting = 0;
};

} // namespace quillpost

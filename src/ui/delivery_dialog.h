#pragma once

#include "core/sending/delivery_check.h"

#include <QDialog>

class QLabel;

namespace quillpost {

/// The headline of a check: where the letter is, in a few words.
QString delivery_headline(const DeliveryPlace& place);

/// "Проверка доставки": where the test letter landed and what each check and record says.
class DeliveryDialog final : public QDialog
{
    Q_OBJECT

public:
    DeliveryDialog(const DeliveryReport& report, const SentTestLetter& letter, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(DeliveryDialog)

    QLabel* headline = nullptr;
    /// One label per line of the verdict, in order: the topic, the value and the meaning.
    QList<QLabel*> lines;
};

} // namespace quillpost

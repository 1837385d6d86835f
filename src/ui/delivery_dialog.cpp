#include "ui/delivery_dialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

using Mark = VerdictLine::Mark;

QString colour_of(Mark mark)
{
    switch (mark) {
    case Mark::good:
        return u"#16833d"_s;
    case Mark::warning:
        return u"#b54708"_s;
    case Mark::bad:
        return u"#b42318"_s;
    case Mark::unknown:
        break;
    }
    return u"#7b8794"_s;
}

// Read by screen readers and seen by those who do not tell the colours apart.
QString sign_of(Mark mark)
{
    switch (mark) {
    case Mark::good:
        return u"✔"_s;
    case Mark::warning:
        return u"!"_s;
    case Mark::bad:
        return u"✘"_s;
    case Mark::unknown:
        break;
    }
    return u"?"_s;
}

QLabel* wrapped(const QString& html)
{
    auto* label = new QLabel(html);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

QString delivery_headline(const DeliveryPlace& place)
{
    switch (place.where) {
    case DeliveryPlace::Where::inbox:
        return u"Письмо во «Входящих»"_s;
    case DeliveryPlace::Where::junk:
        return u"Письмо в папке «%1»"_s.arg(place.folder);
    case DeliveryPlace::Where::not_found:
    case DeliveryPlace::Where::cancelled:
        break;
    }
    return u"Письмо не найдено"_s;
}

DeliveryDialog::DeliveryDialog(const DeliveryReport& report, const SentTestLetter& letter, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(u"Проверка доставки"_s);
    setMinimumWidth(600);
    auto* layout = new QVBoxLayout(this);
    const Mark place_mark = report.lines.isEmpty() ? Mark::unknown : report.lines.first().mark;
    headline = new QLabel(delivery_headline(report.place));
    headline->setStyleSheet(u"font-size:16px; font-weight:600; color:%1"_s.arg(colour_of(place_mark)));
    layout->addWidget(headline);
    auto* about = wrapped(u"Тестовое письмо, отправленное в %1 с адреса %2. Искали в вашем ящике по его "
                          u"Message-ID; письма и их отметки не изменены."_s.arg(
                              letter.sent_at.toLocalTime().toString(u"HH:mm"_s), letter.sender_email.toHtmlEscaped()));
    about->setStyleSheet(u"color:#52606d"_s);
    layout->addWidget(about);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    grid->setColumnStretch(1, 1);
    int row = 0;
    for (const VerdictLine& line : report.lines) {
        auto* sign = new QLabel(sign_of(line.mark));
        sign->setStyleSheet(u"color:%1; font-weight:700; font-size:15px"_s.arg(colour_of(line.mark)));
        sign->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        sign->setMinimumWidth(18);
        auto* text = wrapped(u"<b>%1:</b> %2<br><span style=\"color:#52606d\">%3</span>"_s.arg(
            line.topic.toHtmlEscaped(), line.value.toHtmlEscaped(), line.meaning.toHtmlEscaped()));
        grid->addWidget(sign, row, 0);
        grid->addWidget(text, row, 1);
        lines.append(text);
        ++row;
    }
    layout->addLayout(grid);
    layout->addStretch();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    buttons->button(QDialogButtonBox::Close)->setText(u"Закрыть"_s);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Wrapped labels ask for the height of a narrower width than the dialog opens with.
    const int width = minimumWidth();
    if (const int height = layout->totalHeightForWidth(width); height > 0)
        resize(width, height);
}

} // namespace quillpost

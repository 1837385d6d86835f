#include "ui/guide_dialog.h"

#include <QDialogButtonBox>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const QString GUIDE_SOURCE = u"qrc:/quillpost/guide/guide.html"_s;

namespace {

constexpr QSize WANTED{780, 640};
// The title bar and borders, which are not known before the dialog is shown.
constexpr QSize FRAME_RESERVE{16, 39};

} // namespace

GuideDialog::GuideDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(u"Справка Quillpost"_s);
    auto* layout = new QVBoxLayout(this);
    view = new QTextBrowser;
    // Sections link to each other; an address on the web opens in the browser, never in place of the guide.
    view->setOpenExternalLinks(true);
    view->setSource(QUrl(GUIDE_SOURCE));
    layout->addWidget(view);
    buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    const QScreen* screen = parent ? parent->screen() : this->screen();
    const QSize room = screen->availableGeometry().size() - FRAME_RESERVE;
    resize(WANTED.boundedTo(room));
}

} // namespace quillpost

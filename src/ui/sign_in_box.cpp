#include "ui/sign_in_box.h"

#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

// The answer may come back before the box is shown (a browser that was already open is quick), so
// the box listens before the browser is asked to open the consent page. The address stays on view for
// a desktop whose browser does not open by itself.
SignInResult sign_in_through_browser(QWidget* parent, OAuthSignIn& sign_in, const QString& provider_name)
{
    QDialog box(parent);
    box.setWindowTitle(u"Вход через "_s + provider_name);
    box.setMinimumWidth(520);
    auto* layout = new QVBoxLayout(&box);
    auto* text = new QLabel;
    layout->addWidget(text);
    auto* address = new QLineEdit(sign_in.url().toString(QUrl::FullyEncoded));
    address->setReadOnly(true);
    address->setCursorPosition(0);
    layout->addWidget(address);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, &box);
    buttons->button(QDialogButtonBox::Cancel)->setText(u"Отмена"_s);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);

    SignInResult result;
    bool answered = false;
    QObject::connect(&sign_in, &OAuthSignIn::succeeded, &box, [&](const OAuthTokens& tokens) {
        result.tokens = tokens;
        answered = true;
        box.accept();
    });
    QObject::connect(&sign_in, &OAuthSignIn::failed, &box, [&](const QString& error, OAuthError::Kind kind) {
        // Declining on the consent page is the user's own choice, not a failure to report.
        if (kind != OAuthError::Kind::cancelled)
            result.error = error;
        answered = true;
        box.reject();
    });
    const bool opened = QDesktopServices::openUrl(sign_in.url());
    text->setText(opened
                      ? u"Завершите вход в открывшемся окне браузера. Quillpost ждёт ответа "_s + provider_name + u"…"_s
                      : u"Браузер не открылся сам. Откройте в нём этот адрес и завершите вход:"_s);
    if (!answered && box.exec() != QDialog::Accepted && !answered)
        sign_in.cancel(); // the user gave up; a late answer from the browser finds no one listening
    return result;
}

} // namespace quillpost

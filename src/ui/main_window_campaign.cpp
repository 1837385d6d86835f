#include "ui/main_window.h"

#include "services/account_service.h"
#include "services/credential_service.h"
#include "ui/dialogs.h"
#include "ui/settings_dialog.h"

#include <QLabel>

using namespace Qt::Literals::StringLiterals;

// The sending side of the window: sender line, test letter, campaign start and control.

namespace quillpost
{

void MainWindow::_migrate_legacy_account()
{
    migrate_legacy_account(db, *accounts, *credentials);
}

void MainWindow::refresh_sender()
{
    const std::optional<Row> account = accounts->active();
    if (!account) {
        sender->setText(u"Почтовый аккаунт не настроен"_s);
        return;
    }
    sender->setText(account->text(u"sender_name") + u"  <"_s + account->text(u"email") + u"> — "_s +
                    account->text(u"provider"));
}

void MainWindow::open_settings()
{
    try {
        SettingsDialog dialog(db, *credentials, this);
        if (dialog.exec() != QDialog::Accepted)
            return;
        refresh_sender();
        smtp_state->setText(u"● Не проверено"_s); // the colour stays as it was
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, u"Ошибка"_s, QString::fromUtf8(error.what()));
    }
}

void MainWindow::send_test()
{
}

void MainWindow::start_campaign()
{
}

void MainWindow::pause()
{
}

void MainWindow::resume()
{
}

void MainWindow::stop()
{
}

void MainWindow::restore_campaign()
{
}

} // namespace quillpost

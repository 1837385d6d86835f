#pragma once

#include "core/store/account_service.h"
#include "core/store/imap_settings.h"
#include "core/store/sending_limits.h"

#include <QDialog>

#include <functional>
#include <optional>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;

namespace quillpost {

class CredentialService;
class Database;

/// The mail accounts, the active account, the sending settings and autostart.
class SettingsDialog final : public QDialog
{
    Q_OBJECT

public:
    SettingsDialog(Database& db, CredentialService& credentials, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(SettingsDialog)

    void load_selected(int row);
    void apply_preset(const QString& provider);
    void new_account();
    void delete_account();
    void test_connection();
    void save_account();
    /// Signs in with the provider of the chosen preset in the browser; the account then logs in with
    /// tokens instead of the password once it is saved.
    void sign_in();
    /// Goes back to the password for this account; the stored token goes with the next save.
    void sign_out();
    /// Rebuilds the list and makes the row of `select_id` (or the first row) current.
    void refresh(std::optional<qint64> select_id = std::nullopt);
    /// The account on screen, trimmed, with the address standing in for an empty label and login.
    AccountData data() const;
    /// The sending limits of the account on screen; a spin box at 0 is no limit.
    SendingLimits limits() const;
    /// The account's IMAP server and its option for copies as the form shows them.
    ImapSettings imap_settings() const;
    /// Keeps the sending settings however the dialog ends: they are no part of the account form.
    void done(int result) override;

private:
    void _build_accounts(QGridLayout* grid);
    /// Adds the account form's rows from the top; returns the number of rows it took.
    int _build_form(QGridLayout* grid);
    void _build_common(QGridLayout* grid);
    void _select_text(QComboBox* combo, const QString& text);
    void _show_imap(const ImapSettings& settings);
    void _guard(const std::function<void()>& command);
    /// The interval, retries and retry delay as the spin boxes show them.
    void _store_sending();
    /// Shows the sign-in row for presets that have a provider, in the state the form is in.
    void _show_sign_in();
    /// Asks before a login would go unencrypted to another machine, unless the user agreed for this
    /// server already; marks `account` allowed on Yes. False when the user declined.
    bool _confirm_plain_login(AccountData& account);

public:
    Database& db;
    CredentialService& credentials;
    AccountService accounts;
    std::optional<qint64> current_id;
    /// How the account on screen logs in (AUTH_PASSWORD or AUTH_SIGN_IN); a change of preset leaves the
    /// sign-in behind.
    QString auth = AUTH_PASSWORD;
    /// How the account logged in when it was loaded: a save that leaves the sign-in removes its token.
    QString stored_auth = AUTH_PASSWORD;
    /// The refresh token of a sign-in made in this dialog, kept in memory until the account is saved.
    QString pending_token;
    /// The server the user allowed the account on screen to log in to unencrypted; empty while not allowed.
    QString plain_login_host;

    QListWidget* list = nullptr;
    QPushButton* add_btn = nullptr;
    QPushButton* delete_btn = nullptr;
    QLineEdit* label = nullptr;
    QComboBox* provider = nullptr;
    QLineEdit* email = nullptr;
    QLineEdit* name = nullptr;
    QLineEdit* username = nullptr;
    QLineEdit* password = nullptr;
    QWidget* sign_in_row = nullptr;
    QPushButton* sign_in_btn = nullptr;
    QPushButton* sign_out_btn = nullptr;
    QLabel* sign_in_state = nullptr;
    QLineEdit* host = nullptr;
    QSpinBox* port = nullptr;
    QComboBox* security = nullptr;
    QCheckBox* enabled = nullptr;
    QCheckBox* save_sent_copies = nullptr;
    QLineEdit* imap_host = nullptr;
    QSpinBox* imap_port = nullptr;
    QComboBox* imap_security = nullptr;
    QSpinBox* per_day = nullptr;
    QSpinBox* per_hour = nullptr;
    QSpinBox* resume_after = nullptr;
    QCheckBox* random_interval = nullptr;
    QPushButton* test_btn = nullptr;
    QPushButton* save_btn = nullptr;
    QSpinBox* interval = nullptr;
    QSpinBox* retries = nullptr;
    QSpinBox* retry_delay = nullptr;
    QCheckBox* autostart = nullptr;
    QLineEdit* data_folder = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

} // namespace quillpost

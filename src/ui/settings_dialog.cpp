#include "ui/settings_dialog.h"

#include "core/auth/credential_service.h"
#include "core/auth/oauth_service.h"
#include "core/mail/smtp_service.h"
#include "core/platform/autostart_service.h"
#include "core/store/db.h"
#include "ui/dialogs.h"
#include "ui/sign_in_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

QSpinBox* spin_box(int minimum, int maximum, const QString& suffix, int value)
{
    auto* box = new QSpinBox;
    box->setRange(minimum, maximum);
    box->setSuffix(suffix);
    box->setValue(value);
    return box;
}

constexpr int LIST_COLUMN = 0;
constexpr int LABEL_COLUMN = 1;
constexpr int FIELD_COLUMN = 2;

// One form row: a label (none for a check box) and its field; `alignment` keeps a short field at its
// natural width.
void add_row(QGridLayout* grid, int row, const QString& text, QWidget* field, Qt::Alignment alignment = {})
{
    if (!text.isEmpty()) {
        auto* caption = new QLabel(text);
        caption->setBuddy(field);
        grid->addWidget(caption, row, LABEL_COLUMN);
    }
    grid->addWidget(field, row, FIELD_COLUMN, alignment);
}

const QString MUTED = u"color:#6b7280"_s;
const QString SIGNED_IN = u"color:#15803d"_s;
const QString SENT_COPIES_TIP = u"Каждое принятое сервером письмо кладётся по IMAP в папку «Отправленные» этого "
                                u"ящика. Gmail и Microsoft 365 сохраняют такие копии сами."_s;
const QString SENT_COPIES_READ_ONLY_TIP = u"Вход через Яндекс даёт программе только чтение почты: копии в "
                                          u"«Отправленные» сохраняются при входе по паролю приложения."_s;

const QString PLAIN_LOGIN_QUESTION =
    u"Пароль будет передан без шифрования: сервер %1 находится не на этом компьютере, и по дороге к нему пароль "
    u"сможет прочитать любой, кто видит сетевой трафик. Если сервер поддерживает SSL или STARTTLS, лучше выбрать их."
    u"\n\nРазрешить для этого аккаунта вход без шифрования?"_s;

SmtpConfig smtp_config(const AccountData& account)
{
    SmtpConfig config;
    config.host = account.host;
    config.port = account.port;
    config.use_ssl = account.security == u"SSL";
    config.security = account.security;
    config.plain_login_allowed = account.plain_login_allowed;
    return config;
}

QString item_text(const Row& account)
{
    const QString mark = account.integer(u"enabled") != 0 ? u"✓ "_s : u"○ "_s;
    return mark + account.text(u"label") + u" — "_s + account.text(u"email");
}

} // namespace

SettingsDialog::SettingsDialog(Database& db, CredentialService& credentials, QWidget* parent)
    : QDialog(parent), db(db), credentials(credentials), accounts(db)
{
    setWindowTitle(u"Почтовые аккаунты и отправка"_s);
    setMinimumWidth(680);
    auto* root = new QVBoxLayout(this);
    // One grid for the list column and both forms, so that the labels of the account form and of
    // the common settings share one column and their fields start at one edge.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setColumnStretch(LIST_COLUMN, 1);
    grid->setColumnStretch(FIELD_COLUMN, 2);
    _build_accounts(grid);
    _build_common(grid);
    root->addLayout(grid);
    root->addStretch();
    buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The standard Close button rejects; here it ends the dialog as accepted, so that the window
    // refreshes its sender line. Escape and the title bar's close button still reject.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::accept);
    root->addWidget(buttons);

    refresh();
    if (list->count() == 0)
        new_account();
}

void SettingsDialog::_build_accounts(QGridLayout* grid)
{
    const int rows = _build_form(grid);
    list = new QListWidget;
    grid->addWidget(list, 0, LIST_COLUMN, rows - 1, 1);
    auto* list_buttons = new QHBoxLayout;
    list_buttons->setSpacing(8);
    add_btn = new QPushButton(u"Добавить"_s);
    delete_btn = new QPushButton(u"Удалить"_s);
    list_buttons->addWidget(add_btn);
    list_buttons->addWidget(delete_btn);
    grid->addLayout(list_buttons, rows - 1, LIST_COLUMN);

    connect(list, &QListWidget::currentRowChanged, this, &SettingsDialog::load_selected);
    connect(provider, &QComboBox::currentTextChanged, this, &SettingsDialog::apply_preset);
    connect(add_btn, &QPushButton::clicked, this, &SettingsDialog::new_account);
    connect(delete_btn, &QPushButton::clicked, this, &SettingsDialog::delete_account);
    connect(test_btn, &QPushButton::clicked, this, &SettingsDialog::test_connection);
    connect(save_btn, &QPushButton::clicked, this, &SettingsDialog::save_account);
    connect(sign_in_btn, &QPushButton::clicked, this, &SettingsDialog::sign_in);
    connect(sign_out_btn, &QPushButton::clicked, this, &SettingsDialog::sign_out);
}

int SettingsDialog::_build_form(QGridLayout* grid)
{
    label = new QLineEdit;
    provider = new QComboBox;
    for (const Preset& preset : PRESETS)
        provider->addItem(preset.provider);
    email = new QLineEdit;
    name = new QLineEdit;
    username = new QLineEdit;
    password = new QLineEdit;
    password->setEchoMode(QLineEdit::Password);
    password->setPlaceholderText(u"пусто — не менять"_s);
    host = new QLineEdit;
    port = spin_box(1, 65535, QString(), 465);
    security = new QComboBox;
    security->addItems({u"SSL"_s, u"STARTTLS"_s, u"Без шифрования"_s});
    enabled = new QCheckBox(u"Аккаунт включён"_s);
    enabled->setChecked(true);
    imap_host = new QLineEdit;
    imap_host->setPlaceholderText(u"для ответов и копий в «Отправленные»"_s);
    imap_port = spin_box(1, 65535, QString(), 993);
    imap_security = new QComboBox;
    imap_security->addItems({u"SSL"_s, u"STARTTLS"_s, u"Без шифрования"_s});
    // Another server typed in names its IMAP server by the usual name, unless the user gave one.
    connect(host, &QLineEdit::editingFinished, this, [this] {
        if (imap_host->text().trimmed().isEmpty())
            imap_host->setText(imap_settings_for(provider->currentText(), host->text()).host);
    });
    save_sent_copies = new QCheckBox(u"Сохранять копии в «Отправленные»"_s);
    save_sent_copies->setToolTip(SENT_COPIES_TIP);
    // 0 is shown in words: an empty limit is none, which is what a spin box at its minimum says.
    per_day = spin_box(0, 1'000'000, u" за 24 ч"_s, 0);
    per_day->setSpecialValueText(u"без лимита за 24 ч"_s);
    per_hour = spin_box(0, 1'000'000, u" в час"_s, 0);
    per_hour->setSpecialValueText(u"без лимита в час"_s);
    resume_after = spin_box(0, 24 * 60, u" мин"_s, 0);
    resume_after->setSpecialValueText(u"не продолжать"_s);
    random_interval = new QCheckBox(u"Случайный интервал между письмами (±50%)"_s);
    test_btn = new QPushButton(u"Проверить подключение"_s);
    save_btn = new QPushButton(u"Сохранить и выбрать"_s);
    int row = 0;
    add_row(grid, row++, u"Название"_s, label);
    add_row(grid, row++, u"Провайдер"_s, provider);
    add_row(grid, row++, u"Email"_s, email);
    add_row(grid, row++, u"Имя отправителя"_s, name);
    add_row(grid, row++, u"Логин"_s, username);
    add_row(grid, row++, u"Пароль приложения"_s, password);
    // The state goes under the buttons, across the whole field, with room for two lines: beside them,
    // or in a row sized before its text was known, a longer explanation ("… не настроен в этой
    // сборке …") was cut off.
    sign_in_row = new QWidget;
    auto* sign_in_layout = new QVBoxLayout(sign_in_row);
    sign_in_layout->setContentsMargins(0, 0, 0, 0);
    sign_in_layout->setSpacing(4);
    auto* sign_in_buttons = new QHBoxLayout;
    sign_in_buttons->setSpacing(8);
    sign_in_btn = new QPushButton;
    sign_out_btn = new QPushButton(u"Войти по паролю"_s);
    sign_in_state = new QLabel;
    sign_in_state->setWordWrap(true);
    sign_in_state->setMinimumHeight(2 * sign_in_state->fontMetrics().lineSpacing());
    sign_in_buttons->addWidget(sign_in_btn);
    sign_in_buttons->addWidget(sign_out_btn);
    sign_in_buttons->addStretch(1);
    sign_in_layout->addLayout(sign_in_buttons);
    sign_in_layout->addWidget(sign_in_state);
    add_row(grid, row++, QString(), sign_in_row);
    add_row(grid, row++, u"SMTP"_s, host);
    add_row(grid, row++, u"Порт"_s, port, Qt::AlignLeft);
    add_row(grid, row++, u"Защита"_s, security);
    // One row for the whole server: each row more makes the dialog too tall for a laptop screen.
    auto* imap_fields = new QWidget;
    auto* imap_layout = new QHBoxLayout(imap_fields);
    imap_layout->setContentsMargins(0, 0, 0, 0);
    imap_layout->setSpacing(8);
    imap_layout->addWidget(imap_host, 1);
    imap_layout->addWidget(imap_port);
    imap_layout->addWidget(imap_security);
    add_row(grid, row++, u"IMAP"_s, imap_fields);
    // Side by side: one more row would make the dialog too tall for a laptop screen.
    auto* account_options = new QWidget;
    auto* options_layout = new QHBoxLayout(account_options);
    options_layout->setContentsMargins(0, 0, 0, 0);
    options_layout->setSpacing(16);
    options_layout->addWidget(enabled);
    options_layout->addWidget(save_sent_copies);
    options_layout->addStretch(1);
    add_row(grid, row++, QString(), account_options);
    auto* limit_fields = new QWidget;
    auto* limit_layout = new QHBoxLayout(limit_fields);
    limit_layout->setContentsMargins(0, 0, 0, 0);
    limit_layout->setSpacing(8);
    limit_layout->addWidget(per_day);
    limit_layout->addWidget(per_hour);
    limit_layout->addStretch(1);
    add_row(grid, row++, u"Лимит писем"_s, limit_fields);
    auto* resume_fields = new QWidget;
    auto* resume_layout = new QHBoxLayout(resume_fields);
    resume_layout->setContentsMargins(0, 0, 0, 0);
    resume_layout->setSpacing(8);
    auto* resume_caption = new QLabel(u"Продолжать после ограничения сервера через"_s);
    resume_caption->setBuddy(resume_after);
    resume_layout->addWidget(resume_caption);
    resume_layout->addWidget(resume_after);
    resume_layout->addStretch(1);
    add_row(grid, row++, QString(), resume_fields);
    add_row(grid, row++, QString(), random_interval);
    // Both commands under the form: in the label column the wide button would set that column's
    // width for every label of the dialog.
    auto* commands = new QHBoxLayout;
    commands->setSpacing(8);
    commands->addStretch();
    commands->addWidget(test_btn);
    commands->addWidget(save_btn);
    grid->addLayout(commands, row++, LABEL_COLUMN, 1, 2);
    return row;
}

void SettingsDialog::_build_common(QGridLayout* grid)
{
    interval = spin_box(5, 3600, u" сек"_s, db.setting_number(u"interval"_s, 25));
    retries = spin_box(0, 5, QString(), db.setting_number(u"retries"_s, 2));
    retry_delay = spin_box(5, 600, u" сек"_s, db.setting_number(u"retry_delay"_s, 30));
    autostart = new QCheckBox(u"Запускать вместе с Windows"_s);
    autostart->setChecked(autostart::is_enabled());
    data_folder = new QLineEdit(QDir::toNativeSeparators(QFileInfo(db.path()).absolutePath()));
    data_folder->setReadOnly(true);
    int row = grid->rowCount();
    auto* rule = new QFrame;
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Plain);
    rule->setStyleSheet(u"color:#dfe3e8"_s);
    grid->addWidget(rule, row++, LIST_COLUMN, 1, 3);
    // Short numbers keep their natural width instead of stretching across the dialog.
    add_row(grid, row++, u"Интервал"_s, interval, Qt::AlignLeft);
    add_row(grid, row++, u"Повторов"_s, retries, Qt::AlignLeft);
    add_row(grid, row++, u"Задержка повтора"_s, retry_delay, Qt::AlignLeft);
    add_row(grid, row++, QString(), autostart);
    add_row(grid, row++, u"Папка данных"_s, data_folder);
}

void SettingsDialog::_guard(const std::function<void()>& command)
{
    // Qt carries no exception through its event loop: a failure of the database, the credential
    // store or the registry ends the command here, with what was done before it left in place.
    try {
        command();
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, u"Ошибка"_s, error_text(error));
    } catch (...) {
        Dialogs::current().critical(this, u"Ошибка"_s, u"Неизвестная ошибка."_s);
    }
}

void SettingsDialog::_select_text(QComboBox* combo, const QString& text)
{
    const int index = combo->findText(text);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

void SettingsDialog::refresh(std::optional<qint64> select_id)
{
    list->blockSignals(true);
    list->clear();
    for (const Row& account : accounts.all()) {
        auto* item = new QListWidgetItem(item_text(account), list);
        item->setData(Qt::UserRole, account.integer(u"id"));
    }
    list->setCurrentRow(-1);
    list->blockSignals(false);
    for (int row = 0; row < list->count(); ++row) {
        if (!select_id || list->item(row)->data(Qt::UserRole).toLongLong() == *select_id) {
            list->setCurrentRow(row);
            return;
        }
    }
}

void SettingsDialog::load_selected(int row)
{
    if (row < 0)
        return;
    _guard([this, row] {
        const qint64 id = list->item(row)->data(Qt::UserRole).toLongLong();
        const std::optional<Row> account = db.fetch_one(u"SELECT * FROM email_accounts WHERE id=?"_s, {id});
        if (!account)
            return;
        current_id = id;
        label->setText(account->text(u"label"));
        // A change of provider applies its preset here; the stored values below then replace it.
        _select_text(provider, account->text(u"provider"));
        email->setText(account->text(u"email"));
        name->setText(account->text(u"sender_name"));
        username->setText(account->text(u"username"));
        host->setText(account->text(u"host"));
        port->setValue(int(account->integer(u"port")));
        _select_text(security, account->text(u"security"));
        enabled->setChecked(account->integer(u"enabled") != 0);
        const SendingLimits stored_limits = limits_of(*account);
        per_day->setValue(stored_limits.per_day.value_or(0));
        per_hour->setValue(stored_limits.per_hour.value_or(0));
        resume_after->setValue(stored_limits.resume_after_minutes.value_or(0));
        random_interval->setChecked(stored_limits.random_interval);
        _show_imap(imap_settings_of(*account));
        password->clear();
        plain_login_host = account->integer(u"plain_login_allowed") != 0 ? account->text(u"host") : QString();
        stored_auth = account->text(u"auth") == AUTH_SIGN_IN ? AUTH_SIGN_IN : AUTH_PASSWORD;
        auth = stored_auth;
        pending_token.clear();
        _show_sign_in();
    });
}

void SettingsDialog::_show_imap(const ImapSettings& settings)
{
    imap_host->setText(settings.host);
    imap_port->setValue(settings.port);
    _select_text(imap_security, settings.security == u"none"_s ? u"Без шифрования"_s : settings.security);
    save_sent_copies->setChecked(settings.save_sent_copies);
}

ImapSettings SettingsDialog::imap_settings() const
{
    const QString chosen = imap_security->currentText();
    return {imap_host->text().trimmed(), imap_port->value(), chosen == u"Без шифрования"_s ? u"none"_s : chosen,
            save_sent_copies->isChecked()};
}

void SettingsDialog::apply_preset(const QString& provider_name)
{
    const Preset* preset = find_preset(provider_name);
    if (!preset)
        return;
    host->setText(preset->host);
    port->setValue(preset->port);
    _select_text(security, preset->security);
    per_day->setValue(preset->per_day.value_or(0));
    per_hour->setValue(preset->per_hour.value_or(0));
    // Another provider, another mailbox: its server and its default for the copies.
    _show_imap(imap_settings_for(provider_name, preset->host));
    // Runs on every change of preset, and a token of one provider opens no other's server.
    if (auth == AUTH_SIGN_IN) {
        auth = AUTH_PASSWORD;
        pending_token.clear();
    }
    _show_sign_in();
}

void SettingsDialog::new_account()
{
    current_id.reset();
    for (QLineEdit* field : {label, email, name, username, password})
        field->clear();
    plain_login_host.clear();
    const Preset& fallback = PRESETS.front();
    _select_text(provider, fallback.provider);
    auth = stored_auth = AUTH_PASSWORD;
    pending_token.clear();
    apply_preset(fallback.provider); // also when it already was the current provider
    enabled->setChecked(true);
    resume_after->setValue(0);
    random_interval->setChecked(false);
}

void SettingsDialog::_show_sign_in()
{
    const std::optional<OAuthProvider> oauth = oauth_provider_for(provider->currentText());
    sign_in_row->setVisible(oauth.has_value());
    const bool signed_in = oauth && auth == AUTH_SIGN_IN;
    password->setEnabled(!signed_in);
    password->setPlaceholderText(signed_in ? u"не нужен: вход через "_s + oauth->name : u"пусто — не менять"_s);
    // The check box keeps the user's choice; it only says why that choice cannot work with this login.
    const bool copies_writable = !signed_in || sign_in_writes_mail(provider->currentText());
    if (save_sent_copies) {
        save_sent_copies->setEnabled(copies_writable);
        save_sent_copies->setToolTip(copies_writable ? SENT_COPIES_TIP : SENT_COPIES_READ_ONLY_TIP);
    }
    if (!oauth)
        return;
    sign_in_btn->setText((signed_in ? u"Войти снова через "_s : u"Войти через "_s) + oauth->name);
    sign_in_btn->setEnabled(oauth->available());
    sign_out_btn->setVisible(signed_in);
    if (!oauth->available()) {
        sign_in_state->setText(u"Вход через "_s + oauth->name +
                               u" не настроен в этой сборке; используйте пароль приложения."_s);
        sign_in_state->setStyleSheet(MUTED);
    } else if (!signed_in) {
        sign_in_state->setText(u"или вместо пароля"_s);
        sign_in_state->setStyleSheet(MUTED);
    } else if (!pending_token.isEmpty()) {
        sign_in_state->setText(u"✓ Вход выполнен. Сохраните аккаунт."_s);
        sign_in_state->setStyleSheet(SIGNED_IN);
    } else {
        sign_in_state->setText(u"✓ Вход выполнен"_s);
        sign_in_state->setStyleSheet(SIGNED_IN);
    }
}

void SettingsDialog::sign_in()
{
    const std::optional<OAuthProvider> oauth = oauth_provider_for(provider->currentText());
    if (!oauth || !oauth->available())
        return;
    const AccountData account = data();
    if (account.email.isEmpty()) {
        Dialogs::current().warning(this, u"Проверка"_s, u"Укажите email, с которым входите."_s);
        return;
    }
    _guard([&] {
        OAuthSignIn session(*oauth, account.username);
        const SignInResult result = sign_in_through_browser(this, session, oauth->name);
        if (!result.tokens) {
            if (!result.error.isEmpty())
                Dialogs::current().critical(this, u"Вход"_s, result.error);
            return;
        }
        if (result.tokens->refresh_token.isEmpty()) {
            Dialogs::current().critical(
                this, u"Вход"_s, oauth->name + u" не выдал ключ для повторного входа. Попробуйте войти ещё раз."_s);
            return;
        }
        pending_token = result.tokens->refresh_token;
        auth = AUTH_SIGN_IN;
        _show_sign_in();
    });
}

void SettingsDialog::sign_out()
{
    auth = AUTH_PASSWORD;
    pending_token.clear();
    _show_sign_in();
}

AccountData SettingsDialog::data() const
{
    AccountData account;
    account.email = email->text().trimmed();
    account.label = label->text().trimmed();
    if (account.label.isEmpty())
        account.label = account.email;
    account.provider = provider->currentText();
    account.sender_name = name->text().trimmed();
    account.username = username->text().trimmed();
    if (account.username.isEmpty())
        account.username = account.email;
    account.host = host->text().trimmed();
    account.port = port->value();
    account.security = security->currentText();
    account.enabled = enabled->isChecked();
    account.auth = auth == AUTH_SIGN_IN && oauth_provider_for(account.provider) ? AUTH_SIGN_IN : AUTH_PASSWORD;
    account.plain_login_allowed =
        !plain_login_host.isEmpty() && plain_login_host.compare(account.host, Qt::CaseInsensitive) == 0;
    return account;
}

SendingLimits SettingsDialog::limits() const
{
    const auto value = [](const QSpinBox* box) {
        return box->value() > 0 ? std::optional<int>(box->value()) : std::nullopt;
    };
    SendingLimits limits;
    limits.per_day = value(per_day);
    limits.per_hour = value(per_hour);
    limits.resume_after_minutes = value(resume_after);
    limits.random_interval = random_interval->isChecked();
    return limits;
}

bool SettingsDialog::_confirm_plain_login(AccountData& account)
{
    if (login_may_be_sent(smtp_config(account)))
        return true;
    if (!Dialogs::current().question(this, u"Вход без шифрования"_s, PLAIN_LOGIN_QUESTION.arg(account.host)))
        return false;
    plain_login_host = account.host;
    account.plain_login_allowed = true;
    return true;
}

void SettingsDialog::save_account()
{
    _guard([this] {
        AccountData account = data();
        if (account.email.isEmpty() || account.host.isEmpty()) {
            Dialogs::current().warning(this, u"Проверка"_s, u"Укажите email и SMTP-сервер."_s);
            return;
        }
        if (!_confirm_plain_login(account))
            return;
        current_id = accounts.save(account, current_id);
        save_limits(db, *current_id, limits());
        save_imap_settings(db, *current_id, imap_settings());
        if (account.auth == AUTH_SIGN_IN && !pending_token.isEmpty())
            credentials.save_account_token(*current_id, pending_token);
        else if (account.auth == AUTH_PASSWORD && stored_auth == AUTH_SIGN_IN)
            credentials.delete_account_token(*current_id);
        stored_auth = account.auth;
        pending_token.clear();
        if (account.auth == AUTH_PASSWORD && !password->text().isEmpty())
            credentials.save_account(*current_id, password->text());
        db.set_setting(u"active_account_id"_s, *current_id);
        _store_sending();
        autostart::set_enabled(autostart->isChecked());
        refresh(current_id);
        Dialogs::current().information(this, u"Готово"_s, u"Аккаунт сохранён и выбран."_s);
    });
}

void SettingsDialog::_store_sending()
{
    db.set_setting(u"interval"_s, interval->value());
    db.set_setting(u"retries"_s, retries->value());
    db.set_setting(u"retry_delay"_s, retry_delay->value());
}

void SettingsDialog::done(int result)
{
    _guard([this] {
        _store_sending();
    });
    QDialog::done(result);
}

void SettingsDialog::test_connection()
{
    _guard([this] {
        AccountData account = data();
        SmtpLogin login{account.username, {}, nullptr};
        std::shared_ptr<OAuthTokenSource> source;
        QString token;
        if (account.auth == AUTH_SIGN_IN) {
            const std::optional<OAuthProvider> oauth = oauth_provider_for(account.provider);
            token = pending_token;
            if (token.isEmpty() && current_id)
                token = credentials.get_account_token(*current_id).value_or(QString());
            if (token.isEmpty()) {
                Dialogs::current().warning(this, u"Проверка"_s, u"Войдите через "_s + oauth->name + u'.');
                return;
            }
            login.token = source = std::make_shared<OAuthTokenSource>(*oauth, token);
        } else {
            std::optional<QString> secret;
            if (!password->text().isEmpty())
                secret = password->text();
            else if (current_id)
                secret = credentials.get_account(*current_id);
            if (!secret || secret->isEmpty()) {
                Dialogs::current().warning(this, u"Проверка"_s, u"Введите или сохраните пароль приложения."_s);
                return;
            }
            login.password = *secret;
        }
        // A provider may hand out a new refresh token with the access token; the newest is kept.
        const auto keep_newest = [&] {
            if (!source || source->refresh_token() == token)
                return;
            if (!pending_token.isEmpty())
                pending_token = source->refresh_token();
            else
                credentials.save_account_token(*current_id, source->refresh_token());
        };
        if (!_confirm_plain_login(account))
            return;
        // The answer belongs to the account, not to this test: a saved account on the same server keeps it.
        if (account.plain_login_allowed && current_id)
            accounts.allow_plain_login(*current_id, account.host);
        try {
            SmtpService(smtp_config(account)).check(login);
        } catch (const SmtpError& error) {
            keep_newest();
            Dialogs::current().critical(this, u"SMTP"_s, error.text());
            return;
        }
        keep_newest();
        Dialogs::current().information(this, u"SMTP"_s, u"Подключение успешно."_s);
    });
}

void SettingsDialog::delete_account()
{
    if (!current_id)
        return;
    _guard([this] {
        if (!Dialogs::current().question(this, u"Удаление"_s, u"Удалить аккаунт и его пароль?"_s))
            return;
        credentials.delete_account(*current_id);
        credentials.delete_account_token(*current_id);
        accounts.remove(*current_id);
        current_id.reset();
        // The form may stay on screen and be saved as a new account: its sign-in went with the token, and
        // the consent to an unencrypted login went with the account.
        plain_login_host.clear();
        auth = stored_auth = AUTH_PASSWORD;
        pending_token.clear();
        _show_sign_in();
        refresh();
    });
}

} // namespace quillpost

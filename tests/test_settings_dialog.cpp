#include "core/auth/credential_service.h"
#include "core/auth/oauth_service.h"
#include "core/store/account_service.h"
#include "core/store/db.h"
#include "support/fake_authorization_server.h"
#include "support/memory_credential_backend.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_smtp_server.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"
#include "core/store/imap_settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

namespace {

AccountData account(const QString& label, const QString& provider = u"Mail.ru"_s)
{
    return {
        label,         provider, label + u"@example.test"_s, u"Имя"_s, u"login-"_s + label, u"smtp.custom.test"_s, 2525,
        u"STARTTLS"_s, true};
}

QStringList boxes(const ScriptedDialogs& dialogs)
{
    QStringList result;
    for (const ShownBox& box : dialogs.shown)
        result.append(box.kind + u" | "_s + box.title + u" | "_s + box.text);
    return result;
}

QStringList items(const QListWidget* list)
{
    QStringList result;
    for (int row = 0; row < list->count(); ++row)
        result.append(list->item(row)->text());
    return result;
}

QStringList combo_items(const QComboBox* combo)
{
    QStringList result;
    for (int index = 0; index < combo->count(); ++index)
        result.append(combo->itemText(index));
    return result;
}

// Runs `action` on the modal dialog once the window's event loop has opened it.
void when_modal(const std::function<void(SettingsDialog*)>& action)
{
    QTimer::singleShot(0, qApp, [action] {
        auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        action(dialog);
    });
}

const QString OUTLOOK = u"Outlook / Microsoft 365"_s;

} // namespace

// The desktop's browser for "https": fetches the consent page once the sign-in box is up, then follows
// the provider's redirect back to the program's loopback address.
class Browser final : public QObject
{
    Q_OBJECT

public:
    explicit Browser(const FakeAuthorizationServer& server) : server(server)
    {
        QDesktopServices::setUrlHandler(u"https"_s, this, "open");
    }
    ~Browser() override
    {
        QDesktopServices::unsetUrlHandler(u"https"_s);
    }
    Q_DISABLE_COPY_MOVE(Browser)

    QList<QUrl> opened;
    QByteArray page;

public Q_SLOTS:
    void open(const QUrl& url)
    {
        opened.append(url);
        QTimer::singleShot(0, this, [this, url] {
            const QUrl back = server.authorize(url);
            if (!back.isEmpty())
                page = browser_get(back);
        });
    }

private:
    const FakeAuthorizationServer& server;
};

class TestSettingsDialog : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<AccountService> accounts;
    std::unique_ptr<MemoryCredentialScope> store;
    std::unique_ptr<CredentialService> credentials;
    std::unique_ptr<ScriptedDialogsScope> dialogs;
    ScriptedDialogs* shown = nullptr;
    MemoryCredentialBackend* memory = nullptr;

    std::unique_ptr<SettingsDialog> open_dialog()
    {
        return std::make_unique<SettingsDialog>(*db, *credentials);
    }

    void check_form(SettingsDialog& dialog, const QString& host, int port, const QString& security)
    {
        QCOMPARE(dialog.host->text(), host);
        QCOMPARE(dialog.port->value(), port);
        QCOMPARE(dialog.security->currentText(), security);
    }

private Q_SLOTS:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        db = std::make_unique<Database>(dir->filePath(u"quillpost.sqlite3"_s));
        accounts = std::make_unique<AccountService>(*db);
        store = std::make_unique<MemoryCredentialScope>();
        credentials = std::make_unique<CredentialService>();
        dialogs = std::make_unique<ScriptedDialogsScope>();
        shown = &dialogs->get();
        memory = &store->get();
    }

    void cleanup()
    {
        dialogs.reset();
        credentials.reset();
        store.reset();
        accounts.reset();
        db.reset();
        dir.reset();
    }

    void opens_without_accounts_on_a_new_account()
    {
        auto dialog = open_dialog();
        QCOMPARE(dialog->windowTitle(), u"Почтовые аккаунты и отправка"_s);
        QCOMPARE(dialog->minimumWidth(), 680);
        QCOMPARE(dialog->list->count(), 0);
        QCOMPARE(dialog->current_id, std::nullopt);
        QCOMPARE(combo_items(dialog->provider),
                 QStringList({u"Mail.ru"_s, u"Яндекс"_s, u"Gmail"_s, u"Google Workspace"_s, u"Outlook.com"_s,
                              u"Outlook / Microsoft 365"_s, u"Amazon SES"_s, u"Mailgun"_s, u"SendGrid"_s,
                              u"Unisender Go"_s, u"Другой SMTP"_s}));
        QCOMPARE(combo_items(dialog->security), QStringList({u"SSL"_s, u"STARTTLS"_s, u"Без шифрования"_s}));
        QCOMPARE(dialog->provider->currentText(), u"Mail.ru"_s);
        check_form(*dialog, u"smtp.mail.ru"_s, 465, u"SSL"_s);
        QVERIFY(dialog->enabled->isChecked());
        QCOMPARE(dialog->enabled->text(), u"Аккаунт включён"_s);
        QCOMPARE(dialog->password->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog->password->placeholderText(), u"пусто — не менять"_s);
        QCOMPARE(dialog->port->minimum(), 1);
        QCOMPARE(dialog->port->maximum(), 65535);

        for (const auto& [box, minimum, maximum, suffix, value] : {std::tuple{dialog->interval, 5, 3600, u" сек"_s, 25},
                                                                   {dialog->retries, 0, 5, QString(), 2},
                                                                   {dialog->retry_delay, 5, 600, u" сек"_s, 30}}) {
            QCOMPARE(box->minimum(), minimum);
            QCOMPARE(box->maximum(), maximum);
            QCOMPARE(box->suffix(), suffix);
            QCOMPARE(box->value(), value);
        }
        QCOMPARE(dialog->autostart->text(), u"Запускать вместе с Windows"_s);
#ifndef Q_OS_WIN
        QVERIFY(!dialog->autostart->isChecked());
#endif
        QVERIFY(dialog->data_folder->isReadOnly());
        QCOMPARE(dialog->data_folder->text(), QDir::toNativeSeparators(QFileInfo(dir->path()).absoluteFilePath()));
        QCOMPARE(dialog->buttons->standardButtons(), QDialogButtonBox::Close);
        QVERIFY(shown->shown.isEmpty());
    }

    void stored_sending_settings_are_clamped()
    {
        db->set_setting(u"interval"_s, 2);
        db->set_setting(u"retries"_s, 9);
        db->set_setting(u"retry_delay"_s, 45);
        auto dialog = open_dialog();
        QCOMPARE(dialog->interval->value(), 5);
        QCOMPARE(dialog->retries->value(), 5);
        QCOMPARE(dialog->retry_delay->value(), 45);
    }

    void opens_on_the_first_account_by_label()
    {
        accounts->save(account(u"b"_s));
        AccountData disabled = account(u"A"_s, u"Gmail"_s);
        disabled.enabled = false;
        const qint64 first = accounts->save(disabled);
        auto dialog = open_dialog();
        QCOMPARE(items(dialog->list), QStringList({u"○ A — A@example.test"_s, u"✓ b — b@example.test"_s}));
        QCOMPARE(dialog->list->currentRow(), 0);
        QCOMPARE(dialog->list->item(0)->data(256).toLongLong(), first);
        QCOMPARE(dialog->current_id, first);
        QCOMPARE(dialog->label->text(), u"A"_s);
        QCOMPARE(dialog->provider->currentText(), u"Gmail"_s);
        QCOMPARE(dialog->email->text(), u"A@example.test"_s);
        QCOMPARE(dialog->name->text(), u"Имя"_s);
        QCOMPARE(dialog->username->text(), u"login-A"_s);
        QVERIFY(!dialog->enabled->isChecked());
    }

    void stored_values_win_over_the_preset()
    {
        accounts->save(account(u"a"_s, u"Mail.ru"_s));
        AccountData odd = account(u"b"_s, u"Яндекс"_s);
        odd.host = u"smtp.own.test"_s;
        odd.port = 26;
        odd.security = u"Без шифрования"_s;
        accounts->save(odd);
        AccountData unknown = account(u"c"_s, u"Rambler"_s);
        unknown.security = u"TLS 1.3"_s;
        accounts->save(unknown);

        auto dialog = open_dialog();
        dialog->list->setCurrentRow(1);
        QCOMPARE(dialog->provider->currentText(), u"Яндекс"_s);
        check_form(*dialog, u"smtp.own.test"_s, 26, u"Без шифрования"_s);
        // A provider or security text that is no item leaves that box as it was.
        dialog->list->setCurrentRow(2);
        QCOMPARE(dialog->provider->currentText(), u"Яндекс"_s);
        check_form(*dialog, u"smtp.custom.test"_s, 2525, u"Без шифрования"_s);
    }

    void choosing_a_provider_overwrites_the_server()
    {
        accounts->save(account(u"a"_s));
        auto dialog = open_dialog();
        dialog->provider->setCurrentText(u"Другой SMTP"_s);
        check_form(*dialog, QString(), 465, u"SSL"_s);
        dialog->host->setText(u"typed.test"_s);
        dialog->port->setValue(10025);
        dialog->provider->setCurrentText(u"Outlook / Microsoft 365"_s);
        check_form(*dialog, u"smtp.office365.com"_s, 587, u"STARTTLS"_s);
    }

    // A preset fills the limits it publishes and clears them where it publishes none; the stored limits
    // of an account win over its preset's, and 0 is saved as no limit.
    void limits_follow_the_preset_and_are_saved()
    {
        auto dialog = open_dialog();
        QCOMPARE(dialog->per_day->text(), u"300 за 24 ч"_s); // Mail.ru, the default preset
        QCOMPARE(dialog->per_hour->text(), u"без лимита в час"_s);
        QCOMPARE(dialog->resume_after->text(), u"не продолжать"_s);
        QVERIFY(!dialog->random_interval->isChecked());
        for (const auto& [preset, day, hour] : {std::tuple{u"Яндекс"_s, 500, 0}, {u"Google Workspace"_s, 2000, 0},
                                                {u"Outlook / Microsoft 365"_s, 10000, 1800}, {u"SendGrid"_s, 0, 0},
                                                {u"Другой SMTP"_s, 0, 0}}) {
            dialog->provider->setCurrentText(preset);
            QCOMPARE(dialog->per_day->value(), day);
            QCOMPARE(dialog->per_hour->value(), hour);
        }
        dialog->provider->setCurrentText(u"Яндекс"_s);
        dialog->email->setText(u"me@yandex.test"_s);
        dialog->per_day->setValue(450);
        dialog->per_hour->setValue(0);
        dialog->resume_after->setValue(30);
        dialog->random_interval->setChecked(true);
        dialog->save_btn->click();
        const std::optional<Row> row = db->fetch_one(u"SELECT * FROM email_accounts"_s);
        QVERIFY(row->is_null(u"limit_per_hour"));
        SendingLimits expected;
        expected.per_day = 450;
        expected.resume_after_minutes = 30;
        expected.random_interval = true;
        QCOMPARE(limits_of(*row), expected);

        // Reopened: the stored values, not the preset's 500.
        auto again = open_dialog();
        QCOMPARE(again->limits(), expected);
        again->add_btn->click();
        SendingLimits mail_ru;
        mail_ru.per_day = 300;
        QCOMPARE(again->limits(), mail_ru);
    }

    void sent_copies_follow_the_provider_and_are_saved()
    {
        auto dialog = open_dialog();
        QVERIFY(dialog->save_sent_copies->isChecked()); // Mail.ru keeps no copies of its own
        for (const auto& [preset, copies] : {std::pair{u"Gmail"_s, false}, {u"Outlook / Microsoft 365"_s, false},
                                             {u"Яндекс"_s, true}, {u"SendGrid"_s, false}, {u"Другой SMTP"_s, true}}) {
            dialog->provider->setCurrentText(preset);
            QVERIFY2(dialog->save_sent_copies->isChecked() == copies, qPrintable(preset));
        }
        dialog->provider->setCurrentText(u"Яндекс"_s);
        dialog->email->setText(u"me@yandex.test"_s);
        dialog->save_sent_copies->setChecked(false);
        dialog->save_btn->click();
        const ImapSettings stored = imap_settings_of(*db->fetch_one(u"SELECT * FROM email_accounts"_s));
        QCOMPARE(stored.host, u"imap.yandex.ru"_s);
        QVERIFY(!stored.save_sent_copies);

        // Reopened: the stored choice, not the provider's default.
        auto again = open_dialog();
        QVERIFY(!again->save_sent_copies->isChecked());

        // Another server: its IMAP server by the usual name, which the user may correct.
        again->add_btn->click();
        again->provider->setCurrentText(u"Другой SMTP"_s);
        QCOMPARE(again->imap_host->text(), QString());
        again->email->setText(u"me@example.org"_s);
        again->host->setText(u"smtp.example.org"_s);
        Q_EMIT again->host->editingFinished();
        QCOMPARE(again->imap_host->text(), u"imap.example.org"_s);
        again->imap_port->setValue(143);
        again->imap_security->setCurrentText(u"Без шифрования"_s);
        again->save_btn->click();
        const ImapSettings other = imap_settings_of(
            *db->fetch_one(u"SELECT * FROM email_accounts WHERE email=?"_s, {u"me@example.org"_s}));
        QCOMPARE(other.host, u"imap.example.org"_s);
        QCOMPARE(other.port, 143);
        QCOMPARE(other.security, u"none"_s);
        QVERIFY(other.save_sent_copies);
    }

    void add_resets_the_form_and_keeps_the_row()
    {
        const qint64 first = accounts->save(account(u"a"_s));
        accounts->save(account(u"b"_s));
        auto dialog = open_dialog();
        dialog->password->setText(u"typed"_s);
        dialog->host->setText(u"edited.test"_s);
        dialog->port->setValue(1);
        dialog->add_btn->click();
        QCOMPARE(dialog->current_id, std::nullopt);
        for (QLineEdit* field : {dialog->label, dialog->email, dialog->name, dialog->username, dialog->password})
            QCOMPARE(field->text(), QString());
        QCOMPARE(dialog->provider->currentText(), u"Mail.ru"_s);
        check_form(*dialog, u"smtp.mail.ru"_s, 465, u"SSL"_s);
        QCOMPARE(dialog->list->currentRow(), 0);

        // The row that stayed current does not reload when chosen again; another row does.
        dialog->list->setCurrentRow(0);
        QCOMPARE(dialog->label->text(), QString());
        dialog->list->setCurrentRow(1);
        QCOMPARE(dialog->label->text(), u"b"_s);
        dialog->list->setCurrentRow(0);
        QCOMPARE(dialog->current_id, first);
    }

    void save_new_account()
    {
        auto dialog = open_dialog();
        dialog->email->setText(u"  new@example.test "_s);
        dialog->name->setText(u" Анна "_s);
        dialog->password->setText(test_password(u" with blanks "_s));
        dialog->enabled->setChecked(false);
        dialog->interval->setValue(60);
        dialog->retries->setValue(0);
        dialog->retry_delay->setValue(90);
        dialog->save_btn->click();

        QCOMPARE(boxes(*shown), QStringList({u"information | Готово | Аккаунт сохранён и выбран."_s}));
        const std::vector<Row> rows = accounts->all();
        QCOMPARE(rows.size(), size_t(1));
        const qint64 id = rows.front().integer(u"id");
        QCOMPARE(rows.front().text(u"label"), u"new@example.test"_s);
        QCOMPARE(rows.front().text(u"username"), u"new@example.test"_s);
        QCOMPARE(rows.front().text(u"sender_name"), u"Анна"_s);
        QCOMPARE(rows.front().integer(u"enabled"), 0);
        QCOMPARE(credentials->get_account(id), test_password(u" with blanks "_s)); // untrimmed
        QVERIFY(db->setting(u"active_account_id"_s) == Json(id));
        QVERIFY(db->setting(u"interval"_s) == Json(60));
        QVERIFY(db->setting(u"retries"_s) == Json(0));
        QVERIFY(db->setting(u"retry_delay"_s) == Json(90));

        QCOMPARE(items(dialog->list), QStringList({u"○ new@example.test — new@example.test"_s}));
        QCOMPARE(dialog->list->currentRow(), 0);
        QCOMPARE(dialog->current_id, id);
        QCOMPARE(dialog->password->text(), QString());
        QCOMPARE(dialog->email->text(), u"new@example.test"_s);
        QCOMPARE(files_with_password(dir->path()), QStringList());
    }

    void save_needs_address_and_host_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("server");
        QTest::newRow("no address") << u"   "_s << u"smtp.mail.ru"_s;
        QTest::newRow("no host") << u"a@example.test"_s << u" "_s;
    }

    void save_needs_address_and_host()
    {
        QFETCH(QString, address);
        QFETCH(QString, server);
        auto dialog = open_dialog();
        dialog->email->setText(address);
        dialog->host->setText(server);
        dialog->password->setText(test_password(u"x"_s));
        dialog->save_btn->click();
        QCOMPARE(boxes(*shown), QStringList({u"warning | Проверка | Укажите email и SMTP-сервер."_s}));
        QVERIFY(accounts->all().empty());
        QVERIFY(memory->entries.isEmpty());
        QVERIFY(db->setting(u"interval"_s).is_null());
    }

    void save_keeps_the_stored_password_and_reselects()
    {
        const qint64 a = accounts->save(account(u"a"_s));
        accounts->save(account(u"m"_s));
        credentials->save_account(a, test_password(u"stored"_s));
        auto dialog = open_dialog();
        QCOMPARE(dialog->current_id, a);
        dialog->label->setText(u"z"_s);
        dialog->save_btn->click();
        QCOMPARE(credentials->get_account(a), test_password(u"stored"_s));
        QCOMPARE(items(dialog->list), QStringList({u"✓ m — m@example.test"_s, u"✓ z — a@example.test"_s}));
        QCOMPARE(dialog->list->currentRow(), 1);
        QCOMPARE(dialog->current_id, a);
        QCOMPARE(accounts->all().size(), size_t(2));
    }

    void delete_flow()
    {
        const qint64 a = accounts->save(account(u"a"_s));
        const qint64 b = accounts->save(account(u"b"_s));
        credentials->save_account(a, test_password(u"a"_s));
        db->set_setting(u"active_account_id"_s, a);
        auto dialog = open_dialog();

        shown->answers = {false};
        dialog->delete_btn->click();
        QCOMPARE(accounts->all().size(), size_t(2));
        QCOMPARE(memory->entries.size(), 1);

        shown->answers = {true};
        dialog->delete_btn->click();
        QCOMPARE(boxes(*shown), QStringList({u"question | Удаление | Удалить аккаунт и его пароль?"_s,
                                             u"question | Удаление | Удалить аккаунт и его пароль?"_s}));
        QVERIFY(memory->entries.isEmpty());
        QCOMPARE(accounts->all().size(), size_t(1));
        QCOMPARE(dialog->current_id, b);
        QCOMPARE(dialog->label->text(), u"b"_s);
        QVERIFY(db->setting(u"active_account_id"_s) == Json(a));

        // The last one, without a stored password: the form keeps its values and saves as new.
        shown->answers = {true};
        dialog->delete_btn->click();
        QVERIFY(accounts->all().empty());
        QCOMPARE(dialog->list->count(), 0);
        QCOMPARE(dialog->current_id, std::nullopt);
        QCOMPARE(dialog->label->text(), u"b"_s);
        dialog->save_btn->click();
        QCOMPARE(accounts->all().size(), size_t(1));
        QVERIFY(accounts->all().front().integer(u"id") != b);

        // A new, unsaved account: nothing is asked (an unscripted question would fail the test).
        shown->shown.clear();
        dialog->add_btn->click();
        dialog->delete_btn->click();
        QVERIFY(shown->shown.isEmpty());
    }

    void failures_show_a_critical_box()
    {
        accounts->save(account(u"a"_s));
        auto dialog = open_dialog();
        memory->failure = u"Хранилище паролей отказало в доступе: заблокировано"_s;
        dialog->password->setText(test_password(u"new"_s));
        dialog->label->setText(u"renamed"_s);
        dialog->save_btn->click();
        QCOMPARE(boxes(*shown),
                 QStringList({u"critical | Ошибка | Хранилище паролей отказало в доступе: заблокировано"_s}));
        // The account was stored before the store failed; nothing after it happened.
        QCOMPARE(accounts->all().front().text(u"label"), u"renamed"_s);
        QVERIFY(db->setting(u"active_account_id"_s).is_null());
        QCOMPARE(items(dialog->list), QStringList({u"✓ a — a@example.test"_s}));

        shown->shown.clear();
        dialog->password->clear();
        dialog->test_btn->click();
        shown->answers = {true};
        dialog->delete_btn->click();
        QCOMPARE(shown->shown.size(), 3);
        QCOMPARE(shown->shown[0].kind, u"critical"_s);
        QCOMPARE(shown->shown[2].kind, u"critical"_s);
        QCOMPARE(accounts->all().size(), size_t(1));

        memory->failure.reset();
        db->execute(u"DROP TABLE email_accounts"_s);
        shown->shown.clear();
        dialog->save_btn->click();
        QCOMPARE(shown->shown.size(), 1);
        QCOMPARE(shown->shown[0].kind, u"critical"_s);
        QVERIFY(shown->shown[0].text.contains(u"email_accounts"_s));
    }

    void test_needs_a_password()
    {
        accounts->save(account(u"a"_s));
        auto dialog = open_dialog();
        dialog->test_btn->click(); // saved account without a stored password
        dialog->add_btn->click();
        dialog->test_btn->click(); // new account
        QCOMPARE(boxes(*shown), QStringList(2, u"warning | Проверка | Введите или сохраните пароль приложения."_s));
    }

    void test_connection_logs_in()
    {
        ScriptedSmtpServer::Options options;
        options.tls = SmtpServerTls::plain;
        options.user = "login-a";
        options.password = test_password(u"smtp"_s).toUtf8();
        ScriptedSmtpServer server(options);

        AccountData plain = account(u"a"_s);
        plain.host = u"127.0.0.1"_s;
        plain.port = server.port();
        plain.security = u"Без шифрования"_s;
        const qint64 id = accounts->save(plain);
        credentials->save_account(id, test_password(u"smtp"_s));
        auto dialog = open_dialog();

        dialog->test_btn->click(); // the stored password
        dialog->password->setText(test_password(u"wrong"_s));
        dialog->test_btn->click(); // the typed one wins
        QCOMPARE(shown->shown.size(), 2);
        QCOMPARE(boxes(*shown).first(), u"information | SMTP | Подключение успешно."_s);
        QCOMPARE(shown->shown[1].kind, u"critical"_s);
        QCOMPARE(shown->shown[1].title, u"SMTP"_s);
        QVERIFY(!shown->shown[1].text.isEmpty());
        QVERIFY(!shown->shown[1].text.contains(PASSWORD_MARK));
        QCOMPARE(server.connection_count(), 2);
        QVERIFY(db->setting(u"active_account_id"_s).is_null()); // a test stores nothing
    }

    void login_in_clear_elsewhere_is_asked_once_and_kept()
    {
        ScriptedSmtpServer::Options options;
        options.tls = SmtpServerTls::plain;
        options.user = "plain@example.test";
        options.password = test_password(u"smtp"_s).toUtf8();
        ScriptedSmtpServer server(options);
        const auto question_count = [this] {
            return std::count_if(shown->shown.begin(), shown->shown.end(), [](const ShownBox& box) {
                return box.kind == u"question"_s;
            });
        };
        auto dialog = open_dialog();
        dialog->email->setText(u"plain@example.test"_s);
        // Not this machine by its name, yet Linux connects 0.0.0.0 to the server above.
        dialog->host->setText(u"0.0.0.0"_s);
        dialog->port->setValue(server.port());
        dialog->security->setCurrentText(u"Без шифрования"_s);
        dialog->password->setText(test_password(u"smtp"_s));

        // "Нет" goes no further: nothing is stored, nothing is sent.
        shown->answers = {false, false};
        dialog->save_btn->click();
        dialog->test_btn->click();
        QCOMPARE(shown->shown.size(), 2);
        for (const ShownBox& box : std::as_const(shown->shown)) {
            QCOMPARE(box.kind, u"question"_s);
            QCOMPARE(box.title, u"Вход без шифрования"_s);
            QVERIFY2(box.text.startsWith(u"Пароль будет передан без шифрования"_s), qPrintable(box.text));
            QVERIFY(box.text.contains(u"0.0.0.0"_s));
        }
        QVERIFY(accounts->all().empty());
        QCOMPARE(server.connection_count(), 0);

        // "Да" once: the test logs in, and the save that follows does not ask again.
        shown->shown.clear();
        shown->answers = {true};
        dialog->test_btn->click();
        dialog->save_btn->click();
        QCOMPARE(question_count(), 1);
        QCOMPARE(boxes(*shown).mid(1), QStringList({u"information | SMTP | Подключение успешно."_s,
                                                    u"information | Готово | Аккаунт сохранён и выбран."_s}));
        QCOMPARE(accounts->all().front().integer(u"plain_login_allowed"), 1);

        // Stored with the account: a new dialog asks nothing, for its test or its save.
        shown->shown.clear();
        dialog = open_dialog();
        dialog->test_btn->click();
        dialog->save_btn->click();
        QCOMPARE(question_count(), 0);
        QCOMPARE(server.connection_count(), 2);

        // Another server is another question; this machine is none.
        dialog->host->setText(u"192.0.2.1"_s);
        shown->answers = {false};
        dialog->save_btn->click();
        QCOMPARE(question_count(), 1);
        dialog->host->setText(u"localhost"_s);
        dialog->save_btn->click();
        QCOMPARE(question_count(), 1);
        QCOMPARE(accounts->all().front().text(u"host"), u"localhost"_s);
        QCOMPARE(accounts->all().front().integer(u"plain_login_allowed"), 0);
    }

    void consent_given_in_a_test_is_kept_by_the_saved_account()
    {
        // An account stored before the question was asked, as an older release left it.
        AccountData plain = account(u"a"_s);
        plain.host = u"0.0.0.0"_s;
        plain.port = closed_port();
        plain.security = u"Без шифрования"_s;
        const qint64 id = accounts->save(plain);
        credentials->save_account(id, test_password(u"smtp"_s));
        auto dialog = open_dialog();
        shown->answers = {true};
        dialog->test_btn->click();
        QCOMPARE(shown->shown.size(), 2);
        QCOMPARE(shown->shown[0].kind, u"question"_s);
        QCOMPARE(shown->shown[1].kind, u"critical"_s); // nothing listens there
        QCOMPARE(accounts->all().front().integer(u"plain_login_allowed"), 1);
    }

    void sign_in_row_follows_the_provider()
    {
        TestCertificates certificates;
        FakeAuthorizationServer authorization(certificates);
        install_oauth_provider(OUTLOOK, authorization.provider());
        std::optional<OAuthProvider> google = oauth_provider_for(u"Gmail"_s);
        QVERIFY(google);
        google->client_id.clear(); // a build without Google's client id
        install_oauth_provider(u"Gmail"_s, *google);
        std::optional<OAuthProvider> mailru = oauth_provider_for(u"Mail.ru"_s);
        QVERIFY(mailru);
        mailru->client_id.clear(); // nor Mail.ru's
        install_oauth_provider(u"Mail.ru"_s, *mailru);

        auto dialog = open_dialog();
        dialog->show();
        QVERIFY(dialog->sign_in_row->isVisible()); // the "Mail.ru" preset offers a sign-in this build lacks
        QVERIFY(!dialog->sign_in_btn->isEnabled());
        QCOMPARE(dialog->sign_in_state->text(),
                 u"Вход через Mail.ru не настроен в этой сборке; используйте пароль приложения."_s);
        dialog->provider->setCurrentText(u"Другой SMTP"_s);
        QVERIFY(!dialog->sign_in_row->isVisible());
        dialog->provider->setCurrentText(u"Gmail"_s);
        QVERIFY(dialog->sign_in_row->isVisible());
        QVERIFY(!dialog->sign_in_btn->isEnabled());
        QCOMPARE(dialog->sign_in_state->text(),
                 u"Вход через Google не настроен в этой сборке; используйте пароль приложения."_s);
        dialog->provider->setCurrentText(OUTLOOK);
        QVERIFY(dialog->sign_in_btn->isEnabled());
        QCOMPARE(dialog->sign_in_btn->text(), u"Войти через Microsoft"_s);
        QVERIFY(!dialog->sign_out_btn->isVisible());
        QVERIFY(dialog->password->isEnabled());

        dialog->sign_in_btn->click(); // no address to sign in with yet
        QCOMPARE(boxes(*shown), QStringList(u"warning | Проверка | Укажите email, с которым входите."_s));
        QCOMPARE(authorization.requests().size(), 0);
    }

    void sign_in_is_kept_on_save_and_logs_in()
    {
        TestCertificates certificates;
        FakeAuthorizationServer authorization(certificates);
        install_oauth_provider(OUTLOOK, authorization.provider());
        ScriptedSmtpServer::Options options;
        options.tls = SmtpServerTls::plain;
        options.user = "login-a";
        options.auth_line = "AUTH LOGIN XOAUTH2";
        options.bearer_valid = [&authorization](const QByteArray& token) {
            return authorization.valid_access_token(QString::fromUtf8(token));
        };
        ScriptedSmtpServer smtp(options);
        AccountData outlook = account(u"a"_s, OUTLOOK);
        outlook.host = u"127.0.0.1"_s;
        outlook.port = smtp.port();
        outlook.security = u"Без шифрования"_s;
        const qint64 id = accounts->save(outlook);
        const MemoryCredentialBackend::Entry entry{CredentialService::SERVICE, u"oauth:"_s + QString::number(id)};
        Browser browser(authorization);

        auto dialog = open_dialog();
        dialog->sign_in_btn->click();
        QCOMPARE(browser.opened.size(), 1);
        QVERIFY(QString::fromUtf8(browser.page).contains(u"Quillpost"_s));
        QCOMPARE(dialog->sign_in_state->text(), u"✓ Вход выполнен. Сохраните аккаунт."_s);
        QVERIFY(!dialog->password->isEnabled());
        QVERIFY(!memory->entries.contains(entry)); // kept in memory until the account is saved

        dialog->test_btn->click(); // before saving: the token of this sign-in
        dialog->save_btn->click();
        QCOMPARE(boxes(*shown), QStringList({u"information | SMTP | Подключение успешно."_s,
                                             u"information | Готово | Аккаунт сохранён и выбран."_s}));
        QVERIFY(memory->entries.value(entry).startsWith(PASSWORD_MARK));
        QCOMPARE(accounts->all().front().text(u"auth"), AUTH_SIGN_IN);
        QCOMPARE(dialog->sign_in_state->text(), u"✓ Вход выполнен"_s);
        QCOMPARE(smtp.connection_count(), 1);

        // A new dialog logs in with the stored token; nothing went into the database but the choice.
        shown->shown.clear();
        dialog = open_dialog();
        QCOMPARE(dialog->sign_in_btn->text(), u"Войти снова через Microsoft"_s);
        dialog->test_btn->click();
        QCOMPARE(boxes(*shown), QStringList(u"information | SMTP | Подключение успешно."_s));
        QCOMPARE(smtp.connection_count(), 2);
        QCOMPARE(files_with_password(dir->path()), QStringList()); // the database and its journal

        // The user withdrew the consent at the provider.
        authorization.revoke(memory->entries.value(entry));
        shown->shown.clear();
        dialog->test_btn->click();
        QCOMPARE(shown->shown.size(), 1);
        QCOMPARE(shown->shown[0].kind, u"critical"_s);
        QVERIFY2(shown->shown[0].text.contains(u"войдите снова"_s), qPrintable(shown->shown[0].text));

        // Back to the password: the saved account loses its token.
        dialog->sign_out_btn->click();
        QVERIFY(dialog->password->isEnabled());
        dialog->save_btn->click();
        QVERIFY(!memory->entries.contains(entry));
        QCOMPARE(accounts->all().front().text(u"auth"), AUTH_PASSWORD);
    }

    void declined_consent_or_another_provider_drops_the_sign_in()
    {
        TestCertificates certificates;
        FakeAuthorizationServer authorization(certificates);
        install_oauth_provider(OUTLOOK, authorization.provider());
        Browser browser(authorization);
        auto dialog = open_dialog();
        dialog->email->setText(u"user@example.test"_s);
        dialog->provider->setCurrentText(OUTLOOK);

        authorization.deny_consent(true);
        dialog->sign_in_btn->click();
        QCOMPARE(browser.opened.size(), 1);
        QVERIFY(shown->shown.isEmpty()); // the user's own choice needs no box
        QCOMPARE(dialog->sign_in_state->text(), u"или вместо пароля"_s);

        authorization.deny_consent(false);
        dialog->sign_in_btn->click();
        QCOMPARE(dialog->data().auth, AUTH_SIGN_IN);
        dialog->provider->setCurrentText(u"Яндекс"_s); // Microsoft's token opens no other server
        QCOMPARE(dialog->data().auth, AUTH_PASSWORD);
        dialog->save_btn->click();
        QCOMPARE(accounts->all().front().text(u"auth"), AUTH_PASSWORD);
        QVERIFY(memory->entries.isEmpty());
    }

    void copies_to_sent_say_when_the_sign_in_cannot_write()
    {
        TestCertificates certificates;
        FakeAuthorizationServer authorization(certificates);
        for (const QString& name : {u"Яндекс"_s, OUTLOOK}) {
            install_oauth_provider(name, authorization.provider());
            AccountData signed_in = account(name == OUTLOOK ? u"o"_s : u"y"_s, name);
            signed_in.auth = AUTH_SIGN_IN;
            credentials->save_account_token(accounts->save(signed_in), authorization.issue_refresh_token());
        }
        auto dialog = open_dialog();
        const auto show = [&](const QString& label) {
            for (int row = 0; row < dialog->list->count(); ++row)
                if (dialog->list->item(row)->text().startsWith(u"✓ "_s + label + u" —"_s))
                    dialog->list->setCurrentRow(row);
            QCOMPARE(dialog->sign_in_state->text(), u"✓ Вход выполнен"_s);
        };
        show(u"y"_s);
        QVERIFY(!dialog->save_sent_copies->isEnabled());
        QVERIFY(dialog->save_sent_copies->toolTip().startsWith(u"Вход через Яндекс даёт программе только чтение"_s));
        show(u"o"_s);
        QVERIFY(dialog->save_sent_copies->isEnabled());
    }

    void deleting_a_signed_in_account_takes_its_token()
    {
        TestCertificates certificates;
        FakeAuthorizationServer authorization(certificates);
        install_oauth_provider(OUTLOOK, authorization.provider());
        AccountData outlook = account(u"a"_s, OUTLOOK);
        outlook.auth = AUTH_SIGN_IN;
        const qint64 id = accounts->save(outlook);
        credentials->save_account_token(id, authorization.issue_refresh_token());
        auto dialog = open_dialog();
        QCOMPARE(dialog->sign_in_state->text(), u"✓ Вход выполнен"_s);

        shown->answers = {true};
        dialog->delete_btn->click();
        QVERIFY(memory->entries.isEmpty());
        QCOMPARE(dialog->email->text(), u"a@example.test"_s); // the form stays, as after any deletion
        dialog->save_btn->click(); // and becomes a new account, which has no sign-in to offer
        QCOMPARE(accounts->all().size(), size_t(1));
        QCOMPARE(accounts->all().front().text(u"auth"), AUTH_PASSWORD);
    }

    void every_close_keeps_the_sending_settings_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("result");
        QTest::newRow("Закрыть") << u"button"_s << int(QDialog::Accepted);
        QTest::newRow("Escape") << u"escape"_s << int(QDialog::Rejected);
        QTest::newRow("title bar") << u"close"_s << int(QDialog::Rejected);
    }

    // The account form is left unfillable (no address, no server): the settings do not depend on it.
    void every_close_keeps_the_sending_settings()
    {
        QFETCH(QString, way);
        QFETCH(int, result);
        auto dialog = open_dialog();
        dialog->email->clear();
        dialog->host->clear();
        dialog->interval->setValue(5);
        dialog->retries->setValue(4);
        dialog->retry_delay->setValue(100);
        dialog->show();
        dialog->setResult(way == u"close"_s ? QDialog::Accepted : QDialog::Rejected);
        if (way == u"button"_s)
            dialog->buttons->button(QDialogButtonBox::Close)->click();
        else if (way == u"escape"_s)
            QTest::keyClick(dialog.get(), Qt::Key_Escape);
        else
            dialog->close();
        QCOMPARE(dialog->result(), result);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(boxes(*shown), QStringList());
        QVERIFY(accounts->all().empty());
        QVERIFY(db->setting(u"interval"_s) == Json(5));
        QVERIFY(db->setting(u"retries"_s) == Json(4));
        QVERIFY(db->setting(u"retry_delay"_s) == Json(100));

        const auto reopened = open_dialog();
        QCOMPARE(reopened->interval->text(), u"5 сек"_s);
        QCOMPARE(reopened->retries->value(), 4);
        QCOMPARE(reopened->retry_delay->value(), 100);
    }

    void window_migrates_and_refreshes_its_sender()
    {
        db->set_setting(u"email"_s, "old@example.test");
        db->set_setting(u"sender_name"_s, "Иван");
        memory->entries.insert({u"Ravenwire.MailRu"_s, u"old@example.test"_s}, test_password(u"legacy"_s));
        MainWindow window(*db);
        QCOMPARE(window.sender->text(), u"Иван  <old@example.test> — Mail.ru"_s);
        const qint64 id = accounts->all().front().integer(u"id");
        QCOMPARE(window.credentials->get_account(id), test_password(u"legacy"_s));

        // Rejected after a save: the account was saved all the same, so the sender line follows it
        // and the state is reset, its colour kept.
        window.smtp_state->setText(u"● Подключено"_s);
        window.smtp_state->setStyleSheet(u"color:#16833d"_s);
        when_modal([](SettingsDialog* dialog) {
            dialog->name->setText(QString());
            dialog->save_btn->click();
            dialog->reject();
        });
        window.open_settings();
        QCOMPARE(window.sender->text(), u"  <old@example.test> — Mail.ru"_s);
        QCOMPARE(window.smtp_state->text(), u"● Не проверено"_s);
        QCOMPARE(window.smtp_state->styleSheet(), u"color:#16833d"_s);

        // Accepted: the same.
        window.smtp_state->setText(u"● Подключено"_s);
        when_modal([](SettingsDialog* dialog) {
            QCOMPARE(dialog->parentWidget()->windowTitle(), u"Quillpost — индивидуальная рассылка"_s);
            dialog->name->setText(u"Пётр"_s);
            dialog->save_btn->click();
            dialog->buttons->button(QDialogButtonBox::Close)->click();
        });
        window.open_settings();
        QCOMPARE(window.sender->text(), u"Пётр  <old@example.test> — Mail.ru"_s);
        QCOMPARE(window.smtp_state->text(), u"● Не проверено"_s);
        QCOMPARE(window.smtp_state->styleSheet(), u"color:#16833d"_s);

        accounts->remove(id);
        window.refresh_sender();
        QCOMPARE(window.sender->text(), u"Почтовый аккаунт не настроен"_s);
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"

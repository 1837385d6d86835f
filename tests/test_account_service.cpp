#include "core/auth/credential_service.h"
#include "core/auth/legacy_account.h"
#include "core/store/account_service.h"
#include "core/store/imap_settings.h"
#include "support/memory_credential_backend.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

namespace {

AccountData account(const QString& label, bool enabled = true)
{
    return {label,
            u"Mail.ru"_s,
            label + u"@example.test"_s,
            u"Отправитель"_s,
            label + u"@example.test"_s,
            u"smtp.example.test"_s,
            465,
            u"SSL"_s,
            enabled};
}

QStringList labels(const std::vector<Row>& rows)
{
    QStringList result;
    for (const Row& row : rows)
        result.append(row.text(u"label"));
    return result;
}

} // namespace

class TestAccountService : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<AccountService> accounts;
    MemoryCredentialBackend* store = nullptr;
    std::unique_ptr<CredentialService> credentials;

    void migrate()
    {
        migrate_legacy_account(*db, *accounts, *credentials);
    }

private Q_SLOTS:
    void init()
    {
        QFile::remove(dir.filePath(u"q.sqlite3"_s));
        db = std::make_unique<Database>(dir.filePath(u"q.sqlite3"_s));
        db->execute(u"DELETE FROM email_accounts"_s);
        db->execute(u"DELETE FROM settings"_s);
        accounts = std::make_unique<AccountService>(*db);
        auto backend = std::make_unique<MemoryCredentialBackend>();
        store = backend.get();
        credentials = std::make_unique<CredentialService>(std::move(backend));
    }

    void imap_servers_of_providers_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("smtp_host");
        QTest::addColumn<QString>("imap_host");
        QTest::addColumn<bool>("copies");
        QTest::newRow("yandex") << u"Яндекс"_s << u"smtp.yandex.ru"_s << u"imap.yandex.ru"_s << true;
        QTest::newRow("mail.ru") << u"Mail.ru"_s << u"smtp.mail.ru"_s << u"imap.mail.ru"_s << true;
        QTest::newRow("gmail keeps its own copies")
            << u"Gmail"_s << u"smtp.gmail.com"_s << u"imap.gmail.com"_s << false;
        QTest::newRow("microsoft keeps its own copies")
            << u"Outlook / Microsoft 365"_s << u"smtp.office365.com"_s << u"outlook.office365.com"_s << false;
        QTest::newRow("outlook.com keeps its own copies")
            << u"Outlook.com"_s << u"smtp-mail.outlook.com"_s << u"outlook.office365.com"_s << false;
        QTest::newRow("a relay has no mailbox") << u"Mailgun"_s << u"smtp.mailgun.org"_s << QString() << false;
        QTest::newRow("other, the usual name")
            << u"Другой SMTP"_s << u"SMTP.Example.org "_s << u"imap.example.org"_s << true;
        QTest::newRow("other, a known host") << u"Другой SMTP"_s << u"smtp.yandex.ru"_s << u"imap.yandex.ru"_s << true;
        QTest::newRow("other, no usual name") << u"Другой SMTP"_s << u"mail.example.org"_s << QString() << true;
        QTest::newRow("other, a bare domain") << u"Другой SMTP"_s << u"smtp.local"_s << QString() << true;
    }

    void imap_servers_of_providers()
    {
        QFETCH(QString, provider);
        QFETCH(QString, smtp_host);
        QFETCH(QString, imap_host);
        QFETCH(bool, copies);
        const ImapSettings settings = imap_settings_for(provider, smtp_host);
        QCOMPARE(settings.host, imap_host);
        QCOMPARE(settings.save_sent_copies, copies);
        QCOMPARE(settings.port, 993);
        QCOMPARE(settings.security, u"SSL"_s);
    }

    void imap_settings_are_stored_per_account()
    {
        const qint64 id = accounts->save(account(u"a"_s));
        auto row = [&] {
            return *db->fetch_one(u"SELECT * FROM email_accounts WHERE id=?"_s, {id});
        };
        QCOMPARE(imap_settings_of(row()).host, u"imap.mail.ru"_s); // nothing stored: the provider's
        save_imap_settings(*db, id, {u"imap.example.test"_s, 143, u"STARTTLS"_s, false});
        const ImapSettings stored = imap_settings_of(row());
        QCOMPARE(stored.host, u"imap.example.test"_s);
        QCOMPARE(stored.port, 143);
        QCOMPARE(stored.security, u"STARTTLS"_s);
        QVERIFY(!stored.save_sent_copies);
        // Turned off while the server is not known: still off, though the server is taken as the provider's.
        save_imap_settings(*db, id, {QString(), 993, u"SSL"_s, false});
        QCOMPARE(imap_settings_of(row()).host, u"imap.mail.ru"_s);
        QVERIFY(!imap_settings_of(row()).save_sent_copies);
        save_imap_settings(*db, id, {QString(), 993, u"SSL"_s, true});
        QVERIFY(imap_settings_of(row()).save_sent_copies);

        // Copies are made only where the login may write: Yandex's sign-in is granted reading alone.
        const auto keeps = [&](const QString& provider, const QString& auth, bool wanted) {
            db->execute(u"UPDATE email_accounts SET provider=?, auth=? WHERE id=?"_s, {provider, auth, id});
            save_imap_settings(*db, id, {u"imap.example.test"_s, 993, u"SSL"_s, wanted});
            return keeps_sent_copies(row());
        };
        QVERIFY(keeps(u"Яндекс"_s, AUTH_PASSWORD, true));
        QVERIFY(!keeps(u"Яндекс"_s, AUTH_SIGN_IN, true));
        QVERIFY(keeps(u"Outlook / Microsoft 365"_s, AUTH_SIGN_IN, true));
        QVERIFY(!keeps(u"Mail.ru"_s, AUTH_PASSWORD, false));
        save_imap_settings(*db, id, {QString(), 993, u"SSL"_s, true});
        db->execute(u"UPDATE email_accounts SET provider='Amazon SES', host='email-smtp.eu-west-1.amazonaws.com' "
                    u"WHERE id=?"_s, {id});
        QVERIFY(!keeps_sent_copies(row())); // a relay: no mailbox to keep them in
    }

    void presets()
    {
        QStringList names;
        for (const Preset& preset : PRESETS)
            names.append(preset.provider);
        QCOMPARE(names, QStringList({u"Mail.ru"_s, u"Яндекс"_s, u"Gmail"_s, u"Google Workspace"_s, u"Outlook.com"_s,
                                     u"Outlook / Microsoft 365"_s, u"Amazon SES"_s, u"Mailgun"_s, u"SendGrid"_s,
                                     u"Unisender Go"_s, u"Другой SMTP"_s}));
        // The relays publish no limit of their own: it is the user's plan.
        for (const QString& relay : {u"Amazon SES"_s, u"Mailgun"_s, u"SendGrid"_s, u"Unisender Go"_s}) {
            QCOMPARE(find_preset(relay)->port, 587);
            QCOMPARE(find_preset(relay)->per_day, std::nullopt);
        }
        QCOMPARE(find_preset(u"Mail.ru"_s)->host, u"smtp.mail.ru"_s);
        QCOMPARE(find_preset(u"Яндекс"_s)->host, u"smtp.yandex.ru"_s);
        QCOMPARE(find_preset(u"Gmail"_s)->host, u"smtp.gmail.com"_s);
        const Preset* outlook = find_preset(u"Outlook / Microsoft 365"_s);
        QCOMPARE(outlook->host, u"smtp.office365.com"_s);
        QCOMPARE(outlook->port, 587);
        QCOMPARE(outlook->security, u"STARTTLS"_s);
        QCOMPARE(find_preset(u"Другой SMTP"_s)->host, QString());
        QCOMPARE(find_preset(u"Yandex"_s), nullptr);
    }

    void all_orders_labels_byte_wise()
    {
        for (const QString& label : {u"Яндекс"_s, u"gmail"_s, u"Mail.ru"_s, u"Gmail"_s, u"Ёлка"_s})
            accounts->save(account(label));
        // Upper-case Latin, lower-case Latin, then Cyrillic by UTF-8 bytes: "Ё" (D0 81) before "Я" (D0 AF).
        QCOMPARE(labels(accounts->all()), QStringList({u"Gmail"_s, u"Mail.ru"_s, u"gmail"_s, u"Ёлка"_s, u"Яндекс"_s}));
    }

    void save_inserts_and_updates()
    {
        const qint64 first = accounts->save(account(u"a"_s));
        const qint64 second = accounts->save(account(u"b"_s), 0);
        QVERIFY(first > 0);
        QVERIFY(second != first);

        AccountData changed = account(u"renamed"_s, false);
        changed.port = 587;
        changed.security = u"Без шифрования"_s;
        QCOMPARE(accounts->save(changed, first), first);
        const std::optional<Row> row = db->fetch_one(u"SELECT * FROM email_accounts WHERE id=?"_s, {first});
        QCOMPARE(row->text(u"label"), u"renamed"_s);
        QCOMPARE(row->text(u"sender_name"), u"Отправитель"_s);
        QCOMPARE(row->integer(u"port"), 587);
        QCOMPARE(row->text(u"security"), u"Без шифрования"_s);
        QCOMPARE(row->integer(u"enabled"), 0);
        QVERIFY(!row->text(u"created_at").isEmpty());
        QCOMPARE(accounts->all().size(), size_t(2));

        // An id that no row has: nothing is written, and the id comes back all the same.
        QCOMPARE(accounts->save(account(u"ghost"_s), 999), 999);
        QCOMPARE(accounts->all().size(), size_t(2));
    }

    void active_falls_back()
    {
        QCOMPARE(accounts->active(), std::nullopt);
        const qint64 disabled = accounts->save(account(u"a"_s, false));
        QCOMPARE(accounts->active(), std::nullopt);
        const qint64 second = accounts->save(account(u"b"_s));
        const qint64 third = accounts->save(account(u"c"_s));

        // Never written: the enabled account with the lowest id.
        QCOMPARE(accounts->active()->integer(u"id"), second);
        db->set_setting(u"active_account_id"_s, third);
        QCOMPARE(accounts->active()->integer(u"id"), third);
        db->set_setting(u"active_account_id"_s, disabled);
        QCOMPARE(accounts->active()->integer(u"id"), second);
        db->set_setting(u"active_account_id"_s, 0);
        QCOMPARE(accounts->active()->integer(u"id"), second);

        db->set_setting(u"active_account_id"_s, third);
        accounts->remove(third);
        QCOMPARE(accounts->active()->integer(u"id"), second);
        QVERIFY(db->setting(u"active_account_id"_s) == Json(third)); // the fallback writes nothing back

        accounts->remove(second);
        QCOMPARE(accounts->active(), std::nullopt);
    }

    void migration_from_legacy_settings()
    {
        db->set_setting(u"email"_s, "old@example.test");
        db->set_setting(u"sender_name"_s, "Иван");
        db->set_setting(u"smtp_host"_s, "smtp.legacy.test");
        db->set_setting(u"smtp_port"_s, 2525);
        db->set_setting(u"smtp_ssl"_s, false);
        store->entries.insert({u"Ravenwire.MailRu"_s, u"old@example.test"_s}, test_password(u"legacy"_s));

        migrate();
        const std::vector<Row> rows = accounts->all();
        QCOMPARE(rows.size(), size_t(1));
        const Row& row = rows.front();
        QCOMPARE(row.text(u"label"), u"Mail.ru"_s);
        QCOMPARE(row.text(u"provider"), u"Mail.ru"_s);
        QCOMPARE(row.text(u"email"), u"old@example.test"_s);
        QCOMPARE(row.text(u"sender_name"), u"Иван"_s);
        QCOMPARE(row.text(u"username"), u"old@example.test"_s);
        QCOMPARE(row.text(u"host"), u"smtp.legacy.test"_s);
        QCOMPARE(row.integer(u"port"), 2525);
        QCOMPARE(row.text(u"security"), u"STARTTLS"_s);
        QCOMPARE(row.integer(u"enabled"), 1);
        const qint64 id = row.integer(u"id");
        QVERIFY(db->setting(u"active_account_id"_s) == Json(id));
        QCOMPARE(credentials->get_account(id), test_password(u"legacy"_s));
        // The copy-on-read of the legacy entry, and the legacy keys left alone.
        QCOMPARE(store->entries.value({u"Quillpost.MailRu"_s, u"old@example.test"_s}), test_password(u"legacy"_s));
        QCOMPARE(store->entries.size(), 3);
        QVERIFY(db->setting(u"smtp_host"_s) == Json("smtp.legacy.test"));
        QVERIFY(files_with_password(dir.path()).isEmpty());

        // A second start finds an account and changes nothing.
        store->calls.clear();
        migrate();
        QCOMPARE(accounts->all().size(), size_t(1));
        QVERIFY(store->calls.isEmpty());
    }

    void migration_defaults()
    {
        db->set_setting(u"email"_s, "old@example.test");
        migrate();
        const Row row = accounts->all().front();
        QCOMPARE(row.text(u"host"), u"smtp.mail.ru"_s);
        QCOMPARE(row.integer(u"port"), 465);
        QCOMPARE(row.text(u"security"), u"SSL"_s);
        QCOMPARE(row.text(u"sender_name"), QString());
        // No password under either service: the account has none.
        QCOMPARE(credentials->get_account(row.integer(u"id")), std::nullopt);
        QVERIFY(store->entries.isEmpty());
    }

    void migration_needs_a_legacy_address_data()
    {
        QTest::addColumn<bool>("written");
        QTest::addColumn<QString>("email");
        QTest::newRow("absent") << false << QString();
        QTest::newRow("empty") << true << QString();
    }

    void migration_needs_a_legacy_address()
    {
        QFETCH(bool, written);
        QFETCH(QString, email);
        if (written)
            db->set_setting(u"email"_s, json_string(email));
        db->set_setting(u"smtp_host"_s, "smtp.legacy.test");
        migrate();
        QVERIFY(accounts->all().empty());
        QVERIFY(db->setting(u"active_account_id"_s) == Json());
        QVERIFY(store->calls.isEmpty());
    }

    void migration_after_every_account_was_deleted()
    {
        db->set_setting(u"email"_s, "old@example.test");
        migrate();
        accounts->remove(accounts->all().front().integer(u"id"));
        migrate();
        QCOMPARE(accounts->all().size(), size_t(1));
    }

    void migration_store_failure_keeps_the_row()
    {
        db->set_setting(u"email"_s, "old@example.test");
        store->failure = u"Хранилище паролей отказало в доступе"_s;
        QVERIFY_THROWS_EXCEPTION(CredentialError, migrate());
        QCOMPARE(accounts->all().size(), size_t(1));
        QVERIFY(db->setting(u"active_account_id"_s) == Json(accounts->all().front().integer(u"id")));
    }
};

QTEST_GUILESS_MAIN(TestAccountService)
#include "test_account_service.moc"

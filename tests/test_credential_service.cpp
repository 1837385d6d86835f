#include "core/auth/credential_service.h"
#include "core/auth/keychain_backend.h"
#include "support/memory_credential_backend.h"

#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QUuid>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

namespace {

const QString ADDRESS = u"sender@example.test"_s;

struct Fixture
{
    MemoryCredentialBackend* store = nullptr;
    std::unique_ptr<CredentialService> service;

    Fixture()
    {
        auto backend = std::make_unique<MemoryCredentialBackend>();
        store = backend.get();
        service = std::make_unique<CredentialService>(std::move(backend));
    }
};

// Whether a Secret Service answers, or can be started, on the session bus.
bool secret_service_on_bus()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return false;
    for (const QString& method : {u"NameHasOwner"_s, u"ListActivatableNames"_s}) {
        QProcess probe;
        QStringList arguments = {u"--session"_s, u"--print-reply"_s, u"--dest=org.freedesktop.DBus"_s,
                                 u"/org/freedesktop/DBus"_s, u"org.freedesktop.DBus."_s + method};
        if (method == u"NameHasOwner")
            arguments.append(u"string:org.freedesktop.secrets"_s);
        probe.start(u"dbus-send"_s, arguments);
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
            return false;
        const QByteArray reply = probe.readAllStandardOutput();
        if (reply.contains("boolean true") || reply.contains("\"org.freedesktop.secrets\""))
            return true;
    }
    return false;
}

// QCoreApplication::exit leaves every event loop of the thread refusing to run until exec() runs again.
void forget_quit()
{
    QTimer::singleShot(0, qApp, [] {
        QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
}

} // namespace

class TestCredentialService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void per_account_entries()
    {
        Fixture f;
        f.service->save_account(12, test_password(u"first"_s));
        f.service->save_account(12, test_password(u"second"_s));
        QCOMPARE(f.store->entries, (QMap<MemoryCredentialBackend::Entry, QString>{
                                       {{u"Quillpost.MailRu"_s, u"account:12"_s}, test_password(u"second"_s)}}));
        QCOMPARE(f.service->get_account(12), test_password(u"second"_s));
        QCOMPARE(f.service->get_account(7), std::nullopt);

        f.service->delete_account(12);
        QVERIFY(f.store->entries.isEmpty());
        f.service->delete_account(12); // a missing entry is no error
    }

    // A signed-in account's refresh token has an entry of its own beside the password's.
    void per_account_tokens()
    {
        Fixture f;
        f.service->save_account(12, test_password(u"password"_s));
        f.service->save_account_token(12, test_password(u"first token"_s));
        f.service->save_account_token(12, test_password(u"rotated token"_s));
        QCOMPARE(f.store->entries, (QMap<MemoryCredentialBackend::Entry, QString>{
                                       {{u"Quillpost.MailRu"_s, u"account:12"_s}, test_password(u"password"_s)},
                                       {{u"Quillpost.MailRu"_s, u"oauth:12"_s}, test_password(u"rotated token"_s)}}));
        QCOMPARE(f.service->get_account_token(12), test_password(u"rotated token"_s));
        QCOMPARE(f.service->get_account_token(7), std::nullopt);

        f.service->delete_account_token(12);
        QCOMPARE(f.service->get_account_token(12), std::nullopt);
        QCOMPARE(f.service->get_account(12), test_password(u"password"_s));
        f.service->delete_account_token(12); // a missing entry is no error

        f.store->failure = u"Хранилище паролей системы недоступно: нет службы"_s;
        QVERIFY_THROWS_EXCEPTION(CredentialError, f.service->delete_account_token(12));
        QVERIFY_THROWS_EXCEPTION(CredentialError, f.service->get_account_token(12));
    }

    void per_account_entry_never_falls_back()
    {
        Fixture f;
        f.store->entries.insert({u"Quillpost.MailRu"_s, ADDRESS}, test_password(u"address"_s));
        f.store->entries.insert({u"Ravenwire.MailRu"_s, u"account:1"_s}, test_password(u"legacy"_s));
        QCOMPARE(f.service->get_account(1), std::nullopt);
        QCOMPARE(f.store->calls, QStringList({u"get Quillpost.MailRu account:1"_s}));
    }

    void get_by_address_data()
    {
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("legacy");
        QTest::addColumn<QString>("expected");
        QTest::newRow("legacy only") << QString() << u"old"_s << u"old"_s;
        QTest::newRow("both") << u"new"_s << u"old"_s << u"new"_s;
        QTest::newRow("current only") << u"new"_s << QString() << u"new"_s;
        QTest::newRow("neither") << QString() << QString() << QString();
    }

    void get_by_address()
    {
        QFETCH(QString, current);
        QFETCH(QString, legacy);
        QFETCH(QString, expected);
        Fixture f;
        if (!current.isEmpty())
            f.store->entries.insert({u"Quillpost.MailRu"_s, ADDRESS}, test_password(current));
        if (!legacy.isEmpty())
            f.store->entries.insert({u"Ravenwire.MailRu"_s, ADDRESS}, test_password(legacy));

        const std::optional<QString> password = f.service->get(ADDRESS);
        QCOMPARE(password.has_value(), !expected.isEmpty());
        if (expected.isEmpty())
            return;
        QCOMPARE(*password, test_password(expected));
        // Afterwards the current service holds the password, and a legacy entry is left as it was.
        QCOMPARE(f.store->entries.value({u"Quillpost.MailRu"_s, ADDRESS}), test_password(expected));
        QCOMPARE(f.store->entries.contains({u"Ravenwire.MailRu"_s, ADDRESS}), !legacy.isEmpty());
        if (!legacy.isEmpty())
            QCOMPARE(f.store->entries.value({u"Ravenwire.MailRu"_s, ADDRESS}), test_password(legacy));
    }

    void empty_address_never_reaches_the_store()
    {
        Fixture f;
        QCOMPARE(f.service->get(QString()), std::nullopt);
        QCOMPARE(f.service->remove(QString()), false);
        QVERIFY(f.store->calls.isEmpty());
    }

    void remove_by_address_data()
    {
        QTest::addColumn<bool>("current");
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<bool>("removed");
        QTest::newRow("legacy only") << false << true << true;
        QTest::newRow("current only") << true << false << true;
        QTest::newRow("both") << true << true << true;
        QTest::newRow("neither") << false << false << false;
    }

    void remove_by_address()
    {
        QFETCH(bool, current);
        QFETCH(bool, legacy);
        QFETCH(bool, removed);
        Fixture f;
        const MemoryCredentialBackend::Entry other{u"Quillpost.MailRu"_s, u"other@example.test"_s};
        f.store->entries.insert(other, test_password(u"other"_s));
        if (current)
            f.store->entries.insert({u"Quillpost.MailRu"_s, ADDRESS}, test_password(u"new"_s));
        if (legacy)
            f.store->entries.insert({u"Ravenwire.MailRu"_s, ADDRESS}, test_password(u"old"_s));

        QCOMPARE(f.service->remove(ADDRESS), removed);
        QCOMPARE(f.store->entries.keys(), QList<MemoryCredentialBackend::Entry>({other}));
    }

    void save_by_address()
    {
        Fixture f;
        f.service->save(ADDRESS, test_password(u"a"_s));
        QCOMPARE(f.store->entries.value({u"Quillpost.MailRu"_s, ADDRESS}), test_password(u"a"_s));
    }

    void store_failures_reach_the_caller()
    {
        Fixture f;
        f.store->entries.insert({u"Quillpost.MailRu"_s, u"account:3"_s}, test_password(u"a"_s));
        f.store->failure = u"Хранилище паролей системы недоступно: нет службы"_s;
        const auto check = [](const std::function<void()>& call) {
            try {
                call();
                QFAIL("the store's failure was swallowed");
            } catch (const CredentialError& error) {
                QCOMPARE(error.text(), u"Хранилище паролей системы недоступно: нет службы"_s);
                QVERIFY(!error.not_found());
            }
        };
        check([&] {
            f.service->get_account(3);
        });
        check([&] {
            f.service->save_account(3, test_password(u"b"_s));
        });
        check([&] {
            f.service->delete_account(3);
        });
        check([&] {
            f.service->get(ADDRESS);
        });
        check([&] {
            f.service->remove(ADDRESS);
        });
    }

    void default_service_uses_the_installed_store()
    {
        MemoryCredentialScope scope;
        CredentialService service;
        service.save_account(5, test_password(u"x"_s));
        QCOMPARE(scope->entries.value({u"Quillpost.MailRu"_s, u"account:5"_s}), test_password(u"x"_s));
    }

    // The system's own store: gnome-keyring in the private D-Bus session that ./test starts.
    void system_store()
    {
        if (!secret_service_on_bus()) {
            if (qEnvironmentVariable("QUILLPOST_KEYRING_REQUIRED") == u"1")
                QFAIL("QUILLPOST_KEYRING_REQUIRED is set, but no Secret Service is on the session bus");
            QSKIP("No Secret Service on the session bus; ./test starts one in a private D-Bus session");
        }
        // Services of their own, so that a run on a desktop never touches the product's entries.
        const QString unique = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString service = u"Quillpost.Test."_s + unique;
        const QString legacy = u"Ravenwire.Test."_s + unique;
        KeychainBackend store;

        QCOMPARE(store.get(service, ADDRESS), std::nullopt);
        store.set(service, ADDRESS, test_password(u"пароль с пробелом"_s));
        QCOMPARE(store.get(service, ADDRESS), test_password(u"пароль с пробелом"_s));
        store.set(service, ADDRESS, test_password(u"replaced"_s));
        QCOMPARE(store.get(service, ADDRESS), test_password(u"replaced"_s));

        // The same user under another service is another entry.
        QCOMPARE(store.get(legacy, ADDRESS), std::nullopt);
        store.set(legacy, ADDRESS, test_password(u"legacy"_s));
        QCOMPARE(store.get(service, ADDRESS), test_password(u"replaced"_s));

        store.remove(service, ADDRESS);
        QCOMPARE(store.get(service, ADDRESS), std::nullopt);
        QCOMPARE(store.get(legacy, ADDRESS), test_password(u"legacy"_s));
        store.remove(legacy, ADDRESS);
        QCOMPARE(store.get(legacy, ADDRESS), std::nullopt);

        // The Secret Service answers a removal of a missing entry without a failure.
        store.remove(service, ADDRESS);
    }

    // The store answers through a local event loop. That loop delivers other events meanwhile, which
    // must not start a second store call, and it ends early when the application quits, which must
    // be a failure, never "no password" or a write that seems done.
    void system_store_wait_is_guarded()
    {
        if (!secret_service_on_bus()) {
            QVERIFY2(qEnvironmentVariable("QUILLPOST_KEYRING_REQUIRED") != u"1",
                     "QUILLPOST_KEYRING_REQUIRED is set, but no Secret Service is on the session bus");
            QSKIP("No Secret Service on the session bus; ./test starts one in a private D-Bus session");
        }
        const QString service = u"Quillpost.Test."_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
        KeychainBackend store;
        store.set(service, ADDRESS, test_password(u"kept"_s));

        QString inner = u"no call during the wait"_s;
        QTimer::singleShot(0, this, [&] {
            try {
                store.get(service, ADDRESS);
                inner = u"a second call ran inside the first"_s;
            } catch (const CredentialError& error) {
                inner = error.text();
            }
        });
        QCOMPARE(store.get(service, ADDRESS), test_password(u"kept"_s));
        QCOMPARE(inner, u"Хранилище паролей занято другой операцией. Повторите действие, когда она завершится."_s);

        const QString cut_short = u"Хранилище паролей не ответило: ожидание прервано завершением программы."_s;
        const auto outcome = [&](const std::function<void()>& call) {
            QCoreApplication::exit(0); // every event loop of the thread ends at once from now on
            QString text = u"ended as if the store had answered"_s;
            try {
                call();
            } catch (const CredentialError& error) {
                text = error.not_found() ? u"not found"_s : error.text();
            }
            forget_quit();
            return text;
        };
        QCOMPARE(outcome([&] {
                     store.get(service, ADDRESS);
                 }),
                 cut_short);
        QCOMPARE(outcome([&] {
                     store.set(service, ADDRESS, test_password(u"lost"_s));
                 }),
                 cut_short);
        QCOMPARE(outcome([&] {
                     store.remove(service, ADDRESS);
                 }),
                 cut_short);
        try {
            store.remove(service, ADDRESS);
        } catch (const CredentialError&) {
            // already removed by the job that outlived its wait
        }
    }

    // With no store to talk to, a read is an error with a text, not "no password".
    void system_store_missing()
    {
        if (qEnvironmentVariableIsSet("QUILLPOST_NO_STORE_CHILD")) {
            try {
                KeychainBackend().get(u"Quillpost.Test"_s, ADDRESS);
                QFAIL("a read without a store gave no error");
            } catch (const CredentialError& error) {
                QVERIFY(!error.not_found());
                QVERIFY2(error.text().startsWith(u"Ошибка хранилища паролей: "_s) ||
                             error.text().startsWith(u"Хранилище паролей системы недоступно: "_s),
                         qPrintable(error.text()));
                QVERIFY(error.text().size() > 30);
                qInfo("%s", qUtf8Printable(error.text()));
            }
            return;
        }
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"QUILLPOST_NO_STORE_CHILD"_s, u"1"_s);
        environment.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path=/nonexistent/quillpost-no-bus"_s);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {u"system_store_missing"_s});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
    }

    // Runs once more after the whole suite (see tests/CMakeLists.txt): no test password may be
    // left in any file of the test session's folders (home, runtime and temporary folders).
    void no_password_in_session_files()
    {
        const QString session = qEnvironmentVariable("QUILLPOST_TEST_SESSION");
        if (session.isEmpty())
            QSKIP("QUILLPOST_TEST_SESSION is not set; ./test sets it to its private session folder");
        const QStringList leaked = files_with_password(session);
        QVERIFY2(leaked.isEmpty(), qPrintable(u"a test password is in "_s + leaked.join(u", "_s)));
    }
};

QTEST_GUILESS_MAIN(TestCredentialService)
#include "test_credential_service.moc"

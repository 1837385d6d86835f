#include "core/platform/autostart_service.h"
#include "core/platform/registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>

#include <map>
#include <set>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

constexpr long ACCESS_DENIED = 5;
const std::wstring RUN = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The registry below HKEY_CURRENT_USER in memory, with the Win32 answers for missing keys and values,
// open handles counted, and a failure that can be planted for any one call.
class MemoryRegistry final : public Registry
{
public:
    std::map<std::wstring, std::map<std::wstring, std::wstring>> keys;
    std::map<std::string, long> failures; // call name → error code
    std::set<Key> open;
    std::map<Key, std::wstring> paths;
    Key next = 100;

    long open_key(const std::wstring& path, Key& key) override
    {
        if (const long code = planted("open_key"))
            return code;
        if (!keys.contains(path))
            return NOT_FOUND;
        return hand_out(path, key);
    }

    long create_key(const std::wstring& path, Key& key) override
    {
        if (const long code = planted("create_key"))
            return code;
        keys[path];
        return hand_out(path, key);
    }

    long query_value(Key key, const std::wstring& name) override
    {
        if (const long code = planted("query_value"))
            return code;
        return values(key).contains(name) ? SUCCESS : NOT_FOUND;
    }

    long set_string(Key key, const std::wstring& name, const std::wstring& data) override
    {
        if (const long code = planted("set_string"))
            return code;
        values(key)[name] = data;
        return SUCCESS;
    }

    long delete_value(Key key, const std::wstring& name) override
    {
        if (const long code = planted("delete_value"))
            return code;
        return values(key).erase(name) ? SUCCESS : NOT_FOUND;
    }

    long close_key(Key key) override
    {
        return open.erase(key) ? SUCCESS : 6; // ERROR_INVALID_HANDLE
    }

    std::wstring error_text(long code) override
    {
        return code == ACCESS_DENIED ? L"Отказано в доступе." : std::wstring();
    }

private:
    long planted(const std::string& call)
    {
        const auto found = failures.find(call);
        return found == failures.end() ? SUCCESS : found->second;
    }

    long hand_out(const std::wstring& path, Key& key)
    {
        key = next++;
        open.insert(key);
        paths[key] = path;
        return SUCCESS;
    }

    std::map<std::wstring, std::wstring>& values(Key key)
    {
        if (!open.contains(key))
            throw std::logic_error("a call on a key that is not open");
        return keys.at(paths.at(key));
    }
};

} // namespace

class TestAutostartService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void command_is_the_quoted_executable()
    {
        const QString command = autostart::executable_command();
        QCOMPARE(command, u'"' + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + u'"');
        QVERIFY(QDir::isAbsolutePath(command.mid(1, command.size() - 2)));
    }

    void presence_of_the_value_counts_data()
    {
        QTest::addColumn<bool>("key");
        QTest::addColumn<bool>("value");
        QTest::addColumn<QString>("failing");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("no Run key") << false << false << QString() << false;
        QTest::newRow("no value") << true << false << QString() << false;
        QTest::newRow("value of another copy") << true << true << QString() << true;
        QTest::newRow("open denied") << true << true << u"open_key"_s << false;
        QTest::newRow("query denied") << true << true << u"query_value"_s << false;
    }

    void presence_of_the_value_counts()
    {
        QFETCH(bool, key);
        QFETCH(bool, value);
        QFETCH(QString, failing);
        QFETCH(bool, enabled);
        MemoryRegistry registry;
        if (key)
            registry.keys[RUN];
        if (value)
            registry.keys[RUN][L"Quillpost"] = L"\"D:\\Other copy\\Quillpost.exe\" --flag";
        if (!failing.isEmpty())
            registry.failures[failing.toStdString()] = ACCESS_DENIED;
        QCOMPARE(autostart::is_enabled(registry), enabled);
        QVERIFY(registry.open.empty());
    }

    void enable_writes_the_command()
    {
        MemoryRegistry registry; // not even the Run key exists
        const QString command = u"\"C:\\Program Files\\Quillpost\\Quillpost.exe\""_s;
        registry.keys[RUN][L"Other"] = L"other.exe";
        autostart::set_enabled(registry, true, command);
        autostart::set_enabled(registry, true, command);
        QCOMPARE(registry.keys[RUN].size(), size_t(2));
        QVERIFY(registry.keys[RUN][L"Quillpost"] == command.toStdWString());
        QVERIFY(registry.open.empty());
        QVERIFY(autostart::is_enabled(registry));

        // Enabling again replaces what another copy wrote.
        registry.keys[RUN][L"Quillpost"] = L"\"D:\\old\\Quillpost.exe\"";
        autostart::set_enabled(registry, true, command);
        QVERIFY(registry.keys[RUN][L"Quillpost"] == command.toStdWString());
    }

    void disable_removes_the_value()
    {
        MemoryRegistry registry;
        registry.keys[RUN][L"Quillpost"] = L"x";
        registry.keys[RUN][L"Other"] = L"other.exe";
        autostart::set_enabled(registry, false, u"unused"_s);
        QCOMPARE(registry.keys[RUN].size(), size_t(1));
        QVERIFY(registry.keys[RUN].contains(L"Other"));
        // A missing value, and even a missing key, is no error; the key is created empty.
        autostart::set_enabled(registry, false, u"unused"_s);
        MemoryRegistry bare;
        autostart::set_enabled(bare, false, u"unused"_s);
        QVERIFY(bare.keys.contains(RUN) && bare.keys[RUN].empty());
        QVERIFY(registry.open.empty() && bare.open.empty());
    }

    void registry_errors_reach_the_caller_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("text");
        QTest::newRow("create") << u"create_key"_s << true
                                << u"Не удалось открыть раздел автозапуска в реестре Windows"_s;
        QTest::newRow("write") << u"set_string"_s << true << u"Не удалось записать автозапуск в реестр Windows"_s;
        QTest::newRow("delete") << u"delete_value"_s << false << u"Не удалось удалить автозапуск из реестра Windows"_s;
    }

    void registry_errors_reach_the_caller()
    {
        QFETCH(QString, failing);
        QFETCH(bool, enabled);
        QFETCH(QString, text);
        MemoryRegistry registry;
        registry.keys[RUN][L"Quillpost"] = L"x";
        registry.failures[failing.toStdString()] = ACCESS_DENIED;
        try {
            autostart::set_enabled(registry, enabled, u"\"C:\\Quillpost.exe\""_s);
            QFAIL("the registry's failure was swallowed");
        } catch (const RegistryError& error) {
            QCOMPARE(error.code(), ACCESS_DENIED);
            QCOMPARE(error.text(), text + u" (код ошибки 5: Отказано в доступе.)"_s);
        }
        QVERIFY(registry.open.empty());
        QVERIFY(registry.keys[RUN][L"Quillpost"] == L"x");
    }

    void nothing_happens_off_windows()
    {
#ifdef Q_OS_WIN
        QSKIP("the registry itself is used on Windows");
#else
        QVERIFY(!autostart::is_enabled());
        autostart::set_enabled(true);
        QVERIFY(!autostart::is_enabled());
        autostart::set_enabled(false);
#endif
    }
};

QTEST_GUILESS_MAIN(TestAutostartService)
#include "test_autostart_service.moc"

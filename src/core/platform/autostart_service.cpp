#include "core/platform/autostart_service.h"

#include "core/platform/registry.h"

#include <QCoreApplication>
#include <QDir>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

RegistryError::RegistryError(const QString& text, long code) : Error(text), system_code(code)
{
}

long RegistryError::code() const
{
    return system_code;
}

namespace autostart {

const wchar_t* const RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const NAME = L"Quillpost";

namespace {

// Closes the key on every way out of the function that opened it.
class OpenKey final
{
public:
    OpenKey(Registry& registry, Registry::Key key) : registry(registry), key(key)
    {
    }
    ~OpenKey()
    {
        registry.close_key(key);
    }
    Q_DISABLE_COPY_MOVE(OpenKey)

private:
    Registry& registry;
    Registry::Key key;
};

[[noreturn]] void fail(Registry& registry, const QString& what, long code)
{
    const QString reason = QString::fromStdWString(registry.error_text(code));
    const QString detail = QString::number(code) + (reason.isEmpty() ? QString() : u": "_s + reason);
    throw RegistryError(what + u" (код ошибки "_s + detail + u")"_s, code);
}

} // namespace

QString executable_command()
{
    return u'"' + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + u'"';
}

bool is_enabled(Registry& registry)
{
    Registry::Key key = 0;
    if (registry.open_key(RUN_KEY, key) != Registry::SUCCESS)
        return false;
    const OpenKey guard(registry, key);
    return registry.query_value(key, NAME) == Registry::SUCCESS;
}

void set_enabled(Registry& registry, bool enabled, const QString& command)
{
    Registry::Key key = 0;
    if (const long code = registry.create_key(RUN_KEY, key); code != Registry::SUCCESS)
        fail(registry, u"Не удалось открыть раздел автозапуска в реестре Windows"_s, code);
    const OpenKey guard(registry, key);
    if (enabled) {
        if (const long code = registry.set_string(key, NAME, command.toStdWString()); code != Registry::SUCCESS)
            fail(registry, u"Не удалось записать автозапуск в реестр Windows"_s, code);
        return;
    }
    const long code = registry.delete_value(key, NAME);
    if (code != Registry::SUCCESS && code != Registry::NOT_FOUND)
        fail(registry, u"Не удалось удалить автозапуск из реестра Windows"_s, code);
}

bool is_enabled()
{
    const std::unique_ptr<Registry> registry = windows_registry();
    return registry && is_enabled(*registry);
}

void set_enabled(bool enabled)
{
    if (const std::unique_ptr<Registry> registry = windows_registry())
        set_enabled(*registry, enabled, executable_command());
}

} // namespace autostart

} // namespace quillpost

#include "core/platform/registry.h"

#include <windows.h>

namespace quillpost {

namespace {

HKEY handle(Registry::Key key)
{
    return reinterpret_cast<HKEY>(key);
}

class WindowsRegistry final : public Registry
{
public:
    long open_key(const std::wstring& path, Key& key) override
    {
        HKEY opened = nullptr;
        const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &opened);
        key = reinterpret_cast<Key>(opened);
        return status;
    }

    long create_key(const std::wstring& path, Key& key) override
    {
        HKEY created = nullptr;
        const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                               KEY_SET_VALUE, nullptr, &created, nullptr);
        key = reinterpret_cast<Key>(created);
        return status;
    }

    long query_value(Key key, const std::wstring& name) override
    {
        return RegQueryValueExW(handle(key), name.c_str(), nullptr, nullptr, nullptr, nullptr);
    }

    long set_string(Key key, const std::wstring& name, const std::wstring& data) override
    {
        // REG_SZ data is counted in bytes and includes the terminating null.
        const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
        return RegSetValueExW(handle(key), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    }

    long delete_value(Key key, const std::wstring& name) override
    {
        return RegDeleteValueW(handle(key), name.c_str());
    }

    long close_key(Key key) override
    {
        return RegCloseKey(handle(key));
    }

    std::wstring error_text(long code) override
    {
        wchar_t* buffer = nullptr;
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
        LocalFree(buffer);
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
            text.pop_back();
        return text;
    }
};

} // namespace

std::unique_ptr<Registry> windows_registry()
{
    return std::make_unique<WindowsRegistry>();
}

} // namespace quillpost

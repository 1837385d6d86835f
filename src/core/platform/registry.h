#pragma once

// Plain C++ on purpose: the Windows side of this interface builds without Qt.

#include <cstdint>
#include <memory>
#include <string>

namespace quillpost {

/// The registry calls that autostart makes, one for one, on HKEY_CURRENT_USER. Each answers the
/// system's error code, 0 for success; the rules built on them live in autostart_service.
class Registry
{
public:
    using Key = std::uintptr_t;

    /// Win32's ERROR_SUCCESS and ERROR_FILE_NOT_FOUND (a missing key or value).
    static constexpr long SUCCESS = 0;
    static constexpr long NOT_FOUND = 2;

    virtual ~Registry() = default;

    /// Opens an existing key below HKEY_CURRENT_USER for reading.
    virtual long open_key(const std::wstring& path, Key& key) = 0;
    /// Opens a key below HKEY_CURRENT_USER for writing, creating it when missing.
    virtual long create_key(const std::wstring& path, Key& key) = 0;
    /// Whether the value exists, whatever its type and data.
    virtual long query_value(Key key, const std::wstring& name) = 0;
    /// Writes the value as REG_SZ, replacing earlier data.
    virtual long set_string(Key key, const std::wstring& name, const std::wstring& data) = 0;
    virtual long delete_value(Key key, const std::wstring& name) = 0;
    virtual long close_key(Key key) = 0;
    /// The system's own description of an error code.
    virtual std::wstring error_text(long code) = 0;
};

/// The Windows registry itself; none on a system without one (there autostart is not offered).
std::unique_ptr<Registry> windows_registry();

} // namespace quillpost

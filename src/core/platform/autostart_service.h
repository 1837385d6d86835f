#pragma once

#include "core/text/error.h"

#include <QString>

#include <stdexcept>

namespace quillpost {

class Registry;

/// A registry call that failed while autostart was being switched.
class RegistryError final : public Error
{
public:
    RegistryError(const QString& text, long code);
    /// The system's error code.
    long code() const;

private:
    long system_code = 0;
};

namespace autostart {

/// The current user's Run key, under HKEY_CURRENT_USER.
extern const wchar_t* const RUN_KEY;
/// The value that starts the program at logon.
extern const wchar_t* const NAME;

/// The running program's executable, its full path in double quotes.
QString executable_command();
/// Whether the program starts at logon; any registry error reads as off. Always false off Windows.
bool is_enabled();
/// Writes or removes the Run value; throws RegistryError. Does nothing off Windows.
void set_enabled(bool enabled);

/// The rules of is_enabled on any registry: the value's presence alone counts.
bool is_enabled(Registry& registry);
/// The rules of set_enabled on any registry: the key is created when missing and always closed, a
/// missing value is no error on removal.
void set_enabled(Registry& registry, bool enabled, const QString& command);

} // namespace autostart

} // namespace quillpost

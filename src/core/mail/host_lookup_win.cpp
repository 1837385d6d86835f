#include "core/mail/host_lookup.h"

#include <windows.h>

namespace quillpost {

// Windows keeps the DNS name itself; the short name is not needed to find it.
std::string lookup_full_name(const std::string& /*short_name*/)
{
    wchar_t buffer[256] = {};
    DWORD size = sizeof buffer / sizeof buffer[0];
    if (!GetComputerNameExW(ComputerNameDnsFullyQualified, buffer, &size) || size == 0)
        return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, int(size), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0)
        return {};
    std::string name(std::size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, int(size), name.data(), bytes, nullptr, nullptr);
    return name;
}

} // namespace quillpost

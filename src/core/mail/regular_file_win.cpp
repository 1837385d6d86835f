#include "core/mail/regular_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>

namespace quillpost {

OpenedFile open_regular_file(const std::string& utf8_path)
{
    const int size = int(utf8_path.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8_path.data(), size, nullptr, 0);
    std::wstring path(size_t(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8_path.data(), size, path.data(), length);
    int descriptor = -1;
    if (const errno_t error =
            ::_wsopen_s(&descriptor, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
        error != 0)
        return {-1, int(error), true};
    struct _stat64 status = {};
    if (::_fstat64(descriptor, &status) != 0) {
        const int error = errno;
        ::_close(descriptor);
        return {-1, error, true};
    }
    if ((status.st_mode & _S_IFMT) != _S_IFREG) {
        ::_close(descriptor);
        return {-1, 0, false};
    }
    return {descriptor, 0, true};
}

void close_file(int descriptor)
{
    ::_close(descriptor);
}

} // namespace quillpost

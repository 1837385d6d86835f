#include "core/mail/regular_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillpost {

OpenedFile open_regular_file(const std::string& utf8_path)
{
    const int descriptor = ::open(utf8_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return {-1, errno, true};
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0) {
        const int error = errno;
        ::close(descriptor);
        return {-1, error, true};
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return {-1, 0, false};
    }
    // A regular file reads alike either way; the reader after us expects a blocking descriptor.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags != -1)
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    return {descriptor, 0, true};
}

void close_file(int descriptor)
{
    ::close(descriptor);
}

} // namespace quillpost

#include "utils/large_pages.h"

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace quillpost {

namespace {

constexpr qsizetype LARGE_PAGE = 2 * 1024 * 1024;
// Below this the few pages saved do not pay for the call.
constexpr qsizetype WORTHWHILE = LARGE_PAGE;
// The allocator's and Qt's headers in front of a buffer, rounded up.
constexpr qsizetype HEADERS = 64;

} // namespace

qsizetype large_page_capacity(qsizetype bytes)
{
    if (bytes < WORTHWHILE)
        return bytes;
    // An allocation this large gets a mapping of its own, which the kernel places on a 2 MiB boundary when
    // its length is a whole number of such pages.
    return (bytes + HEADERS + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE - HEADERS;
}

void advise_large_pages(const void* data, qsizetype bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < WORTHWHILE)
        return;
    static const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    // The advice is a hint about the pages only: covering a neighbour's part of a first or last page is harmless.
    const std::uintptr_t begin = std::uintptr_t(data) & ~(page - 1);
    const std::uintptr_t end = (std::uintptr_t(data) + std::uintptr_t(bytes) + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    Q_UNUSED(data);
    Q_UNUSED(bytes);
#endif
}

} // namespace quillpost

#include "core/import/large_pages.h"

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace quillpost {

namespace {

constexpr qsizetype LARGE_PAGE = 2 * 1024 * 1024;
// The allocator's and Qt's headers in front of an allocation, rounded up.
constexpr qsizetype HEADERS = 64;

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr bool LINUX_PAGES = true;
#else
constexpr bool LINUX_PAGES = false;
#endif

} // namespace

qsizetype large_page_capacity(qsizetype bytes)
{
    // Below a large page there is nothing to gain.
    if (bytes < LARGE_PAGE)
        return bytes;
    // An allocation this large gets a mapping of its own, which the kernel places on a 2 MiB boundary when
    // its length is a whole number of such pages.
    return (bytes + HEADERS + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE - HEADERS;
}

void advise_large_pages(const void* data, qsizetype bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes < LARGE_PAGE)
        return;
    static const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    // The advice is about the pages only: covering a neighbour's part of a first or last page is harmless.
    const std::uintptr_t begin = std::uintptr_t(data) & ~(page - 1);
    const std::uintptr_t end = (std::uintptr_t(data) + std::uintptr_t(bytes) + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    Q_UNUSED(data);
    Q_UNUSED(bytes);
#endif
}

const void* next_large_page(const void* data)
{
    return reinterpret_cast<const void*>((std::uintptr_t(data) + LARGE_PAGE - 1) & ~std::uintptr_t(LARGE_PAGE - 1));
}

LargeBuffer::LargeBuffer(qsizetype capacity) : length(capacity)
{
    if (capacity <= 0)
        return;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (capacity >= LARGE_PAGE) {
        // Mapped with a large page to spare, then cut down to whole large pages on their boundaries.
        const size_t whole = size_t((capacity + LARGE_PAGE - 1) / LARGE_PAGE * LARGE_PAGE);
        void* mapped = mmap(nullptr, whole + LARGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        const auto start = std::uintptr_t(next_large_page(mapped));
        if (const size_t head = start - std::uintptr_t(mapped))
            munmap(mapped, head);
        if (const size_t tail = std::uintptr_t(mapped) + whole + LARGE_PAGE - (start + whole))
            munmap(reinterpret_cast<void*>(start + whole), tail);
        madvise(reinterpret_cast<void*>(start), whole, MADV_HUGEPAGE);
        memory = reinterpret_cast<char*>(start);
        length = qsizetype(whole);
        return;
    }
#endif
    memory = static_cast<char*>(std::malloc(size_t(capacity)));
    if (!memory)
        throw std::bad_alloc();
}

LargeBuffer::~LargeBuffer()
{
    if (!memory)
        return;
    if (LINUX_PAGES && length >= LARGE_PAGE) {
#ifdef __linux__
        munmap(memory, size_t(length));
#endif
    } else {
        std::free(memory);
    }
}

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept
    : size(std::exchange(other.size, 0)), memory(std::exchange(other.memory, nullptr)),
      length(std::exchange(other.length, 0))
{
}

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept
{
    LargeBuffer moved(std::move(other));
    std::swap(size, moved.size);
    std::swap(memory, moved.memory);
    std::swap(length, moved.length);
    return *this;
}

} // namespace quillpost

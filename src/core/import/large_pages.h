#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace quillpost {

// Each 4 KiB page that a process touches first costs an exception and, on virtual machines, an exit to the
// host: a list of a hundred thousand rows touches tens of thousands of them, which then cost more than the
// reading itself. Large buffers are therefore asked for 2 MiB pages, where the system has them (Linux).

/// The size to give a large allocation that is about to be filled: `bytes` rounded up to whole 2 MiB pages,
/// less what the allocator keeps in front of it, so that it gets a mapping of its own on a 2 MiB boundary.
qsizetype large_page_capacity(qsizetype bytes);

/// Asks the system to back a large buffer with 2 MiB pages where it can; nothing changes in its content.
void advise_large_pages(const void* data, qsizetype bytes);

/// Where the first 2 MiB page after `data` begins. The allocator writes its header in front of an allocation
/// before any advice can be given, and a first small page keeps the rest of its 2 MiB page small: the text
/// of a large block is best begun on the boundary.
const void* next_large_page(const void* data);

/// Bytes in memory mapped for them alone, on 2 MiB pages where the system has them.
class LargeBuffer final
{
public:
    LargeBuffer() = default;
    /// Throws std::bad_alloc when the memory cannot be had.
    explicit LargeBuffer(qsizetype capacity);
    ~LargeBuffer();
    LargeBuffer(LargeBuffer&& other) noexcept;
    LargeBuffer& operator=(LargeBuffer&& other) noexcept;
    Q_DISABLE_COPY(LargeBuffer)

    char* data() const
    {
        return memory;
    }
    qsizetype capacity() const
    {
        return length;
    }
    /// How many of the bytes are in use; the owner says.
    qsizetype size = 0;
    QByteArrayView view() const
    {
        return {memory, size};
    }

private:
    char* memory = nullptr;
    qsizetype length = 0;
};

/// An array of trivially copyable values in a LargeBuffer, which doubles as it fills.
template <class T>
class LargeArray final
{
    static_assert(std::is_trivially_copyable_v<T>);

public:
    T* data() const
    {
        return reinterpret_cast<T*>(buffer.data());
    }
    qsizetype size() const
    {
        return buffer.size;
    }
    T& operator[](qsizetype i) const
    {
        return data()[i];
    }
    void push_back(T value)
    {
        if (buffer.size == buffer.capacity() / qsizetype(sizeof(T)))
            reserve(std::max<qsizetype>(1024, buffer.size * 2));
        data()[buffer.size++] = value;
    }
    /// Sizes the array down, or up with values to be written before they are read.
    void resize(qsizetype count)
    {
        reserve(count);
        buffer.size = count;
    }
    void reserve(qsizetype count)
    {
        if (count <= buffer.capacity() / qsizetype(sizeof(T)))
            return;
        LargeBuffer more(count * qsizetype(sizeof(T)));
        if (buffer.size > 0)
            std::memcpy(more.data(), buffer.data(), size_t(buffer.size) * sizeof(T));
        more.size = buffer.size;
        buffer = std::move(more);
    }

private:
    LargeBuffer buffer; // its size counts values, not bytes
};

} // namespace quillpost

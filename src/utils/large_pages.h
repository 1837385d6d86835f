#pragma once

#include <QtGlobal>

namespace quillpost {

/// The size to give a large buffer that is about to be filled: `bytes` rounded up to whole 2 MiB pages, less
/// what the allocator keeps in front of it, so that the system can back it with large pages.
qsizetype large_page_capacity(qsizetype bytes);

/// Asks the system to back a large buffer with 2 MiB pages where it can. Each 4 KiB page that a process
/// touches first costs an exception and, on virtual machines, an exit to the host: tens of thousands of them
/// for a list of a hundred thousand rows. Nothing changes in the content; elsewhere than Linux it does nothing.
void advise_large_pages(const void* data, qsizetype bytes);

} // namespace quillpost

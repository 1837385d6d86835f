// Every system but Windows; registry_win.cpp is the Windows side.
#include "core/platform/registry.h"

namespace quillpost {

std::unique_ptr<Registry> windows_registry()
{
    return nullptr;
}

} // namespace quillpost

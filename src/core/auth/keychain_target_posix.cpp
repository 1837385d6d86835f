// Every system but Windows; keychain_target_win.cpp is the Windows side.
#include "core/auth/keychain_target.h"

namespace quillpost {

bool keychain_names_by_target()
{
    return false;
}

} // namespace quillpost

#include "core/auth/keychain_target.h"

namespace quillpost {

bool keychain_names_by_target()
{
    return true;
}

} // namespace quillpost

#include "core/net/trust_store.h"

namespace quillpost {

bool tls_needs_native_ca()
{
    return false;
}

} // namespace quillpost

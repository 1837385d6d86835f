#include "core/auth/access_token.h"

namespace quillpost {

TokenError::TokenError(const QString& text, Kind kind) : Error(text), token_kind(kind)
{
}

bool TokenError::temporary() const
{
    return token_kind == Kind::network;
}

bool TokenError::revoked() const
{
    return token_kind == Kind::revoked;
}

} // namespace quillpost

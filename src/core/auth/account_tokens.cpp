#include "core/auth/account_tokens.h"

#include "core/auth/credential_service.h"

namespace quillpost {

std::shared_ptr<AccessTokenSource> AccountTokens::source(const OAuthProvider& provider, qint64 account_id,
                                                         const QString& refresh)
{
    if (!token_source || token_account != account_id || token_stored != refresh) {
        token_source = std::make_shared<OAuthTokenSource>(provider, refresh);
        token_account = account_id;
        token_stored = refresh;
    }
    return token_source;
}

void AccountTokens::keep_newest(CredentialService& credentials)
{
    if (!token_source)
        return;
    const QString newest = token_source->refresh_token();
    if (newest.isEmpty() || newest == token_stored)
        return;
    const std::optional<QString> stored = credentials.get_account_token(token_account);
    if (stored != token_stored)
        return;
    credentials.save_account_token(token_account, newest);
    token_stored = newest;
}

} // namespace quillpost

#pragma once

#include "core/auth/oauth_service.h"

#include <QString>

#include <memory>

namespace quillpost {

class CredentialService;

/// The token bookkeeping of the account a window sends with: one token source per signed-in account
/// and stored refresh token, kept so that an access token serves the login check, the letters and the
/// next start alike; and a refresh token the provider rotated meanwhile, stored back.
class AccountTokens final
{
public:
    /// The source for `account_id` signing in with `provider` from its stored `refresh` token: the same
    /// source again while neither the account nor the stored token changed (a new sign-in replaces it).
    std::shared_ptr<AccessTokenSource> source(const OAuthProvider& provider, qint64 account_id, const QString& refresh);
    /// Stores the refresh token the provider handed out in place of the stored one, while the account
    /// still signs in with the token the source started from.
    void keep_newest(CredentialService& credentials);

private:
    std::shared_ptr<OAuthTokenSource> token_source;
    qint64 token_account = 0;
    QString token_stored;
};

} // namespace quillpost

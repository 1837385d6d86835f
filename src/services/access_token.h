#pragma once

#include <QString>

namespace quillpost {

/// Where an account that signs in with its provider gets the bearer token its SMTP login carries.
/// Shared by the window and the worker thread, so every member is safe to call from any thread.
class AccessTokenSource
{
public:
    virtual ~AccessTokenSource() = default;

    /// A token the server should accept now, fetching a new one when the last is missing or about to
    /// expire. Throws an Error (OAuthError) whose text is fit to show when no token can be had.
    virtual QString access_token() = 0;
    /// The server refused `token`: unless a newer one has come meanwhile, the next call fetches afresh.
    virtual void invalidate(const QString& token) = 0;
};

} // namespace quillpost

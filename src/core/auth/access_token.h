#pragma once

#include "core/text/error.h"

#include <QString>

namespace quillpost {

/// No access token could be had, with a Russian text fit to show as it is and what it means for sending.
class TokenError : public Error
{
public:
    enum class Kind {
        failed,  // anything else: retrying the same request will not help
        network, // the provider did not answer: a later try may succeed
        revoked  // the provider no longer honours the sign-in: the user must sign in again
    };
    explicit TokenError(const QString& text, Kind kind = Kind::failed);
    /// A later try may succeed without the user doing anything.
    bool temporary() const;
    /// Nothing will be sent for the account until the user signs in again.
    bool revoked() const;

private:
    Kind token_kind;
};

/// Where an account that signs in with its provider gets the bearer token its SMTP login carries.
/// Shared by the window and the worker thread, so every member is safe to call from any thread.
class AccessTokenSource
{
public:
    virtual ~AccessTokenSource() = default;

    /// A token the server should accept now, fetching a new one when the last is missing or about to
    /// expire. Throws a TokenError when no token can be had.
    virtual QString access_token() = 0;
    /// The server refused `token`: unless a newer one has come meanwhile, the next call fetches afresh.
    virtual void invalidate(const QString& token) = 0;
    /// Whether the provider's mail servers take XOAUTH2 even where EHLO does not announce it.
    virtual bool xoauth2_unannounced() const
    {
        return false;
    }
};

} // namespace quillpost

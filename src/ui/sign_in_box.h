#pragma once

#include "core/auth/oauth_service.h"

#include <QString>

#include <optional>

class QWidget;

namespace quillpost {

/// What the browser sent back, while a modal box let the user give up waiting.
struct SignInResult
{
    std::optional<OAuthTokens> tokens;
    QString error;
};

/// Opens the provider's consent page in the browser and waits in a modal box for the answer; an empty
/// result when the user declined or gave up.
SignInResult sign_in_through_browser(QWidget* parent, OAuthSignIn& sign_in, const QString& provider_name);

} // namespace quillpost

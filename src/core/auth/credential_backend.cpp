#include "core/auth/credential_backend.h"

#include "core/auth/keychain_backend.h"

namespace quillpost {

namespace {

std::unique_ptr<CredentialBackend>& instance()
{
    static std::unique_ptr<CredentialBackend> backend = std::make_unique<KeychainBackend>();
    return backend;
}

} // namespace

CredentialError::CredentialError(const QString& text, bool not_found) : Error(text), missing(not_found)
{
}

bool CredentialError::not_found() const
{
    return missing;
}

CredentialBackend& CredentialBackend::current()
{
    return *instance();
}

std::unique_ptr<CredentialBackend> CredentialBackend::install(std::unique_ptr<CredentialBackend> backend)
{
    std::swap(instance(), backend);
    return backend;
}

} // namespace quillpost

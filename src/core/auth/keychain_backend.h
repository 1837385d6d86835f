#pragma once

#include "core/auth/credential_backend.h"

namespace quillpost {

/// The operating system's credential store through QtKeychain: the Credential Manager on Windows,
/// the Secret Service on Linux. Never falls back to storing passwords in a plain file.
class KeychainBackend final : public CredentialBackend
{
public:
    void set(const QString& service, const QString& user, const QString& password) override;
    std::optional<QString> get(const QString& service, const QString& user) override;
    void remove(const QString& service, const QString& user) override;
};

} // namespace quillpost

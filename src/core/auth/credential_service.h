#pragma once

#include "core/auth/credential_backend.h"

#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace quillpost {

/// The one door to the SMTP passwords and sign-in tokens: entries per account, plus the earlier release's
/// per-address entries.
class CredentialService final
{
public:
    /// Every entry the product writes lives under this service.
    static const QString SERVICE;
    /// The earlier release's service, only read (and deleted) for its per-address entries.
    static const QString LEGACY_SERVICE;

    /// Works on the process-wide store.
    CredentialService();
    /// Works on `backend` alone.
    explicit CredentialService(std::unique_ptr<CredentialBackend> backend);
    ~CredentialService();
    Q_DISABLE_COPY_MOVE(CredentialService)

    /// Stores the account's password, replacing an earlier one.
    void save_account(qint64 account_id, const QString& password);
    /// The account's password, or no value; never looks at the per-address entries.
    std::optional<QString> get_account(qint64 account_id);
    /// Removes the account's password; a missing entry is no error.
    void delete_account(qint64 account_id);

    /// Stores the refresh token of an account that signs in with its provider, replacing an earlier one.
    void save_account_token(qint64 account_id, const QString& refresh_token);
    /// The account's refresh token, or no value.
    std::optional<QString> get_account_token(qint64 account_id);
    /// Removes the account's refresh token; a missing entry is no error.
    void delete_account_token(qint64 account_id);

    /// Stores a password under the address.
    void save(const QString& address, const QString& password);
    /// The address's password, copying one found only under the legacy service to the current one.
    std::optional<QString> get(const QString& address);
    /// Removes the address's entries under both services; false when there was nothing to remove.
    bool remove(const QString& address);

private:
    CredentialBackend& store() const;

    std::unique_ptr<CredentialBackend> owned;
};

} // namespace quillpost

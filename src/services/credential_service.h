#pragma once

#include "utils/error.h"

#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

namespace quillpost {

/// A failure of the operating system's credential store, with a text fit to show the user.
class CredentialError final : public Error
{
public:
    explicit CredentialError(const QString& text, bool not_found = false);
    /// The entry does not exist; every other failure answers false.
    bool not_found() const;

private:
    bool missing = false;
};

/// An entry of the credential store is named by a service and a user name and holds one password.
class CredentialBackend
{
public:
    virtual ~CredentialBackend() = default;

    /// Creates the entry, or replaces the password of an existing one.
    virtual void set(const QString& service, const QString& user, const QString& password) = 0;
    /// The entry's password, or no value when there is no such entry.
    virtual std::optional<QString> get(const QString& service, const QString& user) = 0;
    /// Removes the entry; a store that reports the entry missing throws CredentialError with not_found().
    virtual void remove(const QString& service, const QString& user) = 0;

    /// The process-wide store (the operating system's unless a test installed another).
    static CredentialBackend& current();
    /// Replaces the process-wide store and returns the previous one.
    static std::unique_ptr<CredentialBackend> install(std::unique_ptr<CredentialBackend> backend);
};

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

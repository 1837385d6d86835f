#pragma once

#include "core/text/error.h"

#include <QString>

#include <memory>
#include <optional>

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

} // namespace quillpost

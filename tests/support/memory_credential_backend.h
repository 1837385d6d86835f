#pragma once

#include "core/auth/credential_service.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillpost::test {

/// Every password a test uses starts with this, so that a scan of the test folders finds any that leaked.
extern const QString PASSWORD_MARK;
/// A password for tests: the mark followed by `tag`.
QString test_password(const QString& tag);
/// The files below `folder` that hold PASSWORD_MARK, as UTF-8 or UTF-16.
QStringList files_with_password(const QString& folder);

/// A credential store in memory, with the Credential Manager's rules: a missing entry reads as no
/// value and fails a removal with not-found.
class MemoryCredentialBackend final : public CredentialBackend
{
public:
    using Entry = QPair<QString, QString>; // service, user

    QMap<Entry, QString> entries;
    /// Every call, as "set service user", "get …", "remove …".
    QStringList calls;
    /// When set, every call fails with this text, as a store that is missing or refuses does.
    std::optional<QString> failure;
    /// When set, only storing fails with this text: reads and removals still work.
    std::optional<QString> set_failure;

    void set(const QString& service, const QString& user, const QString& password) override;
    std::optional<QString> get(const QString& service, const QString& user) override;
    void remove(const QString& service, const QString& user) override;

private:
    void called(const QString& operation, const QString& service, const QString& user);
};

/// Installs a MemoryCredentialBackend process-wide for the life of this object.
class MemoryCredentialScope final
{
public:
    MemoryCredentialScope();
    ~MemoryCredentialScope();
    Q_DISABLE_COPY_MOVE(MemoryCredentialScope)
    MemoryCredentialBackend* operator->() const;
    MemoryCredentialBackend& get() const;

private:
    MemoryCredentialBackend* backend = nullptr;
    std::unique_ptr<CredentialBackend> previous;
};

} // namespace quillpost::test

#include "support/memory_credential_backend.h"

#include <QDirIterator>
#include <QFile>

using namespace Qt::Literals::StringLiterals;

namespace quillpost::test {

const QString PASSWORD_MARK = u"qp-test-secret-"_s;

QString test_password(const QString& tag)
{
    return PASSWORD_MARK + tag;
}

QStringList files_with_password(const QString& folder)
{
    const QByteArray utf8 = PASSWORD_MARK.toUtf8();
    const QByteArray utf16(reinterpret_cast<const char*>(PASSWORD_MARK.utf16()), PASSWORD_MARK.size() * 2);
    QStringList found;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            continue; // a socket, or a file gone meanwhile
        const QByteArray content = file.readAll();
        if (content.contains(utf8) || content.contains(utf16))
            found.append(file.fileName());
    }
    return found;
}

void MemoryCredentialBackend::called(const QString& operation, const QString& service, const QString& user)
{
    calls.append(operation + u' ' + service + u' ' + user);
    if (failure)
        throw CredentialError(*failure);
}

void MemoryCredentialBackend::set(const QString& service, const QString& user, const QString& password)
{
    called(u"set"_s, service, user);
    if (set_failure)
        throw CredentialError(*set_failure);
    entries.insert({service, user}, password);
}

std::optional<QString> MemoryCredentialBackend::get(const QString& service, const QString& user)
{
    called(u"get"_s, service, user);
    const auto found = entries.constFind({service, user});
    if (found == entries.constEnd())
        return std::nullopt;
    return *found;
}

void MemoryCredentialBackend::remove(const QString& service, const QString& user)
{
    called(u"remove"_s, service, user);
    if (entries.remove({service, user}) == 0)
        throw CredentialError(u"Запись в хранилище паролей не найдена."_s, true);
}

MemoryCredentialScope::MemoryCredentialScope()
{
    auto installed = std::make_unique<MemoryCredentialBackend>();
    backend = installed.get();
    previous = CredentialBackend::install(std::move(installed));
}

MemoryCredentialScope::~MemoryCredentialScope()
{
    CredentialBackend::install(std::move(previous));
}

MemoryCredentialBackend* MemoryCredentialScope::operator->() const
{
    return backend;
}

MemoryCredentialBackend& MemoryCredentialScope::get() const
{
    return *backend;
}

} // namespace quillpost::test

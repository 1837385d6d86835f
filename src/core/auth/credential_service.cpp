#include "core/auth/credential_service.h"

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

QString account_user(qint64 account_id)
{
    return u"account:"_s + QString::number(account_id);
}

// Beside the password entry, so that switching an account between password and sign-in keeps neither
// in the other's place.
QString token_user(qint64 account_id)
{
    return u"oauth:"_s + QString::number(account_id);
}

void remove_if_present(CredentialBackend& store, const QString& user)
{
    try {
        store.remove(CredentialService::SERVICE, user);
    } catch (const CredentialError& error) {
        if (!error.not_found())
            throw;
    }
}

} // namespace

const QString CredentialService::SERVICE = u"Quillpost.MailRu"_s;
const QString CredentialService::LEGACY_SERVICE = u"Ravenwire.MailRu"_s;

CredentialService::CredentialService() = default;

CredentialService::CredentialService(std::unique_ptr<CredentialBackend> backend) : owned(std::move(backend))
{
}

CredentialService::~CredentialService() = default;

CredentialBackend& CredentialService::store() const
{
    return owned ? *owned : CredentialBackend::current();
}

void CredentialService::save_account(qint64 account_id, const QString& password)
{
    store().set(SERVICE, account_user(account_id), password);
}

std::optional<QString> CredentialService::get_account(qint64 account_id)
{
    return store().get(SERVICE, account_user(account_id));
}

void CredentialService::delete_account(qint64 account_id)
{
    remove_if_present(store(), account_user(account_id));
}

void CredentialService::save_account_token(qint64 account_id, const QString& refresh_token)
{
    store().set(SERVICE, token_user(account_id), refresh_token);
}

std::optional<QString> CredentialService::get_account_token(qint64 account_id)
{
    return store().get(SERVICE, token_user(account_id));
}

void CredentialService::delete_account_token(qint64 account_id)
{
    remove_if_present(store(), token_user(account_id));
}

void CredentialService::save(const QString& address, const QString& password)
{
    store().set(SERVICE, address, password);
}

std::optional<QString> CredentialService::get(const QString& address)
{
    if (address.isEmpty())
        return std::nullopt;
    if (std::optional<QString> password = store().get(SERVICE, address))
        return password;
    std::optional<QString> legacy = store().get(LEGACY_SERVICE, address);
    if (legacy)
        store().set(SERVICE, address, *legacy);
    return legacy;
}

bool CredentialService::remove(const QString& address)
{
    if (address.isEmpty() || !get(address))
        return false;
    store().remove(SERVICE, address);
    try {
        store().remove(LEGACY_SERVICE, address);
    } catch (const CredentialError& error) {
        if (!error.not_found())
            throw;
    }
    return true;
}

} // namespace quillpost

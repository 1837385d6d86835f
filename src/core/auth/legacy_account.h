#pragma once

#include "core/auth/credential_service.h"
#include "core/store/account_service.h"

namespace quillpost {

/// Turns the earlier release's single account (five settings keys) into the first stored account,
/// while no account exists yet; its password moves to the new account's entry.
void migrate_legacy_account(Database& db, AccountService& accounts, CredentialService& credentials);

} // namespace quillpost

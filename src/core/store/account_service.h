#pragma once

#include "core/store/db.h"

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace quillpost {

/// How an account logs in: with the password kept in the credential store, or by a sign-in with its
/// provider whose refresh token is kept there instead.
inline const QString AUTH_PASSWORD = QStringLiteral("password");
inline const QString AUTH_SIGN_IN = QStringLiteral("oauth");

/// What the settings dialog hands to `save`: one account without its id and password.
struct AccountData
{
    QString label;
    QString provider;
    QString email;
    QString sender_name;
    QString username;
    QString host;
    int port = 465;
    QString security;
    bool enabled = true;
    QString auth = AUTH_PASSWORD;     // AUTH_PASSWORD or AUTH_SIGN_IN
    bool plain_login_allowed = false; // the user agreed that the login may go to `host` unencrypted
};

/// A provider's SMTP submission server and the sending limits it publishes (empty: none to keep to).
struct Preset
{
    QString provider;
    QString host;
    int port = 465;
    QString security;
    std::optional<int> per_day = std::nullopt;
    std::optional<int> per_hour = std::nullopt;
};

/// The provider presets, in the order the settings dialog lists them; "Mail.ru" is the default. The
/// mailboxes come first, then the transactional relays a user moves to when a mailbox sends too little.
extern const std::array<Preset, 11> PRESETS;

/// The preset of `provider`, or null for a name that is not one.
const Preset* find_preset(const QString& provider);

/// The outgoing mail accounts in the table `email_accounts`, each write committed at once.
class AccountService final
{
public:
    explicit AccountService(Database& db);

    /// Every account, by label in the engine's byte-wise order.
    std::vector<Row> all();
    /// The enabled account named by `active_account_id`, else the enabled account with the lowest id.
    std::optional<Row> active();
    /// Updates the account `account_id`, or inserts a new one when it is absent or 0; answers the id.
    qint64 save(const AccountData& data, std::optional<qint64> account_id = std::nullopt);
    /// Records the user's consent to an unencrypted login, if the account still sends through `host`.
    void allow_plain_login(qint64 account_id, const QString& host);
    /// Removes the account row; its password is the caller's to remove.
    void remove(qint64 account_id);

    Database& db;
};

} // namespace quillpost

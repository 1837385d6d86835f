#pragma once

#include "core/store/db.h"

#include <QString>

namespace quillpost {

/// Where an account reads its mail over IMAP, and whether its letters are copied to "Sent".
struct ImapSettings
{
    QString host; // empty: not known, the user must name it
    int port = 993;
    QString security = QStringLiteral("SSL"); // "SSL", "STARTTLS" or "none", as the SMTP settings
    bool save_sent_copies = true;
};

/// The IMAP server of the provider `provider`, or, for any other, "imap." in place of the SMTP host's
/// "smtp." (the usual name); no host when the SMTP host has no such name.
ImapSettings imap_settings_for(const QString& provider, const QString& smtp_host);

/// The settings stored for the account `row` (a row of email_accounts); those of its provider where
/// none are stored yet.
ImapSettings imap_settings_of(const Row& row);

/// Whether a sign-in through `provider` lets the program write to the mailbox. Yandex's sign-in is asked
/// for reading alone (its only wider grant also allows deleting mail), so its copies to "Sent" would be
/// refused; a password login writes everywhere.
bool sign_in_writes_mail(const QString& provider);

/// Whether letters of the account `row` are copied to "Sent": the user wants it, its IMAP server is
/// known and its login may write there.
bool keeps_sent_copies(const Row& row);

/// Stores `settings` for the account `account_id`.
void save_imap_settings(Database& db, qint64 account_id, const ImapSettings& settings);

} // namespace quillpost

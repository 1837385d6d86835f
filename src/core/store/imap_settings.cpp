#include "core/store/imap_settings.h"

#include "core/store/account_service.h"

#include <array>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

struct KnownServer
{
    QString provider;
    QString smtp_host;
    QString imap_host;
    // Gmail and Microsoft 365 put what their SMTP servers accept into the sender's sent folder
    // themselves: a copy of ours would be a second one.
    bool save_sent_copies;
};

const std::array<KnownServer, 9> KNOWN{{
    {u"Яндекс"_s, u"smtp.yandex.ru"_s, u"imap.yandex.ru"_s, true},
    {u"Mail.ru"_s, u"smtp.mail.ru"_s, u"imap.mail.ru"_s, true},
    {u"Gmail"_s, u"smtp.gmail.com"_s, u"imap.gmail.com"_s, false},
    {u"Outlook / Microsoft 365"_s, u"smtp.office365.com"_s, u"outlook.office365.com"_s, false},
    {u"Outlook.com"_s, u"smtp-mail.outlook.com"_s, u"outlook.office365.com"_s, false},
    // Relays: no mailbox behind them to read or to keep copies in.
    {u"Amazon SES"_s, QString(), QString(), false},
    {u"Mailgun"_s, u"smtp.mailgun.org"_s, QString(), false},
    {u"SendGrid"_s, u"smtp.sendgrid.net"_s, QString(), false},
    {u"Unisender Go"_s, u"smtp.go1.unisender.ru"_s, QString(), false},
}};

} // namespace

ImapSettings imap_settings_for(const QString& provider, const QString& smtp_host)
{
    const QString host = smtp_host.trimmed().toLower();
    for (const KnownServer& known : KNOWN)
        if (known.provider == provider || (!known.smtp_host.isEmpty() && known.smtp_host == host))
            return {known.imap_host, 993, u"SSL"_s, known.save_sent_copies};
    ImapSettings settings;
    if (host.startsWith(u"smtp."_s) && host.count(u'.') >= 2)
        settings.host = u"imap."_s + host.mid(5);
    return settings;
}

ImapSettings imap_settings_of(const Row& row)
{
    const QString host = row.text(u"imap_host");
    if (host.isEmpty()) {
        // Never stored, or stored while the server was not known: the column's default is "on", so an
        // "off" in it is the user's, and the provider's default holds otherwise.
        ImapSettings settings = imap_settings_for(row.text(u"provider"), row.text(u"host"));
        settings.save_sent_copies = settings.save_sent_copies && row.integer(u"save_sent_copies") != 0;
        return settings;
    }
    return {host, int(row.integer(u"imap_port")), row.text(u"imap_security"), row.integer(u"save_sent_copies") != 0};
}

bool sign_in_writes_mail(const QString& provider)
{
    return provider != u"Яндекс"_s;
}

bool keeps_sent_copies(const Row& row)
{
    const ImapSettings settings = imap_settings_of(row);
    return settings.save_sent_copies && !settings.host.isEmpty() &&
           (row.text(u"auth") != AUTH_SIGN_IN || sign_in_writes_mail(row.text(u"provider")));
}

void save_imap_settings(Database& db, qint64 account_id, const ImapSettings& settings)
{
    db.execute(u"UPDATE email_accounts SET imap_host=?,imap_port=?,imap_security=?,save_sent_copies=? WHERE id=?"_s,
               {settings.host, settings.port, settings.security, settings.save_sent_copies ? 1 : 0, account_id});
}

} // namespace quillpost

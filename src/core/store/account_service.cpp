#include "core/store/account_service.h"

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

// Limits are letters in a rolling 24 hours and in an hour, as the providers publish them for one
// mailbox; where a provider publishes none, a cautious figure the user can raise.
const std::array<Preset, 11> PRESETS = {{
    {u"Mail.ru"_s, u"smtp.mail.ru"_s, 465, u"SSL"_s, 300}, // none published
    {u"Яндекс"_s, u"smtp.yandex.ru"_s, 465, u"SSL"_s, 500},
    {u"Gmail"_s, u"smtp.gmail.com"_s, 465, u"SSL"_s, 500},
    {u"Google Workspace"_s, u"smtp.gmail.com"_s, 465, u"SSL"_s, 2000},
    {u"Outlook.com"_s, u"smtp-mail.outlook.com"_s, 587, u"STARTTLS"_s, 300}, // lower than 5,000, not stated
    // 10,000 recipients a day and 30 messages a minute.
    {u"Outlook / Microsoft 365"_s, u"smtp.office365.com"_s, 587, u"STARTTLS"_s, 10000, 30 * 60},
    // Relays: their quota belongs to the user's plan, which only the user knows. SES names its server
    // after the region; the user puts in their own.
    {u"Amazon SES"_s, u"email-smtp.us-east-1.amazonaws.com"_s, 587, u"STARTTLS"_s},
    {u"Mailgun"_s, u"smtp.mailgun.org"_s, 587, u"STARTTLS"_s},
    {u"SendGrid"_s, u"smtp.sendgrid.net"_s, 587, u"STARTTLS"_s},
    {u"Unisender Go"_s, u"smtp.go1.unisender.ru"_s, 587, u"STARTTLS"_s},
    {u"Другой SMTP"_s, QString(), 465, u"SSL"_s},
}};

const Preset* find_preset(const QString& provider)
{
    for (const Preset& preset : PRESETS) {
        if (preset.provider == provider)
            return &preset;
    }
    return nullptr;
}

namespace {

QVariantList columns(const AccountData& data)
{
    return {data.label,
            data.provider,
            data.email,
            data.sender_name,
            data.username,
            data.host,
            data.port,
            data.security,
            data.enabled ? 1 : 0,
            data.auth,
            data.plain_login_allowed ? 1 : 0};
}

} // namespace

AccountService::AccountService(Database& db) : db(db)
{
}

std::vector<Row> AccountService::all()
{
    return db.fetch_all(u"SELECT * FROM email_accounts ORDER BY label, id"_s);
}

std::optional<Row> AccountService::active()
{
    const Json chosen = db.setting(u"active_account_id"_s);
    if (chosen.is_number_integer() && chosen.get<qint64>() != 0) {
        if (std::optional<Row> row =
                db.fetch_one(u"SELECT * FROM email_accounts WHERE id=? AND enabled=1"_s, {chosen.get<qint64>()}))
            return row;
    }
    return db.fetch_one(u"SELECT * FROM email_accounts WHERE enabled=1 ORDER BY id LIMIT 1"_s);
}

qint64 AccountService::save(const AccountData& data, std::optional<qint64> account_id)
{
    QVariantList params = columns(data);
    if (account_id && *account_id != 0) {
        params.append(*account_id);
        db.execute(u"UPDATE email_accounts SET label=?,provider=?,email=?,sender_name=?,username=?,host=?,port=?,"
                   u"security=?,enabled=?,auth=?,plain_login_allowed=? WHERE id=?"_s,
                   params);
        return *account_id;
    }
    return db
        .execute(u"INSERT INTO email_accounts(label,provider,email,sender_name,username,host,port,security,enabled,"
                 u"auth,plain_login_allowed) VALUES(?,?,?,?,?,?,?,?,?,?,?)"_s,
                 params)
        .lastrowid;
}

void AccountService::allow_plain_login(qint64 account_id, const QString& host)
{
    db.execute(u"UPDATE email_accounts SET plain_login_allowed=1 WHERE id=? AND host=?"_s, {account_id, host});
}

void AccountService::remove(qint64 account_id)
{
    db.execute(u"DELETE FROM email_accounts WHERE id=?"_s, {account_id});
}

} // namespace quillpost

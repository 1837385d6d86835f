#include "core/auth/legacy_account.h"

#include "core/text/json.h"

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

QString setting_text(Database& db, const QString& key, const QString& fallback)
{
    const Json value = db.setting(key);
    return value.is_string() ? json_to_qstring(value) : fallback;
}

// The earlier release tested the flag for truth the loose way: 0, "", [], {} and null are false.
bool truthy(const Json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0;
    if (value.is_string())
        return !value.get_ref<const std::string&>().empty();
    return value.is_structured() && !value.empty();
}

} // namespace

void migrate_legacy_account(Database& db, AccountService& accounts, CredentialService& credentials)
{
    const QString address = setting_text(db, u"email"_s, {});
    if (!accounts.all().empty() || address.isEmpty())
        return;
    const Preset& mail_ru = PRESETS.front();
    AccountData data;
    data.label = mail_ru.provider;
    data.provider = mail_ru.provider;
    data.email = address;
    data.sender_name = setting_text(db, u"sender_name"_s, {});
    data.username = address;
    data.host = setting_text(db, u"smtp_host"_s, mail_ru.host);
    const Json port = db.setting(u"smtp_port"_s, mail_ru.port);
    data.port = port.is_number() ? port.get<int>() : mail_ru.port;
    data.security = truthy(db.setting(u"smtp_ssl"_s, true)) ? u"SSL"_s : u"STARTTLS"_s;
    data.enabled = true;
    const qint64 id = accounts.save(data);
    db.set_setting(u"active_account_id"_s, id);
    const std::optional<QString> password = credentials.get(address);
    if (password && !password->isEmpty())
        credentials.save_account(id, *password);
}

} // namespace quillpost

#include "core/mail/smtp_config.h"

#include <QHostAddress>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

SmtpSecurity security_of(const SmtpConfig& config)
{
    if (config.security.isEmpty())
        return config.use_ssl ? SmtpSecurity::ssl : SmtpSecurity::starttls;
    const QString mode = config.security.toUpper();
    if (mode == u"SSL"_s)
        return SmtpSecurity::ssl;
    return mode == u"STARTTLS"_s ? SmtpSecurity::starttls : SmtpSecurity::plain;
}

// Judged by the text alone, never by what a name resolves to: a name in someone else's DNS may point
// at 127.0.0.1 today and elsewhere tomorrow.
bool is_loopback_host(const QString& host)
{
    QString name = host.trimmed().toLower();
    if (name.endsWith(u'.'))
        name.chop(1);
    if (name.startsWith(u'[') && name.endsWith(u']'))
        name = name.mid(1, name.size() - 2);
    if (name == u"localhost"_s)
        return true;
    QHostAddress address;
    return address.setAddress(name) && address.isLoopback();
}

bool login_may_be_sent(const SmtpConfig& config)
{
    return security_of(config) != SmtpSecurity::plain || config.plain_login_allowed || is_loopback_host(config.host);
}

} // namespace quillpost

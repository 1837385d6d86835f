#include "core/mail/host_name.h"
#include "core/mail/host_lookup.h"

#include <QSysInfo>
#include <QUrl>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

QString fully_qualified_host_name()
{
    const QString short_name = QSysInfo::machineHostName();
    const QString full_name = QString::fromStdString(lookup_full_name(short_name.toStdString()));
    QString name = short_name;
    if (full_name.contains(u'.') || (!full_name.isEmpty() && !short_name.contains(u'.')))
        name = full_name;
    // EHLO and Message-ID take ASCII only (RFC 5321 section 4.1.2); a national name goes in its ACE form.
    if (std::any_of(name.begin(), name.end(), [](QChar c) {
            return c.unicode() >= 0x80;
        }))
        name = QString::fromLatin1(QUrl::toAce(name));
    return name.isEmpty() ? u"localhost"_s : name;
}

} // namespace quillpost

#include "utils/host_name.h"

#include <QSysInfo>
#include <QUrl>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

#ifdef Q_OS_WIN
QString lookup_full_name(const QString& /*short_name*/)
{
    wchar_t buffer[256] = {};
    DWORD size = sizeof buffer / sizeof buffer[0];
    if (!GetComputerNameExW(ComputerNameDnsFullyQualified, buffer, &size))
        return {};
    return QString::fromWCharArray(buffer, int(size));
}
#else
// The resolver's canonical name is what getfqdn-style lookups report; /etc/hosts usually answers
// without a network round trip.
QString lookup_full_name(const QString& short_name)
{
    addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(short_name.toUtf8().constData(), nullptr, &hints, &found) != 0 || !found)
        return {};
    QString name;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_canonname) {
            name = QString::fromUtf8(entry->ai_canonname);
            break;
        }
    }
    freeaddrinfo(found);
    return name;
}
#endif

} // namespace

QString fully_qualified_host_name()
{
    const QString short_name = QSysInfo::machineHostName();
    const QString full_name = lookup_full_name(short_name);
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

// Every system but Windows; host_lookup_win.cpp is the Windows side.
#include "core/mail/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>

namespace quillpost {

// The resolver's canonical name is what getfqdn-style lookups report; /etc/hosts usually answers
// without a network round trip.
std::string lookup_full_name(const std::string& short_name)
{
    addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(short_name.c_str(), nullptr, &hints, &found) != 0 || !found)
        return {};
    std::string name;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_canonname) {
            name = entry->ai_canonname;
            break;
        }
    }
    freeaddrinfo(found);
    return name;
}

} // namespace quillpost

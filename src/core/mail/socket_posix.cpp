// Every system but Windows; socket_win.cpp is the Windows side.
#include "core/mail/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quillpost {

SocketErrorKind socket_error_kind(long os_error)
{
    switch (os_error) {
    case ECONNREFUSED:
        return SocketErrorKind::refused;
    case ECONNRESET:
        return SocketErrorKind::reset;
    case ECONNABORTED:
        return SocketErrorKind::aborted;
    case EPIPE:
        return SocketErrorKind::broken_pipe;
    case ETIMEDOUT:
        return SocketErrorKind::timeout;
    default:
        return SocketErrorKind::other;
    }
}

bool wait_socket(SocketHandle socket, bool for_writing, int timeout_ms)
{
    pollfd entry{static_cast<int>(socket), short(for_writing ? POLLOUT : POLLIN), 0};
    int ready = 0;
    do
        ready = ::poll(&entry, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void acknowledge_at_once(SocketHandle socket)
{
#ifdef TCP_QUICKACK
    const int yes = 1;
    ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &yes, sizeof yes);
#else
    (void)socket; // other systems acknowledge soon enough by themselves
#endif
}

std::string own_ipv4_address()
{
    char name[256] = {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    std::string address = "127.0.0.1";
    if (::gethostname(name, sizeof name - 1) == 0 && ::getaddrinfo(name, nullptr, &hints, &found) == 0 && found) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text))
            address = text;
    }
    if (found)
        ::freeaddrinfo(found);
    return address;
}

} // namespace quillpost

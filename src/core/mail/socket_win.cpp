#include "core/mail/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mstcpip.h>

namespace quillpost {

SocketErrorKind socket_error_kind(long os_error)
{
    switch (os_error) {
    case WSAECONNREFUSED:
        return SocketErrorKind::refused;
    case WSAECONNRESET:
        return SocketErrorKind::reset;
    case WSAECONNABORTED:
        return SocketErrorKind::aborted;
    case WSAETIMEDOUT:
        return SocketErrorKind::timeout;
    default:
        return SocketErrorKind::other;
    }
}

bool wait_socket(SocketHandle socket, bool for_writing, int timeout_ms)
{
    WSAPOLLFD entry{static_cast<SOCKET>(socket), short(for_writing ? POLLWRNORM : POLLRDNORM), 0};
    return ::WSAPoll(&entry, 1, timeout_ms) > 0;
}

// SIO_TCP_SET_ACK_FREQUENCY (Windows 8 and later): an acknowledgement for every segment.
void acknowledge_at_once(SocketHandle socket)
{
    DWORD frequency = 1;
    DWORD returned = 0;
    ::WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0,
               &returned, nullptr, nullptr);
}

// Winsock is started by libcurl's global initialisation, which comes before any connection.
std::string own_ipv4_address()
{
    char name[256] = {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    std::string address = "127.0.0.1";
    if (::gethostname(name, sizeof name - 1) == 0 && ::getaddrinfo(name, nullptr, &hints, &found) == 0 && found) {
        char text[INET_ADDRSTRLEN] = {};
        auto* ipv4 = reinterpret_cast<sockaddr_in*>(found->ai_addr);
        if (::inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text))
            address = text;
    }
    if (found)
        ::freeaddrinfo(found);
    return address;
}

} // namespace quillpost

#pragma once

// Plain C++ on purpose: the Windows side of this interface builds without Qt.

#include <cstdint>
#include <string>

namespace quillpost {

/// A socket as the operating system names it (an int on POSIX systems, a SOCKET on Windows).
using SocketHandle = std::uintptr_t;

/// The network failures the transport tells apart; every other error is `other`.
enum class SocketErrorKind { other, timeout, refused, reset, aborted, broken_pipe };

/// Sorts an error number of the system's network layer (errno, or WSAGetLastError on Windows).
SocketErrorKind socket_error_kind(long os_error);

/// Waits until the socket can be read, or written; false when `timeout_ms` passed or the wait failed.
bool wait_socket(SocketHandle socket, bool for_writing, int timeout_ms);

/// Asks the system to acknowledge what arrived at once instead of delaying the acknowledgement. A
/// server that leaves Nagle's algorithm on (Postfix does) holds its next small write until the last
/// one is acknowledged: the TLS 1.3 session tickets it sends after the handshake would otherwise hold
/// the greeting or the reply to EHLO for the whole delay (40 ms on Linux, up to 200 ms on Windows).
/// Linux forgets the request after a while, so it is repeated after every read.
void acknowledge_at_once(SocketHandle socket);

/// The machine's IPv4 address as text, for an address literal; "127.0.0.1" when it has none.
std::string own_ipv4_address();

} // namespace quillpost

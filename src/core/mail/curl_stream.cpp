#include "core/mail/curl_stream.h"

#include "core/mail/socket.h"

#include <algorithm>

namespace quillpost {

bool wait_curl_socket(CURL* handle, bool for_writing, int timeout_seconds)
{
    curl_socket_t socket = CURL_SOCKET_BAD;
    curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket);
    return socket != CURL_SOCKET_BAD &&
           wait_socket(SocketHandle(socket), for_writing, std::clamp(timeout_seconds, 1, 86400) * 1000);
}

StreamResult curl_send_all(CURL* handle, const QByteArray& bytes, int timeout_seconds)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        size_t count = 0;
        const CURLcode code = curl_easy_send(handle, bytes.constData() + sent, size_t(bytes.size() - sent), &count);
        if (code == CURLE_AGAIN) {
            if (!wait_curl_socket(handle, true, timeout_seconds))
                return StreamResult::timed_out;
            continue;
        }
        if (code != CURLE_OK)
            return StreamResult::dropped;
        sent += qsizetype(count);
    }
    return StreamResult::done;
}

} // namespace quillpost

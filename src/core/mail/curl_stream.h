#pragma once

#include <QByteArray>

#include <curl/curl.h>

namespace quillpost {

/// How a raw exchange over a connection libcurl opened for us (CURLOPT_CONNECT_ONLY) went.
enum class StreamResult { done, timed_out, dropped };

/// Waits until the connection's socket can be written (or read), at most `timeout_seconds` (1 s to a day).
bool wait_curl_socket(CURL* handle, bool for_writing, int timeout_seconds);

/// Sends every byte of `bytes`, waiting for the socket whenever it is full.
StreamResult curl_send_all(CURL* handle, const QByteArray& bytes, int timeout_seconds);

} // namespace quillpost

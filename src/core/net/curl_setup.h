#pragma once

#include <QString>

#include <curl/curl.h>

namespace quillpost {

/// Sets libcurl up once per process; every user of libcurl calls it before its first handle.
void ensure_curl();

/// Makes `handle` check the peer's certificate and name: against the PEM authorities of `ca_file`
/// when one is given (tests), else against the system's own trust store. The HTTPS exchanges and the
/// mail connection choose the store here alike.
void verify_peer(CURL* handle, const QString& ca_file);

} // namespace quillpost

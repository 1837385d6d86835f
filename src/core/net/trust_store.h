#pragma once

// Plain C++ on purpose: the Windows side of this interface builds without Qt.

namespace quillpost {

/// Whether TLS must be told to use the system's certificate store: on Windows libcurl's OpenSSL
/// knows no store of its own, elsewhere its default bundle is the system's.
bool tls_needs_native_ca();

} // namespace quillpost

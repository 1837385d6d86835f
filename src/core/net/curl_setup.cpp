#include "core/net/curl_setup.h"

#include "core/net/trust_store.h"

#include <QFile>

namespace quillpost {

void ensure_curl()
{
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

void verify_peer(CURL* handle, const QString& ca_file)
{
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.isEmpty()) {
        // libcurl copies option strings, so the bytes need not outlive the call.
        curl_easy_setopt(handle, CURLOPT_CAINFO, QFile::encodeName(ca_file).constData());
        curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    } else if (tls_needs_native_ca()) {
        curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
    }
}

} // namespace quillpost

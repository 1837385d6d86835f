#include "core/net/https_exchange.h"

#include "core/net/curl_setup.h"

#include <algorithm>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

struct EasyCleanup
{
    void operator()(CURL* handle) const
    {
        curl_easy_cleanup(handle);
    }
};
using CurlHandle = std::unique_ptr<CURL, EasyCleanup>;

struct ListCleanup
{
    void operator()(curl_slist* list) const
    {
        curl_slist_free_all(list);
    }
};
using CurlList = std::unique_ptr<curl_slist, ListCleanup>;

struct Answer
{
    QByteArray body;
    qint64 limit = 0;
    bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto* answer = static_cast<Answer*>(user);
    const size_t bytes = size * count;
    if (answer->body.size() + qint64(bytes) > answer->limit) {
        answer->too_large = true;
        return 0; // makes libcurl stop with a write error
    }
    answer->body.append(data, qsizetype(bytes));
    return bytes;
}

} // namespace

HttpsReply https_exchange(const HttpsRequest& request)
{
    ensure_curl();
    CurlHandle handle(curl_easy_init());
    if (!handle)
        throw HttpsFailure{CURLE_FAILED_INIT};
    CURL* h = handle.get();
    curl_slist* list = nullptr;
    for (const QByteArray& line : request.headers) {
        curl_slist* longer = curl_slist_append(list, line.constData());
        if (!longer) {
            curl_slist_free_all(list);
            throw HttpsFailure{CURLE_OUT_OF_MEMORY};
        }
        list = longer;
    }
    const CurlList headers(list);
    char error_text[CURL_ERROR_SIZE] = {};
    Answer answer{{}, request.max_answer, false};
    curl_easy_setopt(h, CURLOPT_URL, request.url.constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    if (request.post) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.constData());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(request.body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (headers)
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    verify_peer(h, request.ca_file);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::max(1, request.timeout)) * 1000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (request.fail_on_error)
        curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(h);
    HttpsReply reply;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    if (code != CURLE_OK || answer.too_large) {
        HttpsFailure failure{code, answer.too_large, 0, QByteArray(error_text)};
        if (code == CURLE_HTTP_RETURNED_ERROR)
            failure.status = reply.status;
        throw failure;
    }
    reply.body = std::move(answer.body);
    return reply;
}

QString transfer_text(const HttpsFailure& failure, const QString& not_https)
{
    switch (failure.code) {
    case CURLE_OPERATION_TIMEDOUT:
        return u"сервер не ответил вовремя"_s;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return u"сервер не найден"_s;
    case CURLE_COULDNT_CONNECT:
        return u"не удалось подключиться к серверу"_s;
    case CURLE_PEER_FAILED_VERIFICATION:
        return u"сертификат сервера не прошёл проверку"_s;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
        return u"не удалось установить защищённое соединение"_s;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return not_https;
    default:
        return {};
    }
}

QString library_text(const HttpsFailure& failure)
{
    return QString::fromUtf8(curl_easy_strerror(CURLcode(failure.code)));
}

bool network_failure(const HttpsFailure& failure)
{
    switch (failure.code) {
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
        return true;
    default:
        return false;
    }
}

} // namespace quillpost

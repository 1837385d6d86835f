#include "services/update_service.h"

#include "app/config.h"

#include <QCryptographicHash>
#include <QFile>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <limits>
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

QString network_text(CURLcode code, const char* detail)
{
    switch (code) {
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
        return u"адрес сервиса обновлений не является адресом https"_s;
    default:
        break;
    }
    const QString text = QString::fromUtf8(detail).trimmed();
    return u"ошибка сети: "_s + (text.isEmpty() ? QString::fromUtf8(curl_easy_strerror(code)) : text);
}

void ensure_curl()
{
    static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initialised;
}

} // namespace

UpdateError::UpdateError(const QString& text) : Error(text)
{
}

std::vector<quint64> version_tuple(const QString& value)
{
    std::vector<quint64> numbers;
    for (const QStringView part : QStringView(value).split(u'.')) {
        const bool digits = !part.isEmpty() && std::all_of(part.begin(), part.end(), [](QChar c) {
            return c >= u'0' && c <= u'9';
        });
        if (!digits)
            continue;
        bool ok = false;
        const quint64 number = part.toULongLong(&ok);
        // A part too long for 64 bits still counts, as the largest number there is.
        numbers.push_back(ok ? number : std::numeric_limits<quint64>::max());
    }
    return numbers;
}

bool is_web_address(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

UpdateService::UpdateService(UpdateConfig config) : config(std::move(config))
{
}

QString UpdateService::url() const
{
    const QString base = config.base_url.isEmpty() ? API_BASE_URL.toString() : config.base_url;
    return base + u"/products/"_s + PRODUCT_CODE + u"/version"_s;
}

QByteArray UpdateService::_get() const
{
    ensure_curl();
    CurlHandle handle(curl_easy_init());
    if (!handle)
        throw UpdateError(u"не удалось подготовить запрос"_s);
    CURL* h = handle.get();
    const QByteArray address = url().toUtf8();
    const QByteArray ca_file = QFile::encodeName(config.ca_file);
    char error_text[CURL_ERROR_SIZE] = {};
    Answer answer{{}, config.max_answer, false};
    curl_easy_setopt(h, CURLOPT_URL, address.constData());
    // Only HTTPS, and no redirects: the answer must come from the server whose certificate was checked.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config.ca_file.isEmpty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.constData());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
#ifdef _WIN32
        curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NATIVE_CA));
#endif
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::max(1, config.timeout)) * 1000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    const CURLcode code = curl_easy_perform(h);
    if (answer.too_large)
        throw UpdateError(u"ответ сервера слишком велик"_s);
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        throw UpdateError(u"сервер ответил кодом %1"_s.arg(status));
    }
    if (code != CURLE_OK)
        throw UpdateError(network_text(code, error_text));
    return answer.body;
}

std::optional<Json> UpdateService::check() const
{
    const QByteArray body = _get();
    Json answer;
    try {
        answer = Json::parse(body.begin(), body.end());
    } catch (const Json::exception&) {
        throw UpdateError(u"ответ сервера не является JSON"_s);
    }
    if (!answer.is_object())
        throw UpdateError(u"ответ сервера не является объектом JSON"_s);
    const auto version = answer.find("version");
    if (version == answer.end())
        throw UpdateError(u"в ответе сервера нет поля «version»"_s);
    if (!version->is_string())
        throw UpdateError(u"поле «version» в ответе сервера не является текстом"_s);
    if (version_tuple(json_to_qstring(*version)) > version_tuple(APP_VERSION.toString()))
        return answer;
    return std::nullopt;
}

bool UpdateService::verify_download(const QString& path, const QString& expected_sha256)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw UpdateError(u"не удалось открыть файл: "_s + file.errorString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        throw UpdateError(u"не удалось прочитать файл: "_s + file.errorString());
    return QString::fromLatin1(hash.result().toHex()).compare(expected_sha256, Qt::CaseInsensitive) == 0;
}

} // namespace quillpost

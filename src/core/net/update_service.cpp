#include "core/net/update_service.h"

#include "core/config.h"
#include "core/net/https_exchange.h"

#include <QCryptographicHash>
#include <QFile>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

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
    HttpsRequest request;
    request.url = url().toUtf8();
    request.ca_file = config.ca_file;
    request.timeout = config.timeout;
    request.max_answer = config.max_answer;
    request.fail_on_error = true;
    try {
        return https_exchange(request).body;
    } catch (const HttpsFailure& failure) {
        if (failure.too_large)
            throw UpdateError(u"ответ сервера слишком велик"_s);
        if (failure.status != 0)
            throw UpdateError(u"сервер ответил кодом %1"_s.arg(failure.status));
        QString text = transfer_text(failure, u"адрес сервиса обновлений не является адресом https"_s);
        if (text.isEmpty()) {
            const QString detail = QString::fromUtf8(failure.detail).trimmed();
            text = u"ошибка сети: "_s + (detail.isEmpty() ? library_text(failure) : detail);
        }
        throw UpdateError(text);
    }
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

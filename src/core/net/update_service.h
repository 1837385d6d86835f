#pragma once

#include "core/text/error.h"
#include "core/text/json.h"

#include <QString>

#include <optional>
#include <vector>

namespace quillpost {

/// Where the update check asks and how long it waits.
struct UpdateConfig
{
    QString base_url;                // the web API's base address; empty: API_BASE_URL
    QString ca_file;                 // PEM authorities to trust instead of the system store; empty: the system store
    int timeout = 10;                // seconds for the whole exchange
    qint64 max_answer = 1024 * 1024; // bytes; a larger answer is refused
};

/// A failed update check, with the Russian text shown after "Не удалось проверить обновления: ".
class UpdateError final : public Error
{
public:
    explicit UpdateError(const QString& text);
};

/// The whole numbers of the parts of `value` between dots that are made of digits alone, in order.
std::vector<quint64> version_tuple(const QString& value);

/// Whether `address` is an absolute http or https address that may be handed to the desktop's browser.
bool is_web_address(const QString& address);

/// Asks the maker's web API which version is current.
class UpdateService final
{
public:
    explicit UpdateService(UpdateConfig config = {});

    /// The answer object when its "version" is newer than the running one, else nothing; throws UpdateError.
    std::optional<Json> check() const;
    /// The address `check` asks.
    QString url() const;
    /// Whether the SHA-256 digest of the file at `path` is `expected_sha256` (hexadecimal, any letter case).
    static bool verify_download(const QString& path, const QString& expected_sha256);

    const UpdateConfig config;

private:
    QByteArray _get() const;
};

} // namespace quillpost

#pragma once

#include <nlohmann/json.hpp>

#include <QString>

namespace quillpost {

/// Text values by name, kept in insertion order (QMap and QJsonObject would sort the keys).
class TextMap final : public nlohmann::ordered_map<QString, QString>
{
public:
    using nlohmann::ordered_map<QString, QString>::ordered_map;
    TextMap() = default;
    TextMap(const TextMap&) = default;
    TextMap(TextMap&&) noexcept = default;
    ~TextMap() = default;
    // The base keeps its keys const, which rules out element-wise assignment; swapping whole
    // buffers needs none, so records holding a map stay assignable (lists of them are edited).
    TextMap& operator=(const TextMap& other);
    TextMap& operator=(TextMap&& other) noexcept;
};

/// One addressee of a letter.
struct Recipient
{
    // The initialisers let callers give only the leading fields without -Wextra warnings.
    QString email{};
    QString name{};
    QString first_name{};
    QString last_name{};
    QString company{};
    TextMap extra{};

    /// The placeholder values: the five standard keys, then `extra` on top, in its order.
    TextMap values() const;
};

} // namespace quillpost

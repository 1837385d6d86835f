#pragma once

#include <nlohmann/json.hpp>

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <vector>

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

/// The address pattern, case-insensitive for ASCII letters only, matched against the whole trimmed text.
extern const QRegularExpression EMAIL_RE;

/// The one address test: trimmed, at most 254 characters, matching EMAIL_RE.
bool is_valid_email(QStringView text);

/// The unique valid recipients of a pasted text and its rejected pieces, both in first-seen order.
struct ParsedList
{
    std::vector<Recipient> valid;
    QStringList invalid;
};
/// Splits pasted text at commas, semicolons and white space; repeats (by full case folding) go before validation.
ParsedList parse_email_list(QStringView text);

/// Full Unicode case folding (ß and ss compare equal), for finding duplicates.
QString fold_case(QStringView text);

} // namespace quillpost

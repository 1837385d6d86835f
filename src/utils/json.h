#pragma once

#include <nlohmann/json.hpp>

#include <QString>

namespace quillpost {

using Json = nlohmann::ordered_json;

/// The one JSON writer of the product: ", " between items, ": " after keys, non-ASCII as is,
/// keys in insertion order. Every stored JSON text goes through it.
QString to_json_text(const Json& value);

/// Parses JSON text; throws nlohmann::json::parse_error on malformed input.
Json parse_json_text(const QString& text);

/// A JSON string value holding `text`.
Json json_string(const QString& text);

/// The text of a JSON string value (empty for any other kind of value).
QString json_to_qstring(const Json& value);

} // namespace quillpost

#pragma once

#include "core/text/recipient.h"
#include "core/text/error.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

namespace quillpost {

using Json = nlohmann::ordered_json;

/// JSON text that cannot be read, or that holds another kind of value than its reader needs.
class JsonError final : public Error
{
public:
    using Error::Error;
};

/// The one JSON writer of the product: ", " between items, ": " after keys, non-ASCII as is,
/// keys in insertion order. Every stored JSON text goes through it.
QString to_json_text(const Json& value);

/// Parses JSON text; throws JsonError on malformed input.
Json parse_json_text(const QString& text);

/// A JSON string value holding `text`.
Json json_string(const QString& text);

/// The text of a JSON string value (empty for any other kind of value).
QString json_to_qstring(const Json& value);

/// JSON text of an object of texts, keys in the map's order.
QString text_map_to_json_text(const TextMap& map);
/// The object of texts in JSON text (empty text: an empty map); a value that is no text keeps its JSON
/// form. Throws JsonError for damaged text or another kind of value than an object.
TextMap text_map_from_json_text(const QString& text);
/// JSON text of an array of texts.
QString text_list_to_json_text(const QStringList& list);
/// The array of texts in JSON text (empty text: an empty list); throws JsonError for damaged text or
/// another kind of value than an array of texts.
QStringList text_list_from_json_text(const QString& text);

} // namespace quillpost

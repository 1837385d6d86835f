#include "utils/json.h"

namespace quillpost {

namespace {

void write_value(const Json& value, std::string& out)
{
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ": ";
            write_value(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            write_value(item, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

} // namespace

QString to_json_text(const Json& value)
{
    std::string out;
    write_value(value, out);
    return QString::fromStdString(out);
}

Json parse_json_text(const QString& text)
{
    return Json::parse(text.toStdString());
}

Json json_string(const QString& text)
{
    return Json(text.toStdString());
}

QString json_to_qstring(const Json& value)
{
    return value.is_string() ? QString::fromStdString(value.get_ref<const std::string&>()) : QString();
}

QString text_map_to_json_text(const TextMap& map)
{
    Json object = Json::object();
    for (const auto& [key, value] : map)
        object[key.toStdString()] = value.toStdString();
    return to_json_text(object);
}

TextMap text_map_from_json_text(const QString& text)
{
    TextMap map;
    if (text.isEmpty())
        return map;
    const Json object = parse_json_text(text);
    for (const auto& [key, value] : object.items())
        map[QString::fromStdString(key)] =
            value.is_string() ? json_to_qstring(value) : QString::fromStdString(value.dump());
    return map;
}

QString text_list_to_json_text(const QStringList& list)
{
    Json array = Json::array();
    for (const QString& item : list)
        array.push_back(item.toStdString());
    return to_json_text(array);
}

QStringList text_list_from_json_text(const QString& text)
{
    QStringList list;
    if (text.isEmpty())
        return list;
    for (const Json& item : parse_json_text(text))
        list.append(json_to_qstring(item));
    return list;
}

} // namespace quillpost

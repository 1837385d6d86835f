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

} // namespace quillpost

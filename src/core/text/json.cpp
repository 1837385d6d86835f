#include "core/text/json.h"

using namespace Qt::Literals::StringLiterals;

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

// Enough of a damaged value to recognise it in a message, not a whole stored text.
QString excerpt(const QString& text)
{
    constexpr qsizetype LIMIT = 80;
    const QString head = cut_code_points(text, LIMIT);
    return head.size() < text.size() ? head + u'…' : head;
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
    try {
        return Json::parse(text.toStdString());
    } catch (const Json::exception& error) {
        throw JsonError(u"Не удалось прочитать JSON: "_s + QString::fromUtf8(error.what()));
    }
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
    if (!object.is_object())
        throw JsonError(u"Не удалось прочитать JSON: ожидался объект, а записано "_s + excerpt(text));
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
    const Json array = parse_json_text(text);
    if (!array.is_array())
        throw JsonError(u"Не удалось прочитать JSON: ожидался список, а записано "_s + excerpt(text));
    for (const Json& item : array) {
        if (!item.is_string())
            throw JsonError(u"Не удалось прочитать JSON: в списке текстов записано "_s + excerpt(to_json_text(item)));
        list.append(json_to_qstring(item));
    }
    return list;
}

} // namespace quillpost

#include "core/store/template_service.h"

#include <sqlite3.h>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

TemplateNameTaken::TemplateNameTaken(const QString& name) : Error(u"Шаблон с таким названием уже существует: "_s + name)
{
}

TemplateService::TemplateService(Database& db) : db(db)
{
}

void TemplateService::save(const LetterTemplate& letter)
{
    db.execute(u"INSERT INTO templates(name,subject,body,is_html,attachments,fallbacks) VALUES(?,?,?,?,?,?) "
               u"ON CONFLICT(name) DO UPDATE SET subject=excluded.subject,body=excluded.body,"
               u"is_html=excluded.is_html,attachments=excluded.attachments,fallbacks=excluded.fallbacks,"
               u"updated_at=CURRENT_TIMESTAMP"_s,
               {letter.name, letter.subject, letter.body, letter.is_html ? 1 : 0,
                text_list_to_json_text(letter.attachments),
                letter.fallbacks ? QVariant(text_map_to_json_text(*letter.fallbacks)) : QVariant()});
}

QStringList TemplateService::names()
{
    QStringList names;
    for (const Row& row : db.fetch_all(u"SELECT name FROM templates ORDER BY name"_s))
        names.append(row.text(u"name"));
    return names;
}

std::optional<LetterTemplate> TemplateService::find(const QString& name)
{
    const std::optional<Row> row = db.fetch_one(u"SELECT * FROM templates WHERE name=?"_s, {name});
    if (!row)
        return std::nullopt;
    LetterTemplate letter{row->text(u"name"), row->text(u"subject"), row->text(u"body"),
                          row->integer(u"is_html") != 0, text_list_from_json_text(row->text(u"attachments"))};
    if (!row->is_null(u"fallbacks"))
        letter.fallbacks = text_map_from_json_text(row->text(u"fallbacks"));
    return letter;
}

void TemplateService::rename(const QString& old_name, const QString& new_name)
{
    try {
        db.execute(u"UPDATE templates SET name=?,updated_at=CURRENT_TIMESTAMP WHERE name=?"_s, {new_name, old_name});
    } catch (const DatabaseError& error) {
        // The only constraint a rename can break is the uniqueness of names.
        if ((error.code() & 0xff) == SQLITE_CONSTRAINT)
            throw TemplateNameTaken(new_name);
        throw;
    }
}

void TemplateService::remove(const QString& name)
{
    db.execute(u"DELETE FROM templates WHERE name=?"_s, {name});
}

} // namespace quillpost

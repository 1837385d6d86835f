#pragma once

#include "core/store/db.h"
#include "core/text/error.h"
#include "core/text/recipient.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quillpost {

/// A saved letter: what the composer's subject, body, HTML switch, attachment list and fallbacks hold.
struct LetterTemplate
{
    QString name;
    QString subject;
    QString body;
    bool is_html = false;
    QStringList attachments;
    /// Placeholder name to the text used when a recipient's value is empty; nothing for a template saved
    /// before templates kept them.
    std::optional<TextMap> fallbacks{};
};

/// A rename refused because another template already has the new name.
class TemplateNameTaken final : public Error
{
public:
    explicit TemplateNameTaken(const QString& name);
};

/// The named templates in the database, every change committed at once.
class TemplateService final
{
public:
    explicit TemplateService(Database& db);

    /// Inserts the template, or replaces the content of the one with that name, keeping its id.
    void save(const LetterTemplate& letter);
    /// All names in order.
    QStringList names();
    std::optional<LetterTemplate> find(const QString& name);
    /// Renames and renews `updated_at`; throws TemplateNameTaken when `new_name` belongs to another template.
    void rename(const QString& old_name, const QString& new_name);
    void remove(const QString& name);

    Database& db;
};

} // namespace quillpost

#pragma once

#include "core/text/recipient.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace quillpost {

/// A placeholder with an ASCII name in single or double braces. Names may be written in any letters too; such a
/// name follows the rule told at render_template, which this pattern does not see.
extern const QRegularExpression VARIABLE_RE;

/// What a template is written in: plain text takes values as they are, HTML takes them as text.
enum class TemplateFormat { plain, html };

/// `text` as HTML text, safe in an element and in an attribute value in either kind of quotes.
QString escape_html(QStringView text);

/// Replaces the placeholders of `text` by value, else fallback, else nothing, and tidies nothing.
QString fill_placeholders(QStringView text, const TextMap& values, const TextMap& fallbacks = {},
                          TemplateFormat format = TemplateFormat::plain);

/// Replaces the placeholders of `text` by value, else fallback, else nothing; then tidies the
/// punctuation and spacing that an empty placeholder leaves behind. A name holding any character outside
/// ASCII matches its field without regard to letter case, and is replaced only when the values have that
/// field or a fallback is given for it; otherwise it stays as written.
QString render_template(QStringView text, const TextMap& values, const TextMap& fallbacks = {},
                        TemplateFormat format = TemplateFormat::plain);

/// The names of the placeholders in `text`, in order of first appearance; names that match the same field
/// (letter case aside, for names outside ASCII) are listed once, as first written.
QStringList placeholders_in(QStringView text);

/// The entry of `map` that the placeholder `name` reads, empty or not, by the rule of render_template; null
/// when there is none.
const QString* field_of(const TextMap& map, QStringView name);

} // namespace quillpost

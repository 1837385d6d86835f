#pragma once

#include "core/text/recipient.h"

#include <QRegularExpression>
#include <QString>

namespace quillpost {

/// A placeholder: a name in single or double braces.
extern const QRegularExpression VARIABLE_RE;

/// What a template is written in: plain text takes values as they are, HTML takes them as text.
enum class TemplateFormat { plain, html };

/// `text` as HTML text, safe in an element and in an attribute value in either kind of quotes.
QString escape_html(QStringView text);

/// Replaces the placeholders of `text` by value, else fallback, else nothing, and tidies nothing.
QString fill_placeholders(QStringView text, const TextMap& values, const TextMap& fallbacks = {},
                          TemplateFormat format = TemplateFormat::plain);

/// Replaces the placeholders of `text` by value, else fallback, else nothing; then tidies the
/// punctuation and spacing that an empty placeholder leaves behind.
QString render_template(QStringView text, const TextMap& values, const TextMap& fallbacks = {},
                        TemplateFormat format = TemplateFormat::plain);

} // namespace quillpost

#pragma once

#include "core/text/recipient.h"

#include <QRegularExpression>
#include <QString>

namespace quillpost {

/// A placeholder: a name in single or double braces.
extern const QRegularExpression VARIABLE_RE;

/// Replaces the placeholders of `text` by value, else fallback, else nothing, and tidies nothing.
QString fill_placeholders(QStringView text, const TextMap& values, const TextMap& fallbacks = {});

/// Replaces the placeholders of `text` by value, else fallback, else nothing; then tidies the
/// punctuation and spacing that an empty placeholder leaves behind.
QString render_template(QStringView text, const TextMap& values, const TextMap& fallbacks = {});

} // namespace quillpost

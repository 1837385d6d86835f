#pragma once

#include <QString>
#include <QStringView>

namespace quillpost {

/// The text/plain part of an HTML letter: its text without tags, without what the head, style and script
/// elements hold, with a line break where a paragraph, a list item or another block ends and at each <br>,
/// and with character references decoded.
QString plain_alternative(QStringView html);

} // namespace quillpost

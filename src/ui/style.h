#pragma once

#include <QString>

namespace quillpost {

/// The look of the main window and of every dialog opened with it as parent.
extern const QString STYLE_SHEET;

} // namespace quillpost

#pragma once

// Plain C++ on purpose: the Windows side of this interface builds without Qt.

namespace quillpost {

/// The line end of text files that the user opens with the system's own editor: CR LF on Windows,
/// LF elsewhere.
const char16_t* native_line_end();

} // namespace quillpost

#pragma once

// Plain C++ on purpose: the Windows side of this interface builds without Qt.

#include <string>

namespace quillpost {

/// The machine's full DNS name as the system knows it, in UTF-8, for the machine called `short_name`
/// (UTF-8); empty when the system has none.
std::string lookup_full_name(const std::string& short_name);

} // namespace quillpost

#pragma once

#include <QString>

namespace quillpost {

/// The machine's fully qualified host name in ASCII (for Message-ID and EHLO); never empty.
QString fully_qualified_host_name();

} // namespace quillpost

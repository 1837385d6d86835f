#pragma once

// Plain C++ on purpose: the Windows side of this interface builds without Qt.

namespace quillpost {

/// Whether the system's store names an entry by one target text alone, so that the service must go
/// into it to keep two services' entries apart (the Credential Manager), rather than by a service and
/// a user name (the Secret Service).
bool keychain_names_by_target();

} // namespace quillpost

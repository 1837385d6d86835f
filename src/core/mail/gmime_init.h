#pragma once

#include <gmime/gmime.h>

namespace quillpost {

/// Initialises GMime once for the whole process. g_mime_init is not itself guarded, and letters are built
/// and answers read on the worker's thread and the window's alike.
inline void ensure_gmime()
{
    static const bool initialised = [] {
        g_mime_init();
        return true;
    }();
    (void)initialised;
}

} // namespace quillpost

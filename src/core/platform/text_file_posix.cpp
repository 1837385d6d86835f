// Every system but Windows; text_file_win.cpp is the Windows side.
#include "core/platform/text_file.h"

namespace quillpost {

const char16_t* native_line_end()
{
    return u"\n";
}

} // namespace quillpost

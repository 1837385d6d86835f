#include "core/platform/text_file.h"

namespace quillpost {

const char16_t* native_line_end()
{
    return u"\r\n";
}

} // namespace quillpost

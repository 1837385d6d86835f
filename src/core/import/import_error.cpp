#include "core/import/import_error.h"

namespace quillpost {

ImportError::ImportError(const QString& text) : Error(text)
{
}

} // namespace quillpost

#pragma once

#include "core/text/error.h"

namespace quillpost {

/// A failed import; `text` is the Russian message the window shows as it is.
class ImportError final : public Error
{
public:
    explicit ImportError(const QString& text);
};

} // namespace quillpost

#include "utils/error.h"

namespace quillpost {

Error::Error(const QString& text) : std::runtime_error(text.toStdString())
{
}

QString Error::text() const
{
    return QString::fromUtf8(what());
}

} // namespace quillpost

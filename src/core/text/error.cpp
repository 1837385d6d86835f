#include "core/text/error.h"

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

Error::Error(const QString& text) : std::runtime_error(text.toStdString())
{
}

QString Error::text() const
{
    return QString::fromUtf8(what());
}

QString error_text(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->text();
    return u"Непредвиденная ошибка: "_s + QString::fromUtf8(error.what());
}

QString cut_code_points(const QString& text, qsizetype limit)
{
    qsizetype units = 0;
    for (qsizetype points = 0; units < text.size() && points < limit; ++points)
        units += (text[units].isHighSurrogate() && units + 1 < text.size() && text[units + 1].isLowSurrogate()) ? 2 : 1;
    return text.left(units);
}

} // namespace quillpost

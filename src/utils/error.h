#pragma once

#include <QString>

#include <stdexcept>

namespace quillpost {

/// Base of the product's errors: carries a text fit to show the user as it is.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString& text);
    QString text() const;
};

} // namespace quillpost

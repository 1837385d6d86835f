#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace quillpost {

/// Base of the product's errors: carries a text fit to show the user as it is, a Russian sentence first.
class Error : public std::runtime_error
{
public:
    explicit Error(const QString& text);
    QString text() const;
};

/// The text to show for any error: a product error's own text; any other (a library's, in English)
/// only after a Russian sentence.
QString error_text(const std::exception& error);

/// The first `limit` characters of `text`, counting a surrogate pair as one character.
QString cut_code_points(const QString& text, qsizetype limit);

} // namespace quillpost

#include "core/text/recipient.h"

#include <type_traits>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

// Recipients are kept in growing vectors throughout the product; a throwing move would turn
// every growth into copies of all records so far.
static_assert(std::is_nothrow_move_constructible_v<Recipient>);

TextMap& TextMap::operator=(const TextMap& other)
{
    TextMap copy(other);
    swap(copy);
    return *this;
}

TextMap& TextMap::operator=(TextMap&& other) noexcept
{
    swap(other);
    return *this;
}

TextMap Recipient::values() const
{
    TextMap map{{u"email"_s, email},
                {u"name"_s, name},
                {u"first_name"_s, first_name},
                {u"last_name"_s, last_name},
                {u"company"_s, company}};
    for (const auto& [key, value] : extra) {
        map[key] = value;
    }
    return map;
}

} // namespace quillpost

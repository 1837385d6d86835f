#include "core/text/email_parser.h"
#include "core/text/simd.h"

#include <QHashFunctions>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// Case-insensitive for ASCII letters only. Under Unicode case rules the letter classes would
// also take the long s (U+017F) and the Kelvin sign (U+212A), and an address holding them is
// neither ASCII nor what the user meant. The lookahead rejects every non-ASCII text and leaves
// the rest of the pattern as written; it is case-sensitive itself, since a caseless
// [\x00-\x7F] would take those two letters as the other cases of s and k.
const QString EMAIL_PATTERN = u"^(?=(?-i)[\\x00-\\x7F]*$)"
                              u"[A-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Z0-9](?:[A-Z0-9-]{0,61}[A-Z0-9])?"
                              u"(?:\\.[A-Z0-9](?:[A-Z0-9-]{0,61}[A-Z0-9])?)+$"_s;

constexpr qsizetype MAX_ADDRESS_LENGTH = 254;
constexpr qsizetype MAX_LABEL_LENGTH = 63;

enum CharClass : std::uint8_t {
    LOCAL = 1,     // allowed in the local part
    LABEL = 2,     // allowed inside a domain label
    LABEL_END = 4, // allowed at either end of a domain label
    SEPARATOR = 8  // splits a list of addresses, as white space beyond ASCII does
};

constexpr std::array<std::uint8_t, 128> make_char_classes()
{
    std::array<std::uint8_t, 128> classes{};
    for (char c = 'a'; c <= 'z'; ++c) {
        classes[static_cast<unsigned char>(c)] = LOCAL | LABEL | LABEL_END;
        classes[static_cast<unsigned char>(c - 'a' + 'A')] = LOCAL | LABEL | LABEL_END;
    }
    for (char c = '0'; c <= '9'; ++c) {
        classes[static_cast<unsigned char>(c)] = LOCAL | LABEL | LABEL_END;
    }
    for (char c : std::string_view(".!#$%&'*+/=?^_`{|}~")) {
        classes[static_cast<unsigned char>(c)] = LOCAL;
    }
    classes['-'] = LOCAL | LABEL;
    for (char c : std::string_view(",; \t\n\v\f\r")) {
        classes[static_cast<unsigned char>(c)] = SEPARATOR;
    }
    return classes;
}

constexpr std::array<std::uint8_t, 128> CHAR_CLASSES = make_char_classes();

inline bool has_class(char16_t c, std::uint8_t wanted)
{
    return c < 128 && (CHAR_CLASSES[c] & wanted) != 0;
}

// The language of EMAIL_RE, decided in one forward pass: '.' and '@' are outside the label
// class and '@' is outside the local class, so no backtracking can change the outcome.
bool matches_address(const char16_t* p, qsizetype n)
{
    qsizetype i = 0;
    while (i < n && has_class(p[i], LOCAL)) {
        ++i;
    }
    if (i == 0 || i == n || p[i] != u'@') {
        return false;
    }
    int labels = 0;
    for (;;) {
        const qsizetype start = ++i;
        if (i == n || !has_class(p[i], LABEL_END)) {
            return false;
        }
        while (i < n && has_class(p[i], LABEL)) {
            ++i;
        }
        if (i - start > MAX_LABEL_LENGTH || p[i - 1] == u'-') {
            return false;
        }
        ++labels;
        if (i == n) {
            return labels >= 2;
        }
        if (p[i] != u'.') {
            return false;
        }
    }
}

inline bool is_separator(char16_t c)
{
    return c < 128 ? (CHAR_CLASSES[c] & SEPARATOR) != 0 : QChar::isSpace(c);
}

inline bool is_wrapper(char16_t c)
{
    return c == u'<' || c == u'>' || c == u'"' || c == u'\'';
}

// Pieces hold no white space (it separates them), so only the wrappers need stripping.
QStringView strip_wrappers(QStringView piece)
{
    qsizetype begin = 0;
    qsizetype end = piece.size();
    while (begin < end && is_wrapper(piece[begin].unicode())) {
        ++begin;
    }
    while (end > begin && is_wrapper(piece[end - 1].unicode())) {
        --end;
    }
    return piece.sliced(begin, end - begin);
}

// Appends the full case folding of `text` to `out`. A code point folds to at most three,
// each in the same plane, so three units per unit always suffice.
void append_folded(QStringView text, std::u16string& out)
{
    if (text.size() > std::numeric_limits<int32_t>::max() / 3) { // beyond ICU's lengths; never an address
        out.append(text.utf16(), static_cast<size_t>(text.size()));
        return;
    }
    const size_t start = out.size();
    const auto length = static_cast<int32_t>(text.size());
    out.resize(start + static_cast<size_t>(length) * 3);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t folded =
        u_strFoldCase(out.data() + start, length * 3, text.utf16(), length, U_FOLD_CASE_DEFAULT, &status);
    out.resize(start + static_cast<size_t>(U_SUCCESS(status) ? folded : 0));
    if (U_FAILURE(status)) {
        out.append(text.utf16(), static_cast<size_t>(length));
    }
}

// Lower-cases four ASCII UTF-16 units at once; every unit must be below 0x80, so no sum
// below carries into its neighbour.
inline std::uint64_t lower_ascii4(std::uint64_t units)
{
    const std::uint64_t at_least_a = units + 0x003F003F003F003Full; // bit 7 set from 'A' on
    const std::uint64_t beyond_z = units + 0x0025002500250025ull;   // bit 7 set after 'Z'
    const std::uint64_t upper = at_least_a & ~beyond_z & 0x0080008000800080ull;
    return units | (upper >> 2);
}

// A case-folded key: an ASCII token read in place and lower-cased on the fly, or the ICU
// folding of any other token. Both forms hash and compare alike.
struct Key
{
    const char16_t* data = nullptr;
    qsizetype size = 0;
    bool lower = false;

    std::uint64_t units(qsizetype at) const
    {
        std::uint64_t word = 0;
        if (size - at >= 4) {
            std::memcpy(&word, data + at, sizeof(word));
        } else {
            for (qsizetype i = size - 1; i >= at; --i) {
                word = (word << 16) | data[i];
            }
        }
        return lower ? lower_ascii4(word) : word;
    }

    std::uint64_t hash(std::uint64_t seed) const
    {
        std::uint64_t h = seed ^ static_cast<std::uint64_t>(size);
        for (qsizetype at = 0; at < size; at += 4) {
            h = (h ^ units(at)) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 29;
        }
        return h;
    }

    bool operator==(const Key& other) const
    {
        if (size != other.size) {
            return false;
        }
        for (qsizetype at = 0; at < size; at += 4) {
            if (units(at) != other.units(at)) {
                return false;
            }
        }
        return true;
    }
};

inline void prefetch(const void* address)
{
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#elif QUILLPOST_SSE2
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
#else
    Q_UNUSED(address);
#endif
}

// The keys seen so far, each found from its slot alone: where the key lives (in the parsed
// text, or in one buffer of folded text), its length and a tag of its hash. A long list is
// parsed with a handful of allocations, which matters more than anything else for its speed.
// Lookups are split in two so that a batch of tokens can have their slots fetched together.
class KeySet final
{
    struct Slot
    {
        qsizetype offset = 0;           // in the text, or ~offset in `folded` when negative
        std::uint64_t size_and_tag = 0; // size << 24 | 24 bits of the hash, the lowest set; 0: free
    };

public:
    struct Pending
    {
        QStringView token;
        Slot slot;
        std::uint64_t hash = 0;
    };

    KeySet(QStringView source, size_t expected) : text(source.utf16())
    {
        size_t capacity = 64;
        while (capacity < expected * 2) {
            capacity *= 2;
        }
        slots.resize(capacity);
    }

    Pending prepare(QStringView token, bool ascii)
    {
        Slot slot{token.utf16() - text, 0};
        qsizetype size = token.size();
        if (!ascii) {
            const size_t begin = folded.size();
            append_folded(token, folded);
            slot.offset = ~qsizetype(begin);
            size = qsizetype(folded.size() - begin);
        }
        // 2^40 units would be a text of two terabytes.
        slot.size_and_tag = std::uint64_t(size) << 24 | 1;
        const std::uint64_t hash = key(slot).hash(seed);
        slot.size_and_tag |= hash >> 40;
        prefetch(&slots[hash & (slots.size() - 1)]);
        return {token, slot, hash};
    }

    // True when the key was not seen before.
    bool insert(const Pending& pending)
    {
        const size_t mask = slots.size() - 1;
        for (size_t i = pending.hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots[i];
            if (slot.size_and_tag == 0) {
                slots[i] = pending.slot;
                if (++count * 2 > slots.size()) {
                    grow();
                }
                return true;
            }
            if (slot.size_and_tag == pending.slot.size_and_tag && key(slot) == key(pending.slot)) {
                return false;
            }
        }
    }

private:
    Key key(const Slot& slot) const
    {
        const auto size = static_cast<qsizetype>(slot.size_and_tag >> 24);
        return slot.offset >= 0 ? Key{text + slot.offset, size, true} : Key{folded.data() + ~slot.offset, size, false};
    }

    void grow()
    {
        std::vector<Slot> old(slots.size() * 2);
        old.swap(slots);
        const size_t mask = slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.size_and_tag != 0) {
                size_t i = key(slot).hash(seed) & mask;
                while (slots[i].size_and_tag != 0) {
                    i = (i + 1) & mask;
                }
                slots[i] = slot;
            }
        }
    }

    const char16_t* text;
    std::u16string folded;
    std::vector<Slot> slots;
    size_t count = 0;
    std::uint64_t seed = QHashSeed::globalSeed();
};

#if QUILLPOST_SSE2
inline __m128i splat(char16_t c)
{
    return _mm_set1_epi16(static_cast<short>(c));
}
#endif

// The first unit at or after `from` that may end a token: an ASCII separator or any unit
// beyond ASCII (white space there is rare; the caller looks at it), or n. Most of a pasted list
// is tokens, so they are crossed eight units at a time where SSE2 is there.
qsizetype find_token_stop(const char16_t* p, qsizetype from, qsizetype n)
{
#if QUILLPOST_SSE2
    const __m128i zero = _mm_setzero_si128();
    for (; from + 8 <= n; from += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from));
        const __m128i ascii = _mm_cmpeq_epi16(_mm_subs_epu16(units, splat(0x7F)), zero);
        const __m128i from_tab = _mm_sub_epi16(units, splat(u'\t')); // \t \n \v \f \r give 0 to 4
        const __m128i controls = _mm_cmpeq_epi16(_mm_subs_epu16(from_tab, splat(4)), zero);
        const __m128i stops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(units, splat(u',')), _mm_cmpeq_epi16(units, splat(u';'))),
                         _mm_or_si128(_mm_cmpeq_epi16(units, splat(u' ')), controls));
        const int mask = _mm_movemask_epi8(_mm_or_si128(stops, _mm_andnot_si128(ascii, _mm_cmpeq_epi16(zero, zero))));
        if (mask != 0) {
            return from + std::countr_zero(static_cast<unsigned>(mask)) / 2;
        }
    }
#endif
    while (from < n && p[from] < 128 && !has_class(p[from], SEPARATOR)) {
        ++from;
    }
    return from;
}

// The pieces of a text, split at runs of separators, with their wrappers stripped.
class Tokenizer final
{
public:
    explicit Tokenizer(QStringView text) : text(text)
    {
    }

    // False at the end of the text; `ascii` tells whether the token needs ICU to be folded.
    bool next(QStringView& token, bool& ascii)
    {
        const char16_t* p = text.utf16();
        const qsizetype n = text.size();
        while (at < n && is_separator(p[at])) {
            ++at;
        }
        if (at == n) {
            return false;
        }
        const qsizetype begin = at;
        ascii = true;
        for (at = find_token_stop(p, at, n); at < n && p[at] >= 128 && !QChar::isSpace(p[at]);
             at = find_token_stop(p, at + 1, n)) {
            ascii = false;
        }
        token = strip_wrappers(text.sliced(begin, at - begin));
        return true;
    }

private:
    QStringView text;
    qsizetype at = 0;
};

// Every valid address holds exactly one "@" and takes at least six characters with its
// separator, which bounds the recipients without overcommitting for texts full of "@".
size_t expected_recipients(QStringView text)
{
    const qsizetype at_signs = std::count(text.utf16(), text.utf16() + text.size(), u'@');
    return static_cast<size_t>(std::min(at_signs, text.size() / 6 + 1));
}

} // namespace

const QRegularExpression EMAIL_RE = [] {
    QRegularExpression re(EMAIL_PATTERN, QRegularExpression::CaseInsensitiveOption);
    re.optimize(); // compiled now, so that threads only ever read it
    return re;
}();

bool is_valid_email(QStringView text)
{
    const QStringView trimmed = text.trimmed();
    return trimmed.size() <= MAX_ADDRESS_LENGTH && matches_address(trimmed.utf16(), trimmed.size());
}

QString fold_case(QStringView text)
{
    QString folded(text.size(), Qt::Uninitialized);
    char16_t* out = reinterpret_cast<char16_t*>(folded.data());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c >= 128) {
            std::u16string buffer;
            append_folded(text, buffer);
            return QString(reinterpret_cast<const QChar*>(buffer.data()), qsizetype(buffer.size()));
        }
        out[i] = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    }
    return folded;
}

ParsedList parse_email_list(QStringView text)
{
    ParsedList result;
    const size_t expected = expected_recipients(text);
    result.valid.reserve(expected);
    KeySet seen(text, expected);
    Tokenizer tokens(text);
    std::array<KeySet::Pending, 16> batch;
    for (size_t count = batch.size(); count == batch.size();) {
        QStringView token;
        bool ascii = true;
        for (count = 0; count < batch.size() && tokens.next(token, ascii); ++count) {
            batch[count] = seen.prepare(token, ascii);
        }
        for (size_t k = 0; k < count; ++k) {
            if (!seen.insert(batch[k])) {
                continue;
            }
            // A token holds no white space, so the address test needs no trimming.
            token = batch[k].token;
            if (token.size() <= MAX_ADDRESS_LENGTH && matches_address(token.utf16(), token.size())) {
                result.valid.emplace_back(token.toString());
            } else {
                result.invalid.append(token.toString());
            }
        }
    }
    return result;
}

} // namespace quillpost

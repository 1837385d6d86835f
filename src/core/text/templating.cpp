#include "core/text/templating.h"
#include "core/text/simd.h"

#include <algorithm>
#include <bit>
#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const QRegularExpression VARIABLE_RE = [] {
    QRegularExpression re(u"\\{\\{?([a-zA-Z_][a-zA-Z0-9_]*)\\}\\}?"_s);
    re.optimize(); // compiled now, so that threads only ever read it
    return re;
}();

namespace {

inline bool is_name_start(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
}

inline bool is_name_char(char16_t c)
{
    return is_name_start(c) || (c >= u'0' && c <= u'9');
}

// A letter or digit outside ASCII, of any script, at `i`: its length in units (two beyond the BMP), else 0.
qsizetype wide_name_char(QStringView text, qsizetype i, bool first)
{
    char32_t c = text[i].unicode();
    qsizetype length = 1;
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
        c = QChar::surrogateToUcs4(text[i], text[i + 1]);
        length = 2;
    }
    return QChar::isLetter(c) || (!first && QChar::isDigit(c)) ? length : 0;
}

struct Placeholder
{
    QStringView name;
    qsizetype end = -1; // one past the match; -1 when no placeholder starts here
    bool wide = false;  // the name holds a character outside ASCII
};

// The placeholder that starts at the brace `at`. A second opening brace is taken when a name
// follows it; a name is never followed by another name character, so the greedy name needs no
// backtracking. For an ASCII name this is the match of VARIABLE_RE.
Placeholder placeholder_at(QStringView text, qsizetype at)
{
    const qsizetype n = text.size();
    qsizetype i = at + 1;
    if (i < n && text[i] == u'{') {
        ++i;
    }
    const qsizetype name_begin = i;
    bool wide = false;
    while (i < n) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            if (!(i == name_begin ? is_name_start(c) : is_name_char(c))) {
                break;
            }
            ++i;
        } else if (const qsizetype length = wide_name_char(text, i, i == name_begin)) {
            wide = true;
            i += length;
        } else {
            break;
        }
    }
    if (i == name_begin || i == n || text[i] != u'}') {
        return {};
    }
    const QStringView name = text.sliced(name_begin, i - name_begin);
    ++i;
    if (i < n && text[i] == u'}') {
        ++i;
    }
    return {name, i, wide};
}

bool is_wide(QStringView name)
{
    return std::any_of(name.begin(), name.end(), [](QChar c) {
        return c.unicode() >= 0x80;
    });
}

// The text under `name` when present and not empty.
const QString* non_empty(const TextMap& map, QStringView name)
{
    for (const auto& [key, value] : map) {
        if (key == name) {
            return value.isEmpty() ? nullptr : &value;
        }
    }
    return nullptr;
}

inline bool is_blank(char16_t c)
{
    return c == u' ' || c == u'\t';
}

inline bool is_clause_end(char16_t c)
{
    return c == u',' || c == u'!' || c == u'.' || c == u'?' || c == u':' || c == u';';
}

inline bool is_sentence_end(char16_t c)
{
    return c == u'!' || c == u'?' || c == u'.';
}

// Each clean-up pass runs over the whole letter, most of which it leaves alone; these finders
// skip to the next place where a pass may change something, eight units at a time where SSE2
// is there (every x86-64 machine).
#if QUILLPOST_SSE2
inline __m128i load(const char16_t* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

inline __m128i equals(__m128i units, char16_t c)
{
    return _mm_cmpeq_epi16(units, _mm_set1_epi16(static_cast<short>(c)));
}

inline int first_set(__m128i lanes)
{
    const int mask = _mm_movemask_epi8(lanes);
    return mask == 0 ? -1 : std::countr_zero(static_cast<unsigned>(mask)) / 2;
}
#endif

// The first punctuation mark at or after `from` with a blank before it, or n.
qsizetype find_punctuation_after_blank(const char16_t* d, qsizetype from, qsizetype n)
{
    qsizetype i = std::max<qsizetype>(from, 1);
#if QUILLPOST_SSE2
    for (; i + 8 <= n; i += 8) {
        const __m128i here = load(d + i);
        const __m128i before = load(d + i - 1);
        const __m128i blank = _mm_or_si128(equals(before, u' '), equals(before, u'\t'));
        const __m128i mark =
            _mm_or_si128(_mm_or_si128(_mm_or_si128(equals(here, u','), equals(here, u'!')), equals(here, u'.')),
                         _mm_or_si128(_mm_or_si128(equals(here, u'?'), equals(here, u':')), equals(here, u';')));
        if (const int at = first_set(_mm_and_si128(blank, mark)); at >= 0) {
            return i + at;
        }
    }
#endif
    for (; i < n; ++i) {
        if (is_clause_end(d[i]) && is_blank(d[i - 1])) {
            return i;
        }
    }
    return n;
}

// The first comma at or after `from`, or n.
qsizetype find_comma(const char16_t* d, qsizetype from, qsizetype n)
{
    qsizetype i = from;
#if QUILLPOST_SSE2
    for (; i + 8 <= n; i += 8) {
        if (const int at = first_set(equals(load(d + i), u',')); at >= 0) {
            return i + at;
        }
    }
#endif
    for (; i < n; ++i) {
        if (d[i] == u',') {
            return i;
        }
    }
    return n;
}

// The first space at or after `from` that another space follows, or n.
qsizetype find_double_space(const char16_t* d, qsizetype from, qsizetype n)
{
    qsizetype i = from;
#if QUILLPOST_SSE2
    for (; i + 9 <= n; i += 8) {
        const __m128i pair = _mm_and_si128(equals(load(d + i), u' '), equals(load(d + i + 1), u' '));
        if (const int at = first_set(pair); at >= 0) {
            return i + at;
        }
    }
#endif
    for (; i + 1 < n; ++i) {
        if (d[i] == u' ' && d[i + 1] == u' ') {
            return i;
        }
    }
    return n;
}

// The passes below edit in place and return the new length. Each only ever shortens the text,
// and reads only from `kept` on, which lies at or beyond the write position, so nothing is read
// after being overwritten. Untouched stretches move with one memmove, or not at all while
// nothing was removed yet.
class Compactor final
{
public:
    explicit Compactor(char16_t* d) : d(d)
    {
    }

    // Keeps the input from `kept` up to `end`, then continues the input at `resume`.
    void keep_until(qsizetype end, qsizetype resume)
    {
        if (written != kept) {
            std::memmove(d + written, d + kept, static_cast<size_t>(end - kept) * sizeof(char16_t));
        }
        written += end - kept;
        kept = resume;
    }

    qsizetype finish(qsizetype n)
    {
        keep_until(n, n);
        return written;
    }

    qsizetype kept = 0;

private:
    char16_t* d;
    qsizetype written = 0;
};

// "[ \t]+([,!.?:;])" -> "\1": a run of blanks goes when punctuation follows it.
qsizetype drop_blanks_before_punctuation(char16_t* d, qsizetype n)
{
    Compactor out(d);
    for (qsizetype mark = find_punctuation_after_blank(d, 1, n); mark < n;
         mark = find_punctuation_after_blank(d, mark + 1, n)) {
        qsizetype run = mark - 1;
        while (run > out.kept && is_blank(d[run - 1])) {
            --run;
        }
        out.keep_until(run, mark);
    }
    return out.finish(n);
}

// ",\s*([!?.])" -> "\1", where \s is any Unicode white space.
qsizetype drop_comma_before_sentence_end(char16_t* d, qsizetype n)
{
    Compactor out(d);
    for (qsizetype comma = find_comma(d, 0, n); comma < n;) {
        qsizetype next = comma + 1;
        while (next < n && QChar::isSpace(d[next])) {
            ++next;
        }
        if (next < n && is_sentence_end(d[next])) {
            out.keep_until(comma, next);
            comma = find_comma(d, next + 1, n);
        } else {
            comma = find_comma(d, comma + 1, n);
        }
    }
    return out.finish(n);
}

// " {2,}" -> " ".
qsizetype collapse_spaces(char16_t* d, qsizetype n)
{
    Compactor out(d);
    for (qsizetype run = find_double_space(d, 0, n); run < n;) {
        qsizetype end = run + 2;
        while (end < n && d[end] == u' ') {
            ++end;
        }
        out.keep_until(run + 1, end);
        run = find_double_space(d, end, n);
    }
    return out.finish(n);
}

// A list's values are the list author's text, not the user's markup: in an HTML letter a name such as
// "<Ltd>" would vanish as an unknown tag, and an <img> would fetch the author's picture under the
// user's name.
void append_value(QString& out, QStringView value, TemplateFormat format)
{
    if (format == TemplateFormat::plain) {
        out.append(value);
        return;
    }
    qsizetype copied = 0;
    for (qsizetype i = 0; i < value.size(); ++i) {
        QLatin1StringView entity;
        switch (value[i].unicode()) {
        case u'&':
            entity = "&amp;"_L1;
            break;
        case u'<':
            entity = "&lt;"_L1;
            break;
        case u'>':
            entity = "&gt;"_L1;
            break;
        case u'"':
            entity = "&quot;"_L1;
            break;
        case u'\'':
            entity = "&#39;"_L1;
            break;
        default:
            continue;
        }
        out.append(value.sliced(copied, i - copied));
        out.append(entity);
        copied = i + 1;
    }
    out.append(value.sliced(copied));
}

// What a name outside ASCII is replaced by (null: nothing), or false when it stays as written. Such names
// come from the user's own language and lists, where a misspelt or missing column is likely: the letter then
// keeps the name for the user to see rather than a gap nobody notices.
bool wide_fill(const TextMap& values, const TextMap& fallbacks, QStringView name, const QString*& fill)
{
    const QString* field = field_of(values, name);
    const QString* fallback = field_of(fallbacks, name);
    if (fallback && fallback->isEmpty()) {
        fallback = nullptr;
    }
    if (!field && !fallback) {
        return false;
    }
    fill = field && !field->isEmpty() ? field : fallback;
    return true;
}

} // namespace

QString escape_html(QStringView text)
{
    QString out;
    out.reserve(text.size());
    append_value(out, text, TemplateFormat::html);
    return out;
}

const QString* field_of(const TextMap& map, QStringView name)
{
    const bool wide = is_wide(name);
    const QString* alike = nullptr;
    for (const auto& [key, value] : map) {
        if (key == name) {
            return &value;
        }
        if (wide && !alike && QStringView(key).compare(name, Qt::CaseInsensitive) == 0) {
            alike = &value;
        }
    }
    return alike;
}

QString fill_placeholders(QStringView text, const TextMap& values, const TextMap& fallbacks, TemplateFormat format)
{
    QString out;
    out.reserve(text.size() + text.size() / 4);
    qsizetype copied = 0;
    for (qsizetype i = text.indexOf(u'{'); i >= 0; i = text.indexOf(u'{', i)) {
        const Placeholder match = placeholder_at(text, i);
        const QString* fill = nullptr;
        if (match.end < 0 || (match.wide && !wide_fill(values, fallbacks, match.name, fill))) {
            ++i;
            continue;
        }
        if (!match.wide) {
            fill = non_empty(values, match.name);
            if (!fill) {
                fill = non_empty(fallbacks, match.name);
            }
        }
        out.append(text.sliced(copied, i - copied));
        if (fill) {
            append_value(out, *fill, format);
        }
        copied = i = match.end;
    }
    out.append(text.sliced(copied));
    return out;
}

QStringList placeholders_in(QStringView text)
{
    QStringList names;
    std::vector<bool> wide; // of each listed name
    for (qsizetype i = text.indexOf(u'{'); i >= 0; i = text.indexOf(u'{', i)) {
        const Placeholder match = placeholder_at(text, i);
        if (match.end < 0) {
            ++i;
            continue;
        }
        bool listed = false;
        for (qsizetype k = 0; k < names.size() && !listed; ++k) {
            listed = names[k] == match.name ||
                     (match.wide && wide[size_t(k)] && names[k].compare(match.name, Qt::CaseInsensitive) == 0);
        }
        if (!listed) {
            names.append(match.name.toString());
            wide.push_back(match.wide);
        }
        i = match.end;
    }
    return names;
}

QString render_template(QStringView text, const TextMap& values, const TextMap& fallbacks, TemplateFormat format)
{
    QString out = fill_placeholders(text, values, fallbacks, format);
    if (out.isEmpty()) {
        return out;
    }
    char16_t* d = reinterpret_cast<char16_t*>(out.data());
    qsizetype n = out.size();
    n = drop_blanks_before_punctuation(d, n);
    n = drop_comma_before_sentence_end(d, n);
    n = collapse_spaces(d, n);
    out.truncate(n);
    return out;
}

} // namespace quillpost

#include "core/mail/plain_alternative.h"

#include <algorithm>
#include <array>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// Elements that a reader shows on lines of their own. The rich-text editor writes every line of a letter as a
// paragraph or a list item, and tables by rows.
constexpr std::array<QStringView, 10> BLOCKS = {u"p", u"div", u"li", u"tr", u"h1", u"h2", u"h3", u"h4", u"h5", u"h6"};

bool is_block(QStringView name)
{
    return std::find(BLOCKS.begin(), BLOCKS.end(), name) != BLOCKS.end();
}

bool is_ascii_alnum(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// The value of a hexadecimal digit, -1 for any other character.
int digit_value(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// One tag: "<", at least one character other than ">", then the next ">", so that a "<" of the text that no
// ">" follows ("x < y") stays text. Its name is lower case, and empty for a comment or a declaration.
struct Tag
{
    qsizetype begin = -1; // -1: no more tags
    qsizetype end = -1;   // one past the ">"
    QString name;
    bool closing = false;
};

Tag next_tag(QStringView html, qsizetype from)
{
    for (qsizetype open = html.indexOf(u'<', from); open >= 0; open = html.indexOf(u'<', open + 1)) {
        const qsizetype close = html.indexOf(u'>', open + 1);
        if (close < 0)
            return {};
        if (close == open + 1) // "<>" is text
            continue;
        Tag tag{open, close + 1, {}, html[open + 1] == u'/'};
        qsizetype at = open + 1 + (tag.closing ? 1 : 0);
        if (at < close && html[at].isLetter() && html[at].unicode() < 0x80) {
            const qsizetype start = at;
            while (at < close && is_ascii_alnum(html[at]))
                ++at;
            tag.name = html.sliced(start, at - start).toString().toLower();
        }
        return tag;
    }
    return {};
}

// Where the text after the start tag of an element whose content is no text ends: past its end tag, or, for
// the head, at the body that follows a head left open. -1 when nothing ends it.
qsizetype content_end(QStringView html, const Tag& tag)
{
    const QString end_tag = u"</"_s + tag.name;
    const qsizetype end = html.indexOf(end_tag, tag.end, Qt::CaseInsensitive);
    if (tag.name == u"head") {
        const qsizetype body = html.indexOf(u"<body", tag.end, Qt::CaseInsensitive);
        if (body >= 0 && (end < 0 || body < end))
            return body;
    }
    if (end < 0)
        return tag.name == u"head" ? -1 : html.size();
    const qsizetype close = html.indexOf(u'>', end);
    return close < 0 ? html.size() : close + 1;
}

// The character of a reference that starts at `at` ("&name;", "&#NNN;", "&#xHH;") and the length of the
// reference; length 0 when there is none that is known.
std::pair<char32_t, qsizetype> reference_at(QStringView text, qsizetype at)
{
    // The longest known reference ("&#x10FFFF;") has ten characters: no further look for its end.
    const qsizetype window = std::min<qsizetype>(10, text.size() - at - 1);
    const qsizetype found = text.sliced(at + 1, window).indexOf(u';');
    if (found < 0)
        return {0, 0};
    const qsizetype semicolon = at + 1 + found;
    const QStringView inside = text.sliced(at + 1, semicolon - at - 1);
    const qsizetype length = semicolon - at + 1;
    static constexpr std::pair<QStringView, char32_t> NAMED[] = {
        {u"amp", U'&'}, {u"lt", U'<'}, {u"gt", U'>'}, {u"quot", U'"'}, {u"apos", U'\''}, {u"nbsp", U'\u00A0'}};
    for (const auto& [name, character] : NAMED)
        if (inside == name)
            return {character, length};
    if (inside.size() < 2 || inside[0] != u'#')
        return {0, 0};
    const bool hex = inside[1] == u'x' || inside[1] == u'X';
    const QStringView digits = inside.sliced(hex ? 2 : 1);
    if (digits.isEmpty())
        return {0, 0};
    char32_t value = 0;
    for (const QChar c : digits) {
        const int digit = digit_value(c.unicode());
        if (digit < 0 || (!hex && digit > 9))
            return {0, 0};
        value = std::min<char32_t>(value * (hex ? 16 : 10) + char32_t(digit), 0x110000);
    }
    // As HTML reads them: what no character is stands for the replacement character.
    const bool valid = value != 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
    return {valid ? char32_t(value) : U'\uFFFD', length};
}

class PlainText final
{
public:
    // Layout between tags (the line breaks that separate paragraphs in the source) is no text of the letter.
    void text(QStringView run, bool block_follows)
    {
        const bool layout = std::all_of(run.begin(), run.end(),
                                        [](QChar c) {
                                            return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
                                        }) &&
                            (run.contains(u'\n') || run.contains(u'\r'));
        if (layout && (at_line_start() || block_follows))
            return;
        for (qsizetype at = 0; at < run.size();) {
            const qsizetype amp = run.indexOf(u'&', at);
            out.append(run.sliced(at, (amp < 0 ? run.size() : amp) - at));
            if (amp < 0)
                break;
            const auto [character, length] = reference_at(run, amp);
            if (length == 0) {
                out.append(u'&');
                at = amp + 1;
                continue;
            }
            out.append(QChar::fromUcs4(character));
            at = amp + length;
        }
    }

    void line_break()
    {
        out.append(u'\n');
    }

    // A block begins and ends on a line of its own, without adding an empty line.
    void block_edge()
    {
        if (!at_line_start())
            out.append(u'\n');
    }

    QString out;

private:
    bool at_line_start() const
    {
        return out.isEmpty() || out.endsWith(u'\n');
    }
};

} // namespace

QString plain_alternative(QStringView html)
{
    PlainText plain;
    plain.out.reserve(html.size());
    qsizetype at = 0;
    for (;;) {
        const Tag tag = next_tag(html, at);
        const qsizetype text_end = tag.begin < 0 ? html.size() : tag.begin;
        plain.text(html.sliced(at, text_end - at), tag.begin < 0 || tag.name == u"br" || is_block(tag.name));
        if (tag.begin < 0)
            break;
        at = tag.end;
        const bool self_closing = html[tag.end - 2] == u'/';
        if (tag.name == u"br") {
            plain.line_break();
        } else if (is_block(tag.name)) {
            plain.block_edge();
        } else if (!tag.closing && !self_closing &&
                   (tag.name == u"head" || tag.name == u"style" || tag.name == u"script")) {
            if (const qsizetype skipped = content_end(html, tag); skipped >= 0)
                at = skipped;
        }
    }
    return plain.out;
}

} // namespace quillpost

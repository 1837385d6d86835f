#include "core/import/xlsx/xml_scan.h"

#include "core/import/import_text.h"

#include <QByteArrayAlgorithms>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace quillpost {

namespace {

constexpr qsizetype CHUNK_SIZE = 64 * 1024;
// A text or tag longer than this is left to Expat, which streams it.
constexpr size_t MAX_TOKEN = 4 * 1024 * 1024;
// Deeper nesting is left to Expat, which refuses it, so that both read the same documents.
constexpr size_t MAX_DEPTH = XML_MAX_DEPTH;

bool is_space(uchar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_name_start(uchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

bool is_name_char(uchar c)
{
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Where the name's local part begins, as xml_local_name finds it.
size_t local_offset(const char* name, size_t length)
{
    const void* colon = std::memchr(name, ':', length);
    return colon ? size_t(static_cast<const char*>(colon) - name) + 1 : 0;
}

bool is_xml_char(quint32 c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

void append_utf8(std::string& out, quint32 c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Bytes that plain text cannot hold as they are: markup, references, line ends to normalise, control
// characters, and the bytes of characters beyond ASCII, which are checked.
const std::array<bool, 256> SPECIAL_IN_TEXT = [] {
    std::array<bool, 256> special{};
    for (int c = 0; c < 256; ++c)
        special[size_t(c)] = (c < 0x20 && c != '\t' && c != '\n') || c >= 0x80 || c == '&' || c == '<' || c == '>';
    return special;
}();

enum class Step {
    Ok,
    More,    // the token goes on past the bytes read so far
    Decline, // left to Expat
};

class Scanner final
{
public:
    Scanner(const XmlRead& read, XmlHandler& handler) : read(read), handler(handler)
    {
    }

    ScanResult run()
    {
        Step step;
        while ((step = declaration()) == Step::More)
            if (!more())
                return ScanResult::Declined;
        if (step == Step::Decline)
            return ScanResult::Declined;
        for (;;) {
            if (pos == buffer.size()) {
                if (at_end)
                    break;
                more();
                continue;
            }
            step = buffer[pos] == '<' ? markup() : characters();
            if (step == Step::Decline || (step == Step::More && !more()))
                return ScanResult::Declined;
        }
        return state == State::After ? ScanResult::Done : ScanResult::Declined;
    }

private:
    enum class State {
        Before,
        Inside,
        After,
    };

    // Reads on; false when there is nothing more or the token at hand is too long. A token that goes on is
    // looked at again from its beginning: the bytes read double with it, so that this costs little.
    bool more()
    {
        if (at_end || buffer.size() - pos > MAX_TOKEN)
            return false;
        buffer.erase(0, pos);
        pos = 0;
        const size_t wanted = std::max(size_t(CHUNK_SIZE), buffer.size());
        for (size_t added = 0; added < wanted && !at_end;) {
            const size_t old = buffer.size();
            buffer.resize(old + wanted - added);
            const qsizetype read_now = read(buffer.data() + old, qsizetype(wanted - added));
            buffer.resize(old + size_t(read_now));
            added += size_t(read_now);
            at_end = read_now == 0;
        }
        return true;
    }

    uchar at(size_t i) const
    {
        return uchar(buffer[i]);
    }

    // The XML declaration, when the document begins with one: version 1.0, in UTF-8.
    Step declaration()
    {
        if (buffer.size() < 6 && !at_end)
            return Step::More;
        if (buffer.compare(0, 5, "<?xml") != 0 || buffer.size() < 6 || !is_space(at(5)))
            return Step::Ok;
        const size_t close = buffer.find("?>", 5);
        if (close == std::string::npos)
            return Step::More;
        size_t p = 5;
        const auto spaces = [&] {
            const size_t start = p;
            while (p < close && is_space(at(p)))
                ++p;
            return p > start;
        };
        // Expat takes the encoding's name in any case, the other values as they are written.
        const auto pseudo_attribute = [&](const char* name, std::initializer_list<const char*> values) {
            const size_t length = std::strlen(name);
            if (buffer.compare(p, length, name) != 0)
                return false;
            p += length;
            spaces();
            if (p >= close || at(p) != '=')
                return false;
            ++p;
            spaces();
            if (p >= close || (at(p) != '"' && at(p) != '\''))
                return false;
            const char quote = buffer[p++];
            const size_t end = buffer.find(quote, p);
            if (end == std::string::npos || end >= close)
                return false;
            const std::string value = buffer.substr(p, end - p);
            p = end + 1;
            const bool any_case = std::strcmp(name, "encoding") == 0;
            for (const char* wanted : values)
                if (any_case ? qstricmp(value.c_str(), wanted) == 0 : value == wanted)
                    return true;
            return false;
        };
        if (!spaces() || !pseudo_attribute("version", {"1.0"}))
            return Step::Decline;
        bool spaced = spaces();
        if (spaced && buffer.compare(p, 8, "encoding") == 0) {
            if (!pseudo_attribute("encoding", {"UTF-8"}))
                return Step::Decline;
            spaced = spaces();
        }
        if (spaced && buffer.compare(p, 10, "standalone") == 0) {
            if (!pseudo_attribute("standalone", {"yes", "no"}))
                return Step::Decline;
            spaces();
        }
        if (p != close)
            return Step::Decline;
        pos = close + 2;
        return Step::Ok;
    }

    Step markup()
    {
        if (pos + 1 >= buffer.size())
            return Step::More;
        const uchar c = at(pos + 1);
        if (c == '/')
            return end_tag();
        if (c == '?' || c == '!')
            return Step::Decline;
        return start_tag();
    }

    // The end of a name that begins at `p`: More when the bytes end first, Decline when it is none.
    Step name(size_t& p) const
    {
        if (p >= buffer.size())
            return Step::More;
        if (!is_name_start(at(p)))
            return Step::Decline;
        while (++p < buffer.size() && is_name_char(at(p))) {
        }
        if (p >= buffer.size())
            return Step::More;
        return at(p) >= 0x80 ? Step::Decline : Step::Ok;
    }

    // The length of the character at `p` when it is well-formed UTF-8 and allowed in XML; 0 when not.
    int character(size_t p, bool& more_needed) const
    {
        const qsizetype length =
            utf8_sequence_length(QByteArrayView(buffer.data(), qsizetype(buffer.size())), qsizetype(p));
        more_needed = length < 0;
        // U+FFFE and U+FFFF are no characters of XML.
        if (length <= 0 || (at(p) == 0xEF && at(p + 1) == 0xBF && at(p + 2) >= 0xBE))
            return 0;
        return int(length);
    }

    // A character or entity reference at `p` (its '&'), appended to `out` as UTF-8.
    Step reference(size_t& p, std::string& out) const
    {
        const size_t limit = std::min(buffer.size(), p + 12);
        size_t semicolon = p + 1;
        while (semicolon < limit && at(semicolon) != ';')
            ++semicolon;
        if (semicolon >= limit)
            return limit == buffer.size() && limit < p + 12 ? Step::More : Step::Decline;
        const std::string_view name(buffer.data() + p + 1, semicolon - p - 1);
        p = semicolon + 1;
        if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty() || digits.size() > (hex ? 6u : 7u))
                return Step::Decline;
            quint32 value = 0;
            for (const char d : digits) {
                int digit = -1;
                if (d >= '0' && d <= '9')
                    digit = d - '0';
                else if (hex && d >= 'a' && d <= 'f')
                    digit = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F')
                    digit = d - 'A' + 10;
                if (digit < 0)
                    return Step::Decline;
                value = value * (hex ? 16 : 10) + quint32(digit);
            }
            if (!is_xml_char(value))
                return Step::Decline;
            append_utf8(out, value);
            return Step::Ok;
        }
        static constexpr std::array<std::pair<std::string_view, char>, 5> NAMED = {
            {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}}};
        for (const auto& [entity, character] : NAMED) {
            if (name == entity) {
                out += character;
                return Step::Ok;
            }
        }
        return Step::Decline;
    }

    // An attribute value that begins after its quote at `p`, normalised as XML says, appended to `out`.
    Step attribute_value(size_t& p, char quote, std::string& out) const
    {
        for (;;) {
            const size_t plain = p;
            while (p < buffer.size() && !SPECIAL_IN_TEXT[at(p)] && at(p) != uchar(quote) && at(p) != '\t' &&
                   at(p) != '\n')
                ++p;
            out.append(buffer, plain, p - plain);
            if (p >= buffer.size())
                return Step::More;
            const uchar c = at(p);
            if (c == uchar(quote)) {
                ++p;
                return Step::Ok;
            }
            if (c == '<')
                return Step::Decline;
            if (c == '&') {
                if (const Step step = reference(p, out); step != Step::Ok)
                    return step;
                continue;
            }
            if (c == '\r') {
                if (p + 1 >= buffer.size())
                    return Step::More;
                p += at(p + 1) == '\n' ? 2 : 1;
                out += ' ';
                continue;
            }
            if (c == '\n' || c == '\t') {
                out += ' ';
                ++p;
                continue;
            }
            if (c < 0x20)
                return Step::Decline;
            if (c >= 0x80) {
                bool more_needed = false;
                const int length = character(p, more_needed);
                if (length == 0)
                    return more_needed ? Step::More : Step::Decline;
                out.append(buffer, p, size_t(length));
                p += size_t(length);
                continue;
            }
            out += char(c);
            ++p;
        }
    }

    Step start_tag()
    {
        if (state == State::After || open.size() >= MAX_DEPTH)
            return Step::Decline;
        size_t p = pos + 1;
        if (const Step step = name(p); step != Step::Ok)
            return step;
        scratch.assign(buffer, pos + 1, p - pos - 1);
        scratch += '\0';
        const size_t name_length = scratch.size() - 1;
        offsets.clear();
        bool empty = false;
        for (;;) {
            const size_t before_spaces = p;
            while (p < buffer.size() && is_space(at(p)))
                ++p;
            if (p >= buffer.size())
                return Step::More;
            if (at(p) == '>') {
                ++p;
                break;
            }
            if (at(p) == '/') {
                if (p + 1 >= buffer.size())
                    return Step::More;
                if (at(p + 1) != '>')
                    return Step::Decline;
                p += 2;
                empty = true;
                break;
            }
            if (p == before_spaces)
                return Step::Decline;
            if (const Step step = attribute(p); step != Step::Ok)
                return step;
        }
        pointers.clear();
        for (const size_t offset : offsets)
            pointers.push_back(scratch.data() + offset);
        pointers.push_back(nullptr);
        pos = p;
        state = State::Inside;
        const char* const local = scratch.c_str() + local_offset(scratch.c_str(), name_length);
        handler.start(local, pointers.data());
        if (empty) {
            handler.end(local);
            if (open.empty())
                state = State::After;
        } else {
            open.emplace_back(scratch.data(), name_length);
        }
        return Step::Ok;
    }

    // One attribute at `p`: its name, '=', its quoted value; into `scratch`, its offsets into `offsets`.
    Step attribute(size_t& p)
    {
        const size_t start = p;
        if (const Step step = name(p); step != Step::Ok)
            return step;
        const std::string_view attribute_name(buffer.data() + start, p - start);
        for (size_t i = 0; i < offsets.size(); i += 2)
            if (attribute_name == std::string_view(scratch.data() + offsets[i]))
                return Step::Decline; // Expat tells a repeated attribute
        const size_t name_offset = scratch.size();
        scratch.append(attribute_name);
        scratch += '\0';
        while (p < buffer.size() && is_space(at(p)))
            ++p;
        if (p >= buffer.size())
            return Step::More;
        if (at(p) != '=')
            return Step::Decline;
        ++p;
        while (p < buffer.size() && is_space(at(p)))
            ++p;
        if (p >= buffer.size())
            return Step::More;
        const char quote = char(at(p));
        if (quote != '"' && quote != '\'')
            return Step::Decline;
        ++p;
        const size_t value_offset = scratch.size();
        if (const Step step = attribute_value(p, quote, scratch); step != Step::Ok)
            return step;
        scratch += '\0';
        offsets.push_back(name_offset);
        offsets.push_back(value_offset);
        return Step::Ok;
    }

    Step end_tag()
    {
        size_t p = pos + 2;
        if (const Step step = name(p); step != Step::Ok)
            return step;
        const std::string_view closed(buffer.data() + pos + 2, p - pos - 2);
        while (p < buffer.size() && is_space(at(p)))
            ++p;
        if (p >= buffer.size())
            return Step::More;
        if (at(p) != '>' || open.empty() || open.back() != closed)
            return Step::Decline;
        pos = p + 1;
        handler.end(open.back().c_str() + local_offset(open.back().c_str(), open.back().size()));
        open.pop_back();
        if (open.empty())
            state = State::After;
        return Step::Ok;
    }

    // The text up to the next tag, which must be in the bytes read so far.
    Step characters()
    {
        const char* const data = buffer.data();
        const auto* next_tag = static_cast<const char*>(std::memchr(data + pos, '<', buffer.size() - pos));
        if (!next_tag && !at_end)
            return Step::More;
        const size_t end = next_tag ? size_t(next_tag - data) : buffer.size();
        if (state != State::Inside) {
            // Outside the root only blanks may stand, and Expat reports none of them as text.
            for (size_t p = pos; p < end; ++p)
                if (!is_space(at(p)))
                    return Step::Decline;
            pos = end;
            return Step::Ok;
        }
        if (!next_tag)
            return Step::Decline;
        size_t p = pos;
        while (p < end && !SPECIAL_IN_TEXT[at(p)])
            ++p;
        if (p == end) {
            handler.text(data + pos, int(end - pos));
            pos = end;
            return Step::Ok;
        }
        text.assign(buffer, pos, p - pos);
        while (p < end) {
            const uchar c = at(p);
            if (!SPECIAL_IN_TEXT[c]) {
                text += char(c);
                ++p;
            } else if (c == '&') {
                if (reference(p, text) != Step::Ok)
                    return Step::Decline; // the whole text is at hand: a reference cut short is malformed
            } else if (c == '\r') {
                text += '\n';
                p += p + 1 < end && at(p + 1) == '\n' ? 2 : 1;
            } else if (c == '>') {
                if (p >= pos + 2 && at(p - 1) == ']' && at(p - 2) == ']')
                    return Step::Decline;
                text += '>';
                ++p;
            } else if (c >= 0x80) {
                bool more_needed = false;
                const int length = character(p, more_needed);
                if (length == 0)
                    return Step::Decline;
                text.append(buffer, p, size_t(length));
                p += size_t(length);
            } else {
                return Step::Decline; // a control character
            }
        }
        pos = end;
        handler.text(text.data(), int(text.size()));
        return Step::Ok;
    }

    const XmlRead& read;
    XmlHandler& handler;
    std::string buffer;
    size_t pos = 0;
    bool at_end = false;
    State state = State::Before;
    std::vector<std::string> open; // the names of the open elements
    std::string scratch;           // the name and attributes of a start tag, each ending in NUL
    std::vector<size_t> offsets;   // of the attributes' names and values in `scratch`
    std::vector<const char*> pointers;
    std::string text;
};

} // namespace

ScanResult scan_xml(const XmlRead& read, XmlHandler& handler)
{
    return Scanner(read, handler).run();
}

} // namespace quillpost

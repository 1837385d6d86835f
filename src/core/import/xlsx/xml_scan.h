#pragma once

#include <QtGlobal>

#include <cstddef>
#include <functional>

namespace quillpost {

/// The deepest nesting of elements that a part may have. Workbooks nest under ten levels, extensions included,
/// and 64 open elements cost a parser a few kilobytes; without a bound, at well over a hundred bytes an open
/// element, a part of a few hundred kilobytes that only opens elements takes gigabytes.
inline constexpr size_t XML_MAX_DEPTH = 64;

/// What a parse of an XML part reports. Names are local names (without prefix) in UTF-8, the text of an
/// element may come in several pieces; a handler may throw, the parse then ends with that error.
class XmlHandler
{
public:
    virtual ~XmlHandler() = default;
    virtual void start(const char* name, const char** attributes) = 0;
    virtual void end(const char* name) = 0;
    virtual void text(const char* utf8, int length) = 0;
};

/// The name without its prefix: the part after the colon, if any.
const char* xml_local_name(const char* name);

/// The value of the attribute of this local name among the name-value pairs a handler is given, or null.
const char* xml_attribute(const char** attributes, const char* name);

/// Where a parse reads its document from: fills the buffer and gives how many bytes it put there, 0 at the
/// end. It may throw, the parse then ends with that error.
using XmlRead = std::function<qsizetype(char* buffer, qsizetype size)>;

/// Parses with Expat; false when the document is not well-formed. A document type declaration counts as
/// malformed, so no entity can expand, and so does nesting deeper than XML_MAX_DEPTH.
bool parse_xml_with_expat(const XmlRead& read, XmlHandler& handler);

/// How scan_xml ended.
enum class ScanResult {
    Done,
    Declined, // the document holds something the scanner leaves to Expat; the handler may have been called
};

/// Parses the kind of XML that spreadsheet programs write for sheets and shared strings several times faster
/// than Expat, and declines everything else: comments, CDATA, processing instructions, document types,
/// names beyond ASCII, very long tokens, and every document that is not well-formed. What it reads, it
/// reports as Expat would.
ScanResult scan_xml(const XmlRead& read, XmlHandler& handler);

} // namespace quillpost

#include "core/import/xlsx/xml_scan.h"

#include <expat.h>

#include <cstring>
#include <exception>
#include <memory>
#include <new>

namespace quillpost {

namespace {

constexpr qsizetype CHUNK_SIZE = 64 * 1024;

struct ExpatRun
{
    XML_Parser parser = nullptr;
    XmlHandler* handler = nullptr;
    std::exception_ptr failure;
    size_t depth = 0;
    bool stopped = false;

    // Expat may still report an event or two after it was told to stop; the handler hears none of them.
    void stop()
    {
        stopped = true;
        XML_StopParser(parser, XML_FALSE);
    }
};

// Expat is C: an exception must not unwind through it, so it is kept until the parse has returned.
template <class Call>
void guarded(void* user, Call call)
{
    auto* run = static_cast<ExpatRun*>(user);
    if (run->stopped)
        return;
    try {
        call(*run->handler);
    } catch (...) {
        if (!run->failure)
            run->failure = std::current_exception();
        run->stop();
    }
}

void on_start(void* user, const char* name, const char** attributes)
{
    auto* run = static_cast<ExpatRun*>(user);
    // Expat itself sets no limit: it keeps every open element until its end tag.
    if (!run->stopped && ++run->depth > XML_MAX_DEPTH) {
        run->stop();
        return;
    }
    guarded(user, [&](XmlHandler& handler) {
        handler.start(xml_local_name(name), attributes);
    });
}

void on_end(void* user, const char* name)
{
    --static_cast<ExpatRun*>(user)->depth;
    guarded(user, [&](XmlHandler& handler) {
        handler.end(xml_local_name(name));
    });
}

void on_text(void* user, const char* text, int length)
{
    guarded(user, [&](XmlHandler& handler) {
        handler.text(text, length);
    });
}

// Workbooks have no use for a document type; refusing it leaves no entity that could expand.
void on_doctype(void* user, const char*, const char*, const char*, int)
{
    static_cast<ExpatRun*>(user)->stop();
}

struct ParserFree
{
    void operator()(XML_ParserStruct* parser) const
    {
        XML_ParserFree(parser);
    }
};

} // namespace

// Names are compared without their prefix, whatever namespace it stands for: resolving namespaces would
// cost Expat a third of its time on a large sheet, and no part of a workbook uses one name twice.
const char* xml_local_name(const char* name)
{
    const char* colon = std::strchr(name, ':');
    return colon ? colon + 1 : name;
}

const char* xml_attribute(const char** attributes, const char* name)
{
    for (const char** attribute = attributes; *attribute; attribute += 2)
        if (std::strcmp(xml_local_name(*attribute), name) == 0)
            return attribute[1];
    return nullptr;
}

bool parse_xml_with_expat(const XmlRead& read, XmlHandler& handler)
{
    const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser)
        throw std::bad_alloc();
    ExpatRun run{parser.get(), &handler, {}, 0, false};
    XML_SetUserData(parser.get(), &run);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    for (bool last = false; !last;) {
        void* buffer = XML_GetBuffer(parser.get(), int(CHUNK_SIZE));
        if (!buffer)
            throw std::bad_alloc();
        const qsizetype read_now = read(static_cast<char*>(buffer), CHUNK_SIZE);
        last = read_now == 0;
        const XML_Status status = XML_ParseBuffer(parser.get(), int(read_now), last);
        if (run.failure)
            std::rethrow_exception(run.failure);
        if (status != XML_STATUS_OK)
            return false;
    }
    return true;
}

} // namespace quillpost

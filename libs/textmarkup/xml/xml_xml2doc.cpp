/*
 * Parses XML held in memory with libxml2 and owns the resulting document. The constructor silences
 * the parser for its thread before it creates anything. A load passes a size check and an
 * attribute count before the real parse, and replaces the held document only when that parse
 * succeeds. Freeing the document frees its nodes, so pointers from root() die with it.
 */
#include "xml_xml2doc.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "core_assert.h"
#include "core_v2masterlogger.h"

namespace NS_XML {

namespace {

void discardGeneric(void*, const char*, ...) {}
void discardStructured(void*, xmlErrorPtr) {}

struct ParserInit {
    ParserInit()
    {
        xmlInitParser();
        // Threads created from now on start silent too.
        xmlThrDefSetGenericErrorFunc(nullptr, discardGeneric);
        xmlThrDefSetStructuredErrorFunc(nullptr, discardStructured);
    }
};

} // namespace

int Xml2Doc::parseOptions()
{
    // No network access, no error or warning output; entity substitution and
    // DTD loading stay off, so external entities are never fetched and entity
    // references are kept as references.
    return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
}

void Xml2Doc::silenceThread()
{
    // Runs once per process, whichever thread comes first; the code below repeats the handler
    // setup for each thread, because libxml2 keeps these handlers per thread.
    static ParserInit s_init;
    static thread_local bool t_silenced = false;
    if (t_silenced) return;
    t_silenced = true;
    xmlSetGenericErrorFunc(nullptr, discardGeneric);
    xmlSetStructuredErrorFunc(nullptr, discardStructured);
}

Xml2Doc::Xml2Doc()
{
    silenceThread();
    d_doc = xmlNewDoc(BAD_CAST "1.0");
    // If libxml2 gave no document, both pointers stay null, and loadFromMem() and root() refuse to
    // work.
    if (d_doc) {
        d_root = xmlNewDocNode(d_doc, nullptr, BAD_CAST "root", nullptr);
        xmlDocSetRootElement(d_doc, d_root);
    }
}

Xml2Doc::~Xml2Doc()
{
    clear();
}

void Xml2Doc::clear()
{
    if (d_doc) {
        GASSERT(d_root != nullptr);
        xmlFreeDoc(d_doc);
        d_doc = nullptr;
        d_root = nullptr;
    } else {
        GASSERT(d_root == nullptr);
    }
}

// A start tag with b="1=2" and c='3' counts 2, since the '=' inside the quotes is skipped.
size_t Xml2Doc::mostAttributes(const GBufView& data, size_t limit)
{
    const uint8_t* p = data.data();
    const uint8_t* const end = p + data.size();
    size_t most = 0;
    while (p < end) {
        p = static_cast<const uint8_t*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
        if (!p || ++p == end) break;
        // End tags, comments, declarations and processing instructions hold no attributes.
        if (*p == '/' || *p == '!' || *p == '?') continue;
        size_t count = 0;
        uint8_t quote = 0;
        for (; p < end; ++p) {
            const uint8_t c = *p;
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '=') {
                ++count;
            } else if (c == '>' || c == '<') {
                // On '<' the position stays there, so the outer search finds it again as the start
                // of the next tag.
                break;
            }
        }
        if (count > most) most = count;
        if (most > limit) break;
    }
    return most;
}

bool Xml2Doc::loadFromMem(const GBufView& data)
{
    if (!CHECKF(d_doc != nullptr)) return false;
    // The parser takes the length as an int.
    if (data.size() == 0 || data.size() > static_cast<size_t>(INT_MAX)) {
        LOG(NS_CORE::NORM, "failed loading doc");
        return false;
    }
    // Exactly 256 attributes still pass; 257 are refused.
    if (mostAttributes(data) > MAX_ATTRIBUTES) {
        LOGF(NS_CORE::WARN, "refusing a document with more than %d attributes on one element",
             static_cast<uint32_t>(MAX_ATTRIBUTES));
        return false;
    }
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), nullptr,
                                  nullptr, parseOptions());
    if (!doc) {
        LOG(NS_CORE::NORM, "failed loading doc");
        return false;
    }
    // Only now is the old document given up; the earlier returns leave it in place.
    clear();
    d_doc = doc;
    d_root = xmlDocGetRootElement(d_doc);
    GASSERT(d_root != nullptr);
    return true;
}

xmlNodePtr Xml2Doc::root()
{
    if (!CHECKF(d_doc != nullptr)) return nullptr;
    return d_root;
}

} // namespace NS_XML

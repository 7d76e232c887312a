#include "xml_xml2doc.h"

#include <climits>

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
    static ParserInit s_init;
    static thread_local bool t_silenced = false;
    if (t_silenced)
        return;
    t_silenced = true;
    xmlSetGenericErrorFunc(nullptr, discardGeneric);
    xmlSetStructuredErrorFunc(nullptr, discardStructured);
}

Xml2Doc::Xml2Doc()
{
    silenceThread();
    d_doc = xmlNewDoc(BAD_CAST "1.0");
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

bool Xml2Doc::loadFromMem(const GBufView& data)
{
    if (!CHECKF(d_doc != nullptr))
        return false;
    // The parser takes the length as an int.
    if (data.size() == 0 || data.size() > static_cast<size_t>(INT_MAX)) {
        LOG(NS_CORE::NORM, "failed loading doc");
        return false;
    }
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()),
                                  nullptr, nullptr, parseOptions());
    if (!doc) {
        LOG(NS_CORE::NORM, "failed loading doc");
        return false;
    }
    clear();
    d_doc = doc;
    d_root = xmlDocGetRootElement(d_doc);
    GASSERT(d_root != nullptr);
    return true;
}

xmlNodePtr Xml2Doc::root()
{
    if (!CHECKF(d_doc != nullptr))
        return nullptr;
    return d_root;
}

} // namespace NS_XML

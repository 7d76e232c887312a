/*
 * Reads names, attributes, text and neighbours straight from the libxml2 node behind the handle.
 * The string views point into the document's own memory and the handles own nothing, so both are
 * usable only while the document lives unchanged. The element walkers step over the text nodes
 * that blanks and line breaks between tags produce.
 */
#include "xml_xml2node.h"

#include "core_assert.h"

namespace NS_XML {

namespace {
// A view built from a null pointer would be undefined, so null maps to the empty view.
std::string_view view(const xmlChar* s)
{
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}
} // namespace

std::string_view Xml2Node::name() const
{
    return d_node ? view(d_node->name) : std::string_view();
}

Xml2Node::Type Xml2Node::type() const
{
    if (!d_node) return UNKNOWN;
    switch (d_node->type) {
    case XML_ELEMENT_NODE: return ELEMENT;
    case XML_TEXT_NODE: return TEXT;
    default: return UNKNOWN;
    }
}

Xml2Node Xml2Node::firstChild() const
{
    return Xml2Node(d_node ? d_node->children : nullptr);
}

Xml2Node Xml2Node::next() const
{
    return Xml2Node(d_node ? d_node->next : nullptr);
}

Xml2Node Xml2Node::firstElementChild() const
{
    if (!d_node) return Xml2Node();
    for (xmlNodePtr c = d_node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return Xml2Node(c);
    return Xml2Node();
}

Xml2Node Xml2Node::nextElement() const
{
    if (!d_node) return Xml2Node();
    for (xmlNodePtr c = d_node->next; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) return Xml2Node(c);
    return Xml2Node();
}

uint32_t Xml2Node::elementChildCount() const
{
    uint32_t n = 0;
    if (d_node)
        for (xmlNodePtr c = d_node->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) ++n;
    return n;
}

bool Xml2Node::hasAttributes() const
{
    // Some other libxml2 node kinds share only the first fields of the struct, so the type is
    // tested before properties is read.
    return d_node && d_node->type == XML_ELEMENT_NODE && d_node->properties != nullptr;
}

std::vector<Xml2Node::Attribute> Xml2Node::attributes() const
{
    std::vector<Attribute> out;
    if (!hasAttributes()) return out;
    for (xmlAttrPtr a = d_node->properties; a; a = a->next) {
        Attribute attr;
        attr.prefix = a->ns ? view(a->ns->prefix) : std::string_view();
        attr.name = view(a->name);
        attr.value = a->children ? view(a->children->content) : std::string_view();
        out.push_back(attr);
    }
    return out;
}

std::string_view Xml2Node::text() const
{
    if (!CHECKF(d_node != nullptr)) return std::string_view();
    const xmlNodePtr first = d_node->children;
    // In mixed content only the leading text counts: x, then an element, then y gives "x"; with
    // the element first the result is empty.
    if (first && first->type == XML_TEXT_NODE) return view(first->content);
    return std::string_view();
}

} // namespace NS_XML

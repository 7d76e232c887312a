#pragma once
// Conversion between XML text and XNode trees. Reading goes through libxml2;
// writing is the library's own compact writer: one line, no white space
// between elements, escaping only where a text needs it, arrays marked with
// the attribute is_array="1".

#include <string>
#include <string_view>

#include <libxml/tree.h>

#include "core_gbufview.h"
#include "core_guniquebuf.h"
#include "xml_xnode.h"

namespace NS_XML {
namespace XNodeIO {

// XML text into a tree; false when the text does not parse.
bool loadXml(XNode& node, const GBufView& data);
// The root element and everything below it into node.
void fromElement(XNode& node, xmlNodePtr element);
void readAttributes(XNode& node, xmlNodePtr element);
// node already has a children container.
void readChildren(XNode& node, xmlNodePtr element);

// The XML declaration followed by node as root element; empty when writing fails.
GUniqueBuf toXml(const XNode& node);
// Appends one element and everything below it.
bool writeNode(GUniqueBuf& out, const XNode& node);

// Whether text holds a carriage return, '"', '&', '\'', '<' or '>'.
bool needsEscaping(std::string_view text);
std::string escape(std::string_view text);

bool IsValidNodeName(std::string_view name);
bool IsValidAttributeName(std::string_view name);

} // namespace XNodeIO
} // namespace NS_XML

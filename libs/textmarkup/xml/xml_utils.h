#pragma once
// Export of a markup tree as legacy JSON, the form JsonReader reads back:
//
//     NS_XML::StringWriter out;
//     {
//         NS_XML::JsonWriterEl top(out);
//         NS_XML::Utils::toJson(tree, top, true);
//     }
//
// Attributes cannot be exported and are left out (with a check report).

#include "xml_jsonwriter.h"
#include "xml_xnode.h"

namespace NS_XML {
namespace Utils {

bool toJson(const XNode& node, JsonWriterEl& parent, bool top);

} // namespace Utils
} // namespace NS_XML

/*
 * Walks a markup tree depth first and writes it through nested JsonWriterEl scopes: a text becomes
 * a string value, a child list an object or array. The top node opens no scope of its own, so its
 * children land directly in the element passed in. A child that fails stops the walk.
 */
#include "xml_utils.h"

#include "core_assert.h"
#include "xml_xnodeaccess.h"

namespace NS_XML {
namespace Utils {

bool toJson(const XNode& n, JsonWriterEl& parent, bool top)
{
    if (n.hasAttributes()) CHECKF(false);
    // An unnamed node is the root element, just as the XML writer names it.
    if (top && !n.name().empty() && n.name() != "root") parent.addValue("_root", n.name());
    if (n.hasText()) {
        if (top) {
            GASSERT(n.text().empty());
            return true;
        }
        return parent.addValue(n.name(), n.text());
    }
    const XNode::Children* children = XNodeAccess::children(n);
    if (top) {
        if (children)
            for (const XNode& c : *children)
                if (!toJson(c, parent, false)) return false;
        return true;
    }
    // Closes itself when this call returns, also after a failed child, so brackets stay paired.
    JsonWriterEl scope(parent);
    if (!scope.open(n.isArray() ? JsonWriterEl::ARRAY : JsonWriterEl::OBJECT, n.name())) {
        if (!n.isArray()) NS_CORE::Assert::logAt(&n, PW_SITE_FILE, __LINE__, "open", n.name());
        return false;
    }
    if (children)
        for (const XNode& c : *children)
            if (!toJson(c, scope, false)) return false;
    return true;
}

} // namespace Utils
} // namespace NS_XML

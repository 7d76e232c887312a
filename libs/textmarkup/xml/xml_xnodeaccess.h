#pragma once
// Direct access to the parts of an XNode for the library's own readers and
// writers, which fill and walk trees without the checks of the public
// building operations (their input has been checked already).

#include "xml_xnode.h"

namespace NS_XML {

class XNodeAccess {
public:
    static const XNode::Children* children(const XNode& node) { return node.d_children.get(); }
    // A new empty children container, replacing any.
    static XNode::Children& newChildren(XNode& node)
    {
        if (node.d_children) node.releaseChildren();
        node.d_children = std::make_unique<XNode::Children>();
        return *node.d_children;
    }
    // Appends a child that is not top-level to a node that has a container.
    static XNode& appendChild(XNode::Children& children, std::string_view name)
    {
        XNodeThread::ChildScope scope;
        return children.emplace_back(name);
    }
    static void setArray(XNode& node, bool on) { node.d_isArray = on; }
    // Replaces the text without the UTF-8 test (the parser delivers UTF-8).
    static void setTrustedText(XNode& node, std::string_view text)
    {
        if (node.d_text)
            node.d_text->assign(text.data(), text.size());
        else
            node.d_text = std::make_unique<std::string>(text);
    }
    static const std::string* textPtr(const XNode& node) { return node.d_text.get(); }
    static const XNode::Attributes* attributesPtr(const XNode& node) { return node.d_attributes.get(); }
};

} // namespace NS_XML

#pragma once
// Xml2Node: a small copyable handle over one libxml2 node. A null handle
// answers every question with its default.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <libxml/tree.h>

namespace NS_XML {

class Xml2Node {
public:
    enum Type : uint32_t { UNKNOWN = 0, ELEMENT = 1, TEXT = 2 };

    struct Attribute {
        std::string_view prefix;
        std::string_view name;
        std::string_view value;
    };

    Xml2Node() = default;
    explicit Xml2Node(xmlNodePtr node) : d_node(node) {}

    xmlNodePtr get() const { return d_node; }
    bool isNull() const { return d_node == nullptr; }

    std::string_view name() const;
    Type type() const;
    Xml2Node firstChild() const;
    Xml2Node next() const;
    Xml2Node firstElementChild() const;
    Xml2Node nextElement() const;
    uint32_t elementChildCount() const;
    bool hasAttributes() const;
    // All attributes in document order; the views live as long as the document.
    std::vector<Attribute> attributes() const;
    // The content of the first child when that is a text node, else empty.
    std::string_view text() const;

private:
    xmlNodePtr d_node = nullptr;
};

} // namespace NS_XML

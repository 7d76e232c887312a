#include "xml_xnodeio.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <absl/strings/str_replace.h>

#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "xml_xml2doc.h"
#include "xml_xml2node.h"
#include "xml_xnodeaccess.h"

namespace NS_XML {
namespace XNodeIO {

namespace {

constexpr std::string_view DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
constexpr std::string_view IS_ARRAY = " is_array=\"1\"";

// Cleared the first time a node named XMLVER is let through.
std::atomic<bool> s_xmlverWarning{true};

bool isLetter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isNameByte(unsigned char c)
{
    return isLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
}

bool restIsNameBytes(std::string_view name)
{
    for (size_t i = 1; i < name.size(); ++i)
        if (!isNameByte(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

void append(GUniqueBuf& out, std::string_view text)
{
    if (!text.empty()) out.append(text.data(), text.size());
}

void readElementChild(XNode& child, Xml2Node element);

} // namespace

// ---------------------------------------------------------------------------
// Reading

bool loadXml(XNode& node, const GBufView& data)
{
    Xml2Doc doc;
    if (!doc.loadFromMem(data)) return false;
    xmlNodePtr root = doc.root();
    if (!CHECKF(root != nullptr)) return false;
    fromElement(node, root);
    return true;
}

void fromElement(XNode& node, xmlNodePtr element)
{
    if (!element) {
        node.assignContent(XNode(std::string_view()));
        return;
    }
    const Xml2Node e(element);
    node.assignContent(XNode(e.name()));
    if (node.name().empty()) node.setName("root");
    if (e.hasAttributes()) readAttributes(node, element);
    if (e.firstElementChild().get()) {
        XNodeAccess::newChildren(node);
        readChildren(node, element);
    } else if (node.isArray()) {
        XNodeAccess::newChildren(node);
    } else {
        XNodeAccess::setTrustedText(node, e.text());
    }
}

void readAttributes(XNode& node, xmlNodePtr element)
{
    const Xml2Node e(element);
    for (const Xml2Node::Attribute& a : e.attributes()) {
        // Its presence alone sets the flag, whatever the value. It is not stored as an attribute
        // because startElement writes it from the flag and would otherwise write it twice.
        // Prefixes of other attributes are dropped.
        if (a.name == "is_array")
            XNodeAccess::setArray(node, true);
        else
            node.setAttribute(a.name, a.value);
    }
}

void readChildren(XNode& node, xmlNodePtr element)
{
    XNode::Children* children = const_cast<XNode::Children*>(XNodeAccess::children(node));
    if (!CHECKF(children != nullptr)) children = &XNodeAccess::newChildren(node);
    for (Xml2Node c = Xml2Node(element).firstElementChild(); !c.isNull(); c = c.nextElement()) {
        if (c.name().empty()) continue;
        XNode& child = XNodeAccess::appendChild(*children, c.name());
        readElementChild(child, c);
    }
}

namespace {
void readElementChild(XNode& child, Xml2Node element)
{
    if (element.hasAttributes()) readAttributes(child, element.get());
    if (!element.firstElementChild().isNull()) {
        XNodeAccess::newChildren(child);
        readChildren(child, element.get());
    } else if (child.isArray()) {
        XNodeAccess::newChildren(child);
    } else {
        XNodeAccess::setTrustedText(child, element.text());
    }
}
} // namespace

// ---------------------------------------------------------------------------
// Writing

GUniqueBuf toXml(const XNode& node)
{
    GUniqueBuf out(0, 0, 480);
    append(out, DECLARATION);
    if (!writeNode(out, node)) return GUniqueBuf();
    return out;
}

namespace {

std::string_view elementName(const XNode& node)
{
    return node.name().empty() ? std::string_view("root") : std::string_view(node.name());
}

// Makes room for n more bytes. Growth is geometric (at least the bytes
// already written), so writing a document costs linear time however its
// elements and texts are shaped.
void ensureRoom(GUniqueBuf& out, size_t n)
{
    if (out.tailRoom() >= n) return;
    const size_t grow = std::max(n, std::max<size_t>(out.size(), 512));
    out.reserve(0, static_cast<ptrdiff_t>(grow));
}

const char* entityOf(char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    case '\r': return "&#xD;";
    default: return nullptr;
    }
}

// Appends text, escaped when it needs it, straight into the buffer.
void appendText(GUniqueBuf& out, std::string_view text, size_t also)
{
    ensureRoom(out, text.size() + also);
    if (!needsEscaping(text)) {
        append(out, text);
        return;
    }
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity = entityOf(text[i]);
        if (!entity) continue;
        append(out, text.substr(run, i - run));
        const std::string_view e(entity);
        ensureRoom(out, e.size() + (text.size() - i) + also);
        append(out, e);
        run = i + 1;
    }
    append(out, text.substr(run));
}

void endTag(GUniqueBuf& out, std::string_view name)
{
    ensureRoom(out, name.size() + 3);
    append(out, "</");
    append(out, name);
    append(out, ">");
}

// Writes the start tag and, for a node with a text, the text and the end tag.
// True when the node's children follow (and its end tag is still due).
bool startElement(GUniqueBuf& out, const XNode& node)
{
    const std::string* text = XNodeAccess::textPtr(node);
    const std::string_view name = elementName(node);
    ensureRoom(out, (text ? text->size() : 0) + name.size() + 100);
    if (!node.name().empty() && !IsValidNodeName(name)) CHECKF(false, name);
    append(out, "<");
    append(out, name);
    if (const XNode::Attributes* attributes = XNodeAccess::attributesPtr(node)) {
        for (const auto& [key, value] : *attributes) {
            if (!IsValidAttributeName(key)) CHECKF(false, std::string(name) + ":" + key);
            ensureRoom(out, key.size() + 4);
            append(out, " ");
            append(out, key);
            append(out, "=\"");
            appendText(out, value, 1);
            append(out, "\"");
        }
    }
    ensureRoom(out, IS_ARRAY.size() + 2);
    if (node.isArray()) append(out, IS_ARRAY);
    if (!text && node.childCount() == 0) {
        append(out, "/>");
        return false;
    }
    append(out, ">");
    if (text) {
        appendText(out, *text, name.size() + 3);
        endTag(out, name);
        return false;
    }
    return true;
}

} // namespace

bool writeNode(GUniqueBuf& out, const XNode& node)
{
    // Depth-first without recursion, so that no tree can exhaust the stack.
    struct Frame {
        const XNode* node;
        size_t next;
    };
    if (!startElement(out, node)) return true;
    std::vector<Frame> stack;
    stack.push_back(Frame{&node, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        const XNode::Children* children = XNodeAccess::children(*top.node);
        if (top.next < children->size()) {
            const XNode& child = (*children)[top.next++];
            if (startElement(out, child)) stack.push_back(Frame{&child, 0});
        } else {
            endTag(out, elementName(*top.node));
            stack.pop_back();
        }
    }
    return true;
}

bool needsEscaping(std::string_view text)
{
    for (const char c : text) switch (c) {
        case '\r':
        case '"':
        case '&':
        case '\'':
        case '<':
        case '>': return true;
        default: break;
        }
    return false;
}

std::string escape(std::string_view text)
{
    return absl::StrReplaceAll(
        absl::string_view(text.data(), text.size()),
        {{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}, {"'", "&apos;"}, {"\r", "&#xD;"}});
}

bool IsValidNodeName(std::string_view name)
{
    if (name.empty()) return false;
    const unsigned char first = static_cast<unsigned char>(name[0]);
    if (!isLetter(first) && first != '_') return false;
    if (name.size() >= 3 && (name[0] == 'x' || name[0] == 'X') && (name[1] == 'm' || name[1] == 'M') &&
        (name[2] == 'l' || name[2] == 'L')) {
        if (name == "XMLVER") {
            if (s_xmlverWarning.exchange(false)) LOGF(NS_CORE::WARN, "allowing invalid node name '%s' through", name);
        } else {
            CHECKF(false, name);
        }
    }
    return restIsNameBytes(name);
}

bool IsValidAttributeName(std::string_view name)
{
    if (name.empty()) return false;
    const unsigned char first = static_cast<unsigned char>(name[0]);
    if (!isLetter(first) && first != '_' && first != ':') return false;
    return restIsNameBytes(name);
}

} // namespace XNodeIO
} // namespace NS_XML

#pragma once
// XNode: the in-memory form of every structured document the program reads or
// writes. A node has a name, optionally a set of attributes, and either a text
// or an ordered list of children; an array flag marks nodes whose children are
// items. Lookups never fail: a missing child is the shared empty node, and the
// miss is only counted in a per-thread counter that readers compare around
// their reads to find missing fields.
//
//     NS_XML::XNode doc("root");
//     doc.addChild("Name", std::string("Door 1"));
//     doc.addChild("Id", 12);
//     GUniqueBuf xml = doc.save();
//
//     NS_XML::XNode in("");
//     if (in.load(payload)) {
//         const auto before = NS_XML::XNode::counters();
//         int id = in.child("id").toInt();
//         if (NS_XML::XNode::conversionFailedSince(before)) ...
//     }
//
// A tree is used by one thread at a time; nothing is locked.

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "core_gbufview.h"
#include "core_guniquebuf.h"
#include "core_v2masterlogger.h"

namespace NS_XML {

class XNode {
public:
    using Attributes = absl::flat_hash_map<std::string, std::string>;
    using Children = std::deque<XNode>;

    // A snapshot of this thread's two counters.
    struct Counters {
        uint64_t misses = 0;
        uint64_t conversionFailures = 0;
    };

    // Iteration over the children of one node, optionally only those with one name.
    class const_iterator {
    public:
        const_iterator() = default;
        // At index (−1 is the end); with a filter, at the first matching child from index on.
        const_iterator(const XNode* parent, int32_t index, std::string filter = std::string());

        const XNode& operator*() const;
        const XNode* operator->() const { return &**this; }
        const_iterator& operator++();
        bool operator==(const const_iterator& other) const;
        bool operator!=(const const_iterator& other) const { return !(*this == other); }

        int32_t index() const { return d_index; }

    private:
        void skipToMatch();

        const XNode* d_parent = nullptr;
        int32_t d_index = -1;
        std::string d_filter;
    };

    explicit XNode(std::string_view name);
    XNode(std::string_view name, std::string&& text);
    // Moves name and content; the new node's top-level flag is its own.
    XNode(XNode&& other) noexcept;
    XNode& operator=(XNode&&) = delete;
    XNode(const XNode&) = delete;
    XNode& operator=(const XNode&) = delete;
    ~XNode();

    // The shared empty node that failing lookups return.
    static const XNode& empty();

    // Reading.
    const std::string& name() const { return d_name; }
    const std::string& text() const;
    bool hasText() const { return d_text != nullptr; }
    bool isArray() const { return d_isArray; }
    bool isTopLevel() const { return d_topLevel; }
    bool hasContent() const { return d_attributes || d_text || d_children; }
    bool isEmpty() const { return d_name.empty() && !d_attributes && !d_text && !d_children; }
    bool hasChildren() const { return d_children != nullptr; }
    uint32_t childCount() const { return d_children ? static_cast<uint32_t>(d_children->size()) : 0u; }
    const XNode& child(uint32_t index) const;
    const XNode& child(std::string_view name) const;
    bool hasChild(std::string_view name) const;
    int toInt() const;
    const Attributes& attributes() const;
    bool hasAttributes() const { return d_attributes != nullptr; }
    const_iterator begin() const;
    const_iterator begin(std::string_view filter) const;
    const_iterator end() const { return const_iterator(); }

    // Building.
    void setName(std::string_view name) { d_name.assign(name.data(), name.size()); }
    void setAttribute(std::string_view name, std::string_view value);
    void setText(std::string&& text);
    XNode& addChild(std::string_view name);
    template <typename T>
    void addChild(std::string_view name, const T& value);
    XNode& addArray(std::string_view name);
    XNode& addArrayItem();
    void clear();
    void assignContent(XNode&& from);

    // Per-thread counters.
    static Counters counters();
    static bool conversionFailedSince(const Counters& before);
    static bool missedSince(const Counters& before);

    // Serialisation.
    GUniqueBuf save() const;
    bool load(const GBufView& data);
    void dump(NS_CORE::LogType type) const;
    // As dump, but every text and attribute value is shown as "<hidden>" except
    // those of elements (and attributes) with one of the given names, so that a
    // document carrying a secret can be logged: dumpElided(INFO, {"username"}).
    void dumpElided(NS_CORE::LogType type, std::initializer_list<std::string_view> shown) const;
    static void dump(NS_CORE::LogType type, const XNode& node, uint32_t depthLeft, std::string prefix, bool isLast,
                     int index);

private:
    friend class XNodeAccess;
    struct DumpFilter;

    static void dumpImpl(NS_CORE::LogType type, const XNode& node, uint32_t depthLeft, std::string prefix, bool isLast,
                         int index, const DumpFilter* filter);
    // Makes sure the node has a children container (dropping a text, reported
    // with the message made by caller) and appends a child that is not top-level.
    template <typename... Args>
    XNode& appendChild(std::string_view reportName, Args&&... args);
    Children& ensureChildren(std::string_view childName);
    static void checkUtf8(std::string& text);
    void releaseChildren() noexcept;

    std::string d_name;
    std::unique_ptr<Attributes> d_attributes;
    std::unique_ptr<std::string> d_text;
    std::unique_ptr<Children> d_children;
    bool d_isArray = false;
    bool d_topLevel = true;
};

} // namespace NS_XML

#include "xml_xnode_inline.h"

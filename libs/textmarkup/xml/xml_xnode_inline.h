#pragma once
// Construction, destruction and the addChild templates of XNode.

#include <string>
#include <type_traits>
#include <utility>

#include "core_assert.h"

namespace NS_XML {

namespace XNodeThread {
// Top-level flag for the next node constructed on this thread: cleared while
// the tree's own operations construct a child.
extern thread_local bool t_nextTopLevel;

// Clears the flag for the lifetime of the scope (also when construction throws).
class ChildScope {
public:
    ChildScope() noexcept { t_nextTopLevel = false; }
    ~ChildScope() { t_nextTopLevel = true; }
    ChildScope(const ChildScope&) = delete;
    ChildScope& operator=(const ChildScope&) = delete;
};
} // namespace XNodeThread

inline XNode::XNode(std::string_view name) : d_name(name.data(), name.size()), d_topLevel(XNodeThread::t_nextTopLevel)
{}

inline XNode::XNode(std::string_view name, std::string&& text)
    : d_name(name.data(), name.size()), d_text(std::make_unique<std::string>(std::move(text))),
      d_topLevel(XNodeThread::t_nextTopLevel)
{
    checkUtf8(*d_text);
}

inline XNode::XNode(XNode&& other) noexcept
    : d_name(std::move(other.d_name)), d_attributes(std::move(other.d_attributes)), d_text(std::move(other.d_text)),
      d_children(std::move(other.d_children)), d_isArray(other.d_isArray), d_topLevel(XNodeThread::t_nextTopLevel)
{
    other.d_isArray = false;
}

inline XNode::~XNode()
{
    // Deep trees are taken apart without recursion.
    if (d_children) releaseChildren();
}

template <typename... Args>
XNode& XNode::appendChild(std::string_view childName, Args&&... args)
{
    Children& children = ensureChildren(childName);
    XNodeThread::ChildScope scope;
    return children.emplace_back(childName, std::forward<Args>(args)...);
}

template <typename T>
void XNode::addChild(std::string_view name, const T& value)
{
    if (!CHECKF(!name.empty(), d_name)) name = "_error";
    std::string text;
    if constexpr (std::is_integral_v<T>) {
        // std::to_string writes the magnitude of the most negative value correctly.
        text = std::to_string(value);
    } else {
        static_assert(std::is_convertible_v<const T&, std::string_view>, "addChild: text or integer value");
        const std::string_view view(value);
        text.assign(view.data(), view.size());
    }
    appendChild(name, std::move(text));
}

} // namespace NS_XML

#pragma once
// A small writer of HTML for diagnostic pages. A Page accumulates the text;
// elements write their start tags when they start and their end tags when
// they close or are destroyed. Nothing is escaped: callers pass HTML.

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>

namespace NS_HTML {

class Page {
public:
    Page() = default;

    void append(std::string_view text) { d_html.append(text.data(), text.size()); }
    // The text written so far; the page is left empty.
    std::string take() { return std::exchange(d_html, std::string()); }
    const std::string& html() const { return d_html; }

    uint32_t theme() const { return d_theme; }
    void setTheme(uint32_t theme) { d_theme = theme; }

private:
    std::list<std::string> d_list;
    std::string d_html;
    uint32_t d_theme = 2;
};

class Element {
public:
    explicit Element(Page& page) : d_parent(&page) {}
    virtual ~Element();
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    // Marks the element open under tag; writes nothing (the start tag is the
    // derived element's business).
    void open(std::string_view tag);
    // Writes the end tag when open.
    void close();
    bool isOpen() const { return d_open; }

protected:
    Page& page() { return *d_parent; }

private:
    Page* d_parent;
    bool d_open = false;
    std::string d_tag;
};

} // namespace NS_HTML

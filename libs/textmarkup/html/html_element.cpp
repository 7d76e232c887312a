/*
 * Tracks whether a tag is open, so that its end tag is written once, by close or by the
 * destructor.
 */
#include "html_element.h"

#include "core_assert.h"

namespace NS_HTML {

Element::~Element()
{
    close();
}

void Element::open(std::string_view tag)
{
    if (!CHECKF(!d_open)) return;
    d_tag.assign(tag.data(), tag.size());
    d_open = true;
}

void Element::close()
{
    if (!d_open) return;
    d_open = false;
    d_parent->append("</");
    d_parent->append(d_tag);
    d_parent->append(">");
}

} // namespace NS_HTML

/*
 * Turns calls for rows and cells into HTML appended to the page at once, with no tree kept in
 * between. Starting a part closes its open sibling and opens the parent it needs: a cell without a
 * row starts a data row, and a row without a table writes the start tag. Attribute fields are read
 * when a tag is written, so a change affects later tags only.
 */
#include "html_table.h"

#include <string>

#include "core_assert.h"

namespace NS_HTML {

namespace {

// Returns the first match, or null for no attribute: CENTER | LEFT gives center. The vertical
// flags use separate bits, so one value can carry both directions: 18 is left and middle.
const char* horizontal(uint32_t align)
{
    if (align & Table::CENTER) return "center";
    if (align & Table::LEFT) return "left";
    if (align & Table::RIGHT) return "right";
    return nullptr;
}

const char* vertical(uint32_t align)
{
    if (align & Table::MIDDLE) return "middle";
    if (align & Table::TOP) return "top";
    if (align & Table::BOTTOM) return "bottom";
    return nullptr;
}

} // namespace

Table::Table(Page& page) : Element(page)
{
    switch (page.theme()) {
    case 2:
        d_bgColour = "#f0f0f0";
        d_headerColour = "#c8b8a1";
        break;
    case 3:
        d_bgColour = "#f8f8ff";
        d_headerColour = "#8888bb";
        break;
    case 4:
        d_bgColour = "#ffffff";
        d_headerColour = "#ffffff";
        break;
    // Other themes leave both colours empty, and no bgcolor is then written from them.
    default: break;
    }
}

Table::~Table()
{
    // The row has to end before the table's end tag is written. The base destructor calls close
    // again, which then does nothing.
    endRow();
    Element::close();
}

void Table::appendAlign(uint32_t align)
{
    using NS_CORE::VarArgs;
    if (const char* h = horizontal(align)) page().append(VarArgs::format(" align='%s'", h));
    if (const char* v = vertical(align)) page().append(VarArgs::format(" valign='%s'", v));
}

void Table::writeStartTag()
{
    using NS_CORE::VarArgs;
    if (!CHECKF(!isOpen())) return;
    std::string tag = "<table";
    if (!d_class.empty()) tag += VarArgs::format(" class=\"%s\"", d_class);
    if (!d_style.empty()) tag += VarArgs::format(" style=\"%s\"", d_style);
    if (d_border > 0) tag += VarArgs::format(" border='%u'", static_cast<uint32_t>(d_border));
    if (!d_frame.empty()) tag += VarArgs::format(" frame='%s'", d_frame);
    // Negative means unset. A spacing or padding of 0 is written, whereas a border of 0 is left
    // out.
    if (d_cellSpacing >= 0) tag += VarArgs::format(" cellspacing='%u'", static_cast<uint32_t>(d_cellSpacing));
    if (d_cellPadding >= 0) tag += VarArgs::format(" cellpadding='%u'", static_cast<uint32_t>(d_cellPadding));
    if (const char* h = horizontal(d_align)) tag += VarArgs::format(" align='%s'", h);
    if (const char* v = vertical(d_align)) tag += VarArgs::format(" valign='%s'", v);
    if (!d_width.empty()) tag += VarArgs::format(" width='%s'", d_width);
    if (!d_bgColour.empty()) tag += VarArgs::format(" bgcolor='%s'", d_bgColour);
    tag += ">";
    page().append(tag);
    open("table");
}

void Table::startRow(uint32_t rowType)
{
    if (!isOpen()) writeStartTag();
    endRow();
    const std::string& colour =
        rowType == HEADER_ROW ? (d_rowColour.empty() ? d_headerColour : d_rowColour) : d_rowColour;
    page().append("<tr");
    // A row in the table's own colour needs no attribute. In theme 4 both defaults are #ffffff, so
    // a header row gets none.
    if (!colour.empty() && colour != d_bgColour) page().append(NS_CORE::VarArgs::format(" bgcolor='%s'", colour));
    page().append(">");
    d_rowOpen = true;
    d_rowType = rowType;
}

void Table::endRow()
{
    if (!d_rowOpen) return;
    endCell();
    page().append("</tr>");
    d_rowOpen = false;
    d_rowType = DATA_ROW;
}

void Table::startCell(uint32_t kind, std::string_view width, uint32_t colspan)
{
    using NS_CORE::VarArgs;
    if (!d_rowOpen) startRow(DATA_ROW);
    endCell();
    // Resolved before it is stored, because endCell picks the matching end tag from d_cellKind.
    if (kind == DEFAULT_CELL) kind = d_rowType == HEADER_ROW ? TH : TD;
    d_cellKind = kind;
    page().append(kind == TH ? "<th" : "<td");

    std::string colour;
    if (!d_cellColour.empty()) {
        // A cell colour is written only if it differs from what lies behind it: the row's colour,
        // or the table's when the row has none.
        const std::string& around = d_rowColour.empty() ? d_bgColour : d_rowColour;
        if (d_cellColour != around) colour = d_cellColour;
    } else if (kind == TH && d_rowType != HEADER_ROW) {
        // A cell whose kind differs from its row's is coloured to stand out: in theme 2 a TH in a
        // data row gets #c8b8a1, and a TD in a header row gets #f0f0f0.
        colour = d_headerColour;
    } else if (kind != TH && d_rowType == HEADER_ROW) {
        colour = d_bgColour;
    }
    if (!colour.empty()) page().append(VarArgs::format(" bgcolor='%s'", colour));
    appendAlign(d_cellAlign);
    if (!width.empty()) page().append(VarArgs::format(" width='%s'", width));
    if (colspan >= 2) page().append(VarArgs::format(" colspan='%u'", colspan));
    page().append(">");
    if (!d_fontColour.empty()) page().append(VarArgs::format("<font color=%s>", d_fontColour));
    d_cellOpen = true;
}

void Table::endCell()
{
    if (!d_cellOpen) return;
    // The field is read again here, so it must not switch between empty and set while a cell is
    // open.
    if (!d_fontColour.empty()) page().append("</font>");
    page().append(d_cellKind == TH ? "</th>" : "</td>");
    d_cellOpen = false;
    d_cellKind = TD;
}

void Table::cell(uint32_t kind, std::string_view text, std::string_view width, uint32_t colspan)
{
    startCell(kind, width, colspan);
    page().append(text);
    endCell();
}

void Table::addCell(std::string_view text)
{
    cell(DEFAULT_CELL, text, {}, 1);
}

void Table::addCell(std::string_view text, uint32_t colspan)
{
    cell(DEFAULT_CELL, text, {}, colspan);
}

void Table::addCell(std::string_view text, std::string_view width)
{
    cell(DEFAULT_CELL, text, width, 1);
}

void Table::addHeaderCell(std::string_view text)
{
    cell(TH, text, {}, 1);
}

void Table::addCell(uint64_t value)
{
    cell(DEFAULT_CELL, std::to_string(value), {}, 1);
}

void Table::addCell(int value)
{
    cell(DEFAULT_CELL, std::to_string(value), {}, 1);
}

void Table::addCell(int64_t value)
{
    cell(DEFAULT_CELL, std::to_string(value), {}, 1);
}

} // namespace NS_HTML

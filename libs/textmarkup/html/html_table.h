#pragma once
// Table: writes one HTML table into a Page as its methods are called. The
// start tag is written by the first row; rows and cells close when the next
// one starts; the destructor closes what is open and writes the end tag (a
// table that never got a row writes nothing). Set the public attribute fields
// before the first row.
//
//     NS_HTML::Page page;
//     {
//         NS_HTML::Table t(page);
//         t.startRow(1);
//         t.addHeaderCell("Timer");
//         t.startRow(0);
//         t.addCell(42);
//     }
//     std::string html = page.take();

#include <cstdint>
#include <string>
#include <string_view>

#include "core_varargs.h"
#include "html_element.h"

namespace NS_HTML {

class Table : public Element {
public:
    enum Align : uint32_t { CENTER = 1, LEFT = 2, RIGHT = 4, MIDDLE = 16, TOP = 32, BOTTOM = 64 };
    enum CellKind : uint32_t { DEFAULT_CELL = 0, TD = 1, TH = 2 };
    enum RowType : uint32_t { DATA_ROW = 0, HEADER_ROW = 1 };

    explicit Table(Page& page);
    ~Table() override;

    void startRow(uint32_t rowType);
    void endRow();
    void startCell(uint32_t kind, std::string_view width, uint32_t colspan);
    void endCell();

    void addCell(std::string_view text);
    void addCell(const char* text) { addCell(std::string_view(text ? text : "")); }
    void addCell(const std::string& text) { addCell(std::string_view(text)); }
    void addCell(std::string_view text, uint32_t colspan);
    void addCell(std::string_view text, std::string_view width);
    void addHeaderCell(std::string_view text);
    void addCell(uint64_t value);
    void addCell(uint32_t value) { addCell(static_cast<uint64_t>(value)); }
    void addCell(int value);
    void addCell(int64_t value);
    template <typename... Args>
    void addFormattedCell(const char* format, const Args&... args)
    {
        addCell(std::string_view(NS_CORE::VarArgs::format(format, args...)));
    }

    // Attributes of the table and its cells.
    int32_t d_border = -1;
    std::string d_frame;
    int32_t d_cellSpacing = -1;
    int32_t d_cellPadding = -1;
    uint32_t d_align = 0;
    std::string d_width;
    uint32_t d_cellAlign = 0;
    std::string d_bgColour;
    std::string d_headerColour;
    std::string d_rowColour;
    std::string d_cellColour;
    std::string d_fontColour;
    std::string d_class;
    std::string d_style;

private:
    void writeStartTag();
    void appendAlign(uint32_t align);
    void cell(uint32_t kind, std::string_view text, std::string_view width, uint32_t colspan);

    bool d_rowOpen = false;
    uint32_t d_rowType = DATA_ROW;
    bool d_cellOpen = false;
    uint32_t d_cellKind = TD;
};

} // namespace NS_HTML

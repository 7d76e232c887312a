// The HTML table builder: start tags, colours, cells and misuse.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_assert.h"
#include "html_table.h"

using NS_HTML::Page;
using NS_HTML::Table;

namespace {

// Builds small HTML tables on a Page and compares the exact markup that take() returns. A table
// writes its closing tags when it is destroyed, so each compared table sits in an inner block that
// ends before take() is called. The fixture points the process-wide failure handler at a counter
// before a test and puts the default back afterwards, which lets misuse be checked as a number of
// reports.
int s_reports = 0;
bool countReport(const char*, const char*, int, int, const std::string&)
{
    ++s_reports;
    return false;
}

class TableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter outlives a test, so without this reset the exact counts would depend on
        // which tests ran before.
        s_reports = 0;
        NS_CORE::Assert::setFailureHandler(&countReport);
    }
    void TearDown() override { NS_CORE::Assert::setFailureHandler(&NS_CORE::Assert::failDefault); }
};

} // namespace

TEST_F(TableTest, HeaderAndDataRowWithThemeTwo)
{
    Page page;
    {
        Table t(page);
        t.startRow(1);
        t.addCell("Name");
        t.startRow(0);
        t.addCell("Door");
    }
    EXPECT_EQ(page.take(),
              "<table bgcolor='#f0f0f0'><tr bgcolor='#c8b8a1'><th>Name</th></tr><tr><td>Door</td></tr></table>");
    EXPECT_EQ(page.take(), "");
}

TEST_F(TableTest, ATableWithoutRowsWritesNothing)
{
    Page page;
    {
        Table t(page);
        // A set attribute alone does not bring out the table tag; it is held back until a row or
        // cell starts.
        t.d_border = 1;
    }
    EXPECT_EQ(page.take(), "");
}

TEST_F(TableTest, CellColoursAndAttributes)
{
    Page page;
    {
        Table t(page);
        t.startRow(0);
        t.addHeaderCell("h");
        t.startRow(1);
        // An explicit TD in a header row gets the table's background colour, and a span of 1
        // writes no colspan.
        t.startCell(Table::TD, "", 1);
        page.append("d");
        t.addCell("wide", 1u);
        t.addCell("two", 2u);
        t.addCell("w", "30%");
    }
    EXPECT_EQ(page.take(), "<table bgcolor='#f0f0f0'><tr><th bgcolor='#c8b8a1'>h</th></tr>"
                           "<tr bgcolor='#c8b8a1'><td bgcolor='#f0f0f0'>d</td><th>wide</th>"
                           "<th colspan='2'>two</th><th width='30%'>w</th></tr></table>");
}

TEST_F(TableTest, TableAttributesInOrder)
{
    Page page;
    page.setTheme(9);
    {
        Table t(page);
        t.d_class = "c";
        t.d_style = "s";
        t.d_border = 2;
        t.d_frame = "box";
        t.d_cellSpacing = 0;
        t.d_cellPadding = 3;
        // Of contradicting bits one per axis wins: CENTER beats LEFT and TOP beats BOTTOM.
        t.d_align = Table::CENTER | Table::LEFT | Table::TOP | Table::BOTTOM;
        t.d_width = "100%";
        t.d_cellAlign = Table::RIGHT | Table::BOTTOM;
        t.d_fontColour = "red";
        // Cell text goes out as markup, unescaped, and the first cell opens a plain row by itself.
        t.addCell("<b>x</b>");
        t.addCell(-5);
        t.addCell(static_cast<uint64_t>(18446744073709551615ull));
        t.addCell(static_cast<int64_t>(-9000000000ll));
        // 0.125 is exact in binary, so cutting it to two significant digits is a tie, which goes
        // to the even digit: 0.12.
        t.addFormattedCell("%.2g", 0.125);
    }
    EXPECT_EQ(page.take(),
              "<table class=\"c\" style=\"s\" border='2' frame='box' cellspacing='0' cellpadding='3' align='center' "
              "valign='top' width='100%'><tr>"
              "<td align='right' valign='bottom'><font color=red><b>x</b></font></td>"
              "<td align='right' valign='bottom'><font color=red>-5</font></td>"
              "<td align='right' valign='bottom'><font color=red>18446744073709551615</font></td>"
              "<td align='right' valign='bottom'><font color=red>-9000000000</font></td>"
              "<td align='right' valign='bottom'><font color=red>0.12</font></td></tr></table>");
}

TEST_F(TableTest, ThemesAndRowAndCellColours)
{
    struct Case {
        uint32_t theme;
        const char* bg;
        const char* header;
    } cases[] = {{2, "#f0f0f0", "#c8b8a1"}, {3, "#f8f8ff", "#8888bb"}, {4, "#ffffff", "#ffffff"}, {0, "", ""}};
    for (const Case& c : cases) {
        Page page;
        page.setTheme(c.theme);
        Table t(page);
        EXPECT_EQ(t.d_bgColour, c.bg);
        EXPECT_EQ(t.d_headerColour, c.header);
    }

    Page page;
    {
        Table t(page);
        t.d_rowColour = "#111111";
        // A colour is written only where it differs from what surrounds it: a #111111 cell in a
        // #111111 row has none, and the later row in #f0f0f0, the table's background, has none
        // either.
        t.d_cellColour = "#111111";
        t.startRow(0);
        t.addCell("same");
        t.d_cellColour = "#222222";
        t.addCell("other");
        t.d_rowColour = "#f0f0f0";
        t.startRow(1);
        t.addCell("h");
    }
    EXPECT_EQ(page.take(), "<table bgcolor='#f0f0f0'><tr bgcolor='#111111'><td>same</td>"
                           "<td bgcolor='#222222'>other</td></tr><tr><th bgcolor='#222222'>h</th></tr></table>");
}

TEST_F(TableTest, OutOfOrderCallsAreRepaired)
{
    Page page;
    {
        Table t(page);
        t.endCell();
        t.endRow();
        t.startCell(0, "", 0);
        page.append("x");
        t.startCell(Table::TH, "", 3);
        page.append("y");
    }
    EXPECT_EQ(page.take(),
              "<table bgcolor='#f0f0f0'><tr><td>x</td><th bgcolor='#c8b8a1' colspan='3'>y</th></tr></table>");
    EXPECT_EQ(s_reports, 0);

    NS_HTML::Element e(page);
    e.open("div");
    e.open("span");
    // The second open is reported, and the two closes together write a single end tag, for div.
    EXPECT_EQ(s_reports, 1);
    e.close();
    e.close();
    EXPECT_EQ(page.take(), "</div>");
}

// Reading XML through libxml2: documents whose elements carry so many
// attributes that parsing would take quadratic time are refused up front,
// and the count that decides it ignores what cannot be an attribute.

#include <string>

#include "xml_testsupport.h"
#include "xml_xml2doc.h"
#include "xml_xnode.h"

using NS_XML::Xml2Doc;
using NS_XML::XNode;
using namespace MarkupTest;

namespace {

class Xml2DocTest : public Captured {};

std::string element(size_t attributes)
{
    std::string s = "<r";
    for (size_t i = 0; i < attributes; ++i) s += " a" + std::to_string(i) + "=\"1\"";
    return s + "/>";
}

} // namespace

TEST_F(Xml2DocTest, AttributeCount)
{
    struct Case {
        const char* name;
        std::string xml;
        size_t expected;
    };
    const Case cases[] = {
        {"none", "<r><a>text = text</a></r>", 0},
        {"two", "<r a=\"1\" b='2'><c/></r>", 2},
        {"quoted equals and brackets", "<r a=\"x=y>z\" b='=='/>", 2},
        {"end tags, comments and declarations", "<?xml version=\"1.0\"?><!-- a=b --><r></r>", 0},
        {"most of several", "<r a=\"1\"><s a=\"1\" b=\"2\" c=\"3\"/><t a=\"1\"/></r>", 3},
        {"unterminated", "<r a=\"1\" b=\"2", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(Xml2Doc::mostAttributes(view(c.xml)), c.expected) << c.name;
}

TEST_F(Xml2DocTest, ElementsWithTooManyAttributesAreRefused)
{
    XNode ok("");
    ASSERT_TRUE(ok.load(view(element(Xml2Doc::MAX_ATTRIBUTES))));
    EXPECT_EQ(ok.name(), "r");
    EXPECT_FALSE(anyLineContains("attributes on one element"));

    // Twenty thousand attributes took seconds (a few hundred thousand, hours)
    // inside the parser before the limit.
    for (size_t n : {Xml2Doc::MAX_ATTRIBUTES + 1, size_t(20000)}) {
        XNode refused("");
        EXPECT_FALSE(refused.load(view(element(n)))) << n;
        EXPECT_TRUE(anyLineContains("refusing a document with more than 256 attributes on one element")) << n;
    }
}

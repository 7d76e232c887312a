// The legacy JSON reader: values, arrays, names and every error text.

#include "xml_jsonreader.h"
#include "xml_testsupport.h"
#include "xml_xnode.h"

using NS_XML::JsonReader;
using NS_XML::XNode;
using namespace MarkupTest;

namespace {

// Feeds JSON texts to JsonReader and checks the XNode tree it builds or the exact error text it
// leaves. Each text goes through parse(), which returns the result of load() together with the
// error, while the tree comes back in the caller's node. Flag 0 spreads an array over repeated
// children and flag 1 keeps it as one array node. The last two tests pin the nesting limit from
// both sides: 256 objects load and 257 do not.
class JsonReaderTest : public Captured {};

struct Parsed {
    bool ok;
    std::string error;
};

// The reader works on a view of text, which the caller's string keeps alive for the whole call.
// The error is copied into the result because the reader is gone once this returns.
Parsed parse(const std::string& text, XNode& node, uint32_t flags = 0)
{
    JsonReader reader(view(text), flags);
    const bool ok = reader.load(node);
    return Parsed{ok, reader.error()};
}

} // namespace

TEST_F(JsonReaderTest, ValuesBecomeTexts)
{
    XNode n("");
    // The blank before the brace is skipped and the word after the closing brace is ignored:
    // reading ends with the top object.
    ASSERT_TRUE(parse(R"( {"t":true, "f":false, "n":null, "big":127.1E17, "neg":-0.5, "e1":1e5, "e2":1E+05,
                          "zero":0, "s":"a\"b\\c\/d\b\f\n\r\t", "u":"\u0041\u00e9", "o":{"x":"1"}} trailing)",
                      n)
                    .ok);
    EXPECT_EQ(n.name(), "root");
    EXPECT_EQ(n.child("t").text(), "1");
    EXPECT_EQ(n.child("f").text(), "0");
    // null gives a text that is present but empty, which is not the same as a node without text.
    EXPECT_TRUE(n.child("n").hasText());
    EXPECT_EQ(n.child("n").text(), "");
    // Numbers are checked for form but kept as written; nothing is converted, so exponent and case
    // survive.
    EXPECT_EQ(n.child("big").text(), "127.1E17");
    EXPECT_EQ(n.child("neg").text(), "-0.5");
    EXPECT_EQ(n.child("e1").text(), "1e5");
    EXPECT_EQ(n.child("e2").text(), "1E+05");
    EXPECT_EQ(n.child("zero").text(), "0");
    EXPECT_EQ(n.child("s").text(), "a\"b\\c/d\b\f\n\r\t");
    // \u00e9 is the single byte 0xE9, which the tree reports and cuts.
    EXPECT_EQ(n.child("u").text(), "A");
    ASSERT_EQ(reportCount(), 1u);
    EXPECT_EQ(lastMessage(), "invalid UTF-8 in a text of 2 bytes at offset 1");
    EXPECT_EQ(n.child("o").child("x").text(), "1");
}

TEST_F(JsonReaderTest, RootNamesAndEmptyObjects)
{
    XNode n("");
    EXPECT_TRUE(parse("{}", n).ok);
    EXPECT_EQ(n.name(), "root");
    EXPECT_FALSE(n.hasContent());

    // The node still holds the previous result, so the count of 1 shows that a load replaces old
    // content. It also shows that _root is used up as the name and adds no child.
    ASSERT_TRUE(parse(R"({"_root":"door","x":1})", n).ok);
    EXPECT_EQ(n.name(), "door");
    EXPECT_EQ(n.childCount(), 1u);
    EXPECT_EQ(n.child("x").text(), "1");

    // Only the top object is named by _root.
    ASSERT_TRUE(parse(R"({"a":{"_root":"inner"}})", n).ok);
    EXPECT_EQ(n.child("a").child("_root").text(), "inner");

    // Repeated names add children in order.
    ASSERT_TRUE(parse(R"({"a":"1","a":"2"})", n).ok);
    EXPECT_EQ(n.childCount(), 2u);
    EXPECT_EQ(n.child(1u).text(), "2");
}

TEST_F(JsonReaderTest, ArraysByFlags)
{
    XNode n("");
    ASSERT_TRUE(parse(R"({"a":["x","y"],"b":[],"c":[{"k":1},{"k":2}]})", n).ok);
    // Two children from a and two from c; the empty b leaves no trace, so without the flag an
    // empty array is lost. Index 3 is therefore the second object of c.
    ASSERT_EQ(n.childCount(), 4u);
    EXPECT_EQ(n.child(0u).name(), "a");
    EXPECT_EQ(n.child(0u).text(), "x");
    EXPECT_EQ(n.child(1u).name(), "a");
    EXPECT_EQ(n.child(1u).text(), "y");
    EXPECT_EQ(n.child(3u).child("k").text(), "2");
    EXPECT_FALSE(n.hasChild("b"));

    // With flag 1 the array is a node of its own whose items are named i, and the empty array is
    // kept.
    ASSERT_TRUE(parse(R"({"a":["x","y"],"b":[]})", n, 1).ok);
    ASSERT_EQ(n.childCount(), 2u);
    const XNode& a = n.child("a");
    EXPECT_TRUE(a.isArray());
    EXPECT_EQ(a.childCount(), 2u);
    EXPECT_EQ(a.child(0u).name(), "i");
    EXPECT_EQ(a.child(1u).text(), "y");
    EXPECT_TRUE(n.child("b").isArray());
    EXPECT_EQ(n.child("b").childCount(), 0u);
}

TEST_F(JsonReaderTest, ErrorTexts)
{
    struct Case {
        const char* input;
        const char* error;
    } cases[] = {
        {"{", "unexpected end of object"},
        {R"({"a":1)", "Error loading value 'a' in object 'root' (unexpected char at end of number)"},
        {R"({"a":"1")", "unexpected end of object"},
        {R"({,"a":1})", "unexpected ',' in object 'root'"},
        {R"({"a":1,})", "Expected '\"' in object 'root', got '}'"},
        {R"({"a":1 "b":2})", "expected ',' in object 'root' after 'a'"},
        {R"({a:1})", "Expected '\"' in object 'root', got 'a'"},
        {R"({"":1})", "Empty variable name in object 'root'"},
        {R"({"a" 1})", "Expected ':' after 'a' in object 'root'"},
        {R"({"_root":{}})", "Error loading _root (unexpected first char (0x7b) in value)"},
        {R"({"a":tru})", "Error loading value 'a' in object 'root' (value started with 't' but not 'true')"},
        {R"({"a":fals})", "Error loading value 'a' in object 'root' (value started with 'f' but not 'false')"},
        {R"({"a":nul})", "Error loading value 'a' in object 'root' (value started with 'n' but not 'null')"},
        {R"({"a":x})", "Error loading value 'a' in object 'root' (unexpected first char (0x78) in value)"},
        {R"({"a":)", "Error loading value 'a' in object 'root' (unexpected first char (0x0) in value)"},
        {R"({"a":012})", "Error loading value 'a' in object 'root' (unexpected char at end of number)"},
        {R"({"a":0)", "Error loading value 'a' in object 'root' (unexpected char at end of number)"},
        {R"({"a":-x})", "Error loading value 'a' in object 'root' (expected digit at start)"},
        {R"({"a":1.})", "Error loading value 'a' in object 'root' (expected digit after '.')"},
        {R"({"a":1e})", "Error loading value 'a' in object 'root' (expected digit or +/- after 'e')"},
        {R"({"a":1e+})", "Error loading value 'a' in object 'root' (expected digit after 'e')"},
        {R"({"a":12x})", "Error loading value 'a' in object 'root' (unexpected char at end of number)"},
        {R"({"a":"abc)", "Error loading value 'a' in object 'root' (unexpected end of string)"},
        {R"({"a":"\q"})", "Error loading value 'a' in object 'root' (unhandled escape character)"},
        {R"({"a":"\u0000"})", "Error loading value 'a' in object 'root' (unhandled escape value)"},
        {R"({"a":"\u0100"})", "Error loading value 'a' in object 'root' (unhandled escape value)"},
        {R"({"a":"\uZ041"})", "Error loading value 'a' in object 'root' (non-hex escape character [0] 90 'Z')"},
        {R"({"a":"\u00G1"})", "Error loading value 'a' in object 'root' (non-hex escape character [2] 71 'G')"},
        {R"({"a":[,1]})", "unexpected ',' in array 'a' in 'root'"},
        {R"({"a":[1 2]})", "expected ',' in array 'a' in 'root'"},
        {R"({"a":[[1]]})", "can't create array within array 'a' in 'root'"},
        {R"({"a":[1,]})", "failed loading value in array 'a' in 'root' (unexpected first char (0x5d) in value)"},
        {R"({"a":[1)", "failed loading value in array 'a' in 'root' (unexpected char at end of number)"},
        {R"({"a":["1")", "unexpected end of object"},
        {R"({"o":{"b":x}})", "Error loading value 'b' in object 'o' (unexpected first char (0x78) in value)"},
        {R"({"o":[{"b":1,}]})", "Expected '\"' in object 'o', got '}'"},
    };
    for (const Case& c : cases) {
        XNode n("");
        const Parsed p = parse(c.input, n);
        EXPECT_FALSE(p.ok) << c.input;
        EXPECT_EQ(p.error, c.error) << c.input;
    }

    // Not an object at all: false without an error text.
    for (const char* input : {"[1]", "  ", "x{}"}) {
        XNode n("");
        const Parsed p = parse(input, n);
        EXPECT_FALSE(p.ok) << input;
        EXPECT_EQ(p.error, "") << input;
    }
}

TEST_F(JsonReaderTest, NestingIsBounded)
{
    // A depth of 2 gives {"a":{"a":1}}, so depth equals the number of objects, the outermost
    // included.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "{\"a\":";
        s += "1";
        for (int i = 0; i < depth; ++i) s += "}";
        return s;
    };
    XNode n("");
    const Parsed p = parse(nested(257), n);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, "objects nested deeper than 256 levels");
    // Objects inside arrays count towards the same limit. Nothing in this text is ever closed, yet
    // the error is about depth, so the limit is checked on the way down and not after the end is
    // found.
    const Parsed arrays = parse(
        std::string(1, '{') +
            [] {
                std::string s;
                for (int i = 0; i < 100000; ++i) s += "\"a\":[{";
                return s;
            }(),
        n);
    EXPECT_FALSE(arrays.ok);
    EXPECT_EQ(arrays.error, "objects nested deeper than 256 levels");
}

TEST_F(JsonReaderTest, NestingOfExactly256Loads)
{
    std::string s;
    // The first round opens the top object and the other 255 each open a member a, which makes 256
    // objects.
    for (int i = 0; i < 256; ++i) s += i == 0 ? "{" : "\"a\":{";
    s += "\"v\":1";
    for (int i = 0; i < 256; ++i) s += "}";
    XNode n("");
    ASSERT_TRUE(parse(s, n).ok);
    const XNode* at = &n;
    // Starts at 1 because the top object is itself a level.
    int depth = 1;
    while (at->hasChild("a")) {
        at = &at->child("a");
        ++depth;
    }
    EXPECT_EQ(depth, 256);
    EXPECT_EQ(at->child("v").text(), "1");
    // Position 1 is just behind the first brace, so this wraps the old members in one more object,
    // the 257th.
    s.insert(1, "\"a\":{");
    s += "}";
    EXPECT_EQ(parse(s, n).error, "objects nested deeper than 256 levels");
}

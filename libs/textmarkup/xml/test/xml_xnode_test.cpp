// The markup tree: lookups, counters, building rules, save, load and dump.

#include <climits>
#include <cstring>

#include "core_compressor.h"
#include "xml_testsupport.h"
#include "xml_xnode.h"
#include "xml_jsonreader.h"

using NS_XML::XNode;
using namespace MarkupTest;

namespace {

// Checks XNode from building and lookup through save, load and dump. Lookups that fail return one
// shared empty node and raise global counters, so these tests take a snapshot first and compare
// against it. Broken building calls are repaired and reported, which the Captured fixture records
// along with log lines. Loading accepts XML, compressed blocks and legacy JSON, and the tests fix
// which input takes which route. Very deep and very large inputs show that the tree's size or
// nesting does not exhaust the stack.
const std::string DECL = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

class XNodeTest : public Captured {};

// The capture object has to exist before dump() runs, as it collects what is logged to LOG2STRING.
// The text is then cut at line breaks for comparing line by line.
std::vector<std::string> dumpLines(const XNode& node)
{
    NS_CORE::Log2String capture;
    node.dump(NS_CORE::LOG2STRING);
    std::vector<std::string> out;
    std::stringstream ss(capture.text());
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

} // namespace

TEST_F(XNodeTest, MissedLookupsGiveTheEmptyNodeAndCountOnce)
{
    XNode node("n");
    const auto before = XNode::counters();
    const XNode& missing = node.child("x");
    // Compares addresses: a miss hands out the shared node itself and not an empty copy.
    EXPECT_EQ(&missing, &XNode::empty());
    EXPECT_EQ(missing.text(), "");
    EXPECT_EQ(missing.toInt(), 0);
    const auto after = XNode::counters();
    EXPECT_EQ(after.misses, before.misses + 1);
    // Converting the empty node gives 0 without a conversion failure, so a missing child counts as
    // one miss and nothing more.
    EXPECT_EQ(after.conversionFailures, before.conversionFailures);
    EXPECT_FALSE(XNode::conversionFailedSince(before));
    EXPECT_TRUE(XNode::missedSince(before));
    EXPECT_EQ(reportCount(), 0u);

    // An empty name misses as well, without a report.
    node.addChild("a", std::string("1"));
    EXPECT_EQ(&node.child(""), &XNode::empty());
    EXPECT_EQ(XNode::counters().misses, before.misses + 2);
    EXPECT_EQ(node.child("a").text(), "1");
    EXPECT_TRUE(node.hasChild("a"));
    EXPECT_FALSE(node.hasChild("b"));
    // The count has not moved, although b does not exist: hasChild() asks without recording a
    // miss.
    EXPECT_EQ(XNode::counters().misses, before.misses + 2);
}

TEST_F(XNodeTest, ChildByIndexPastTheEndReportsAndMisses)
{
    XNode node("n");
    node.addChild("a", 1);
    const auto before = XNode::counters();
    // Index 1 is one past the single child. Unlike a miss by name, this is reported as well as
    // counted.
    EXPECT_EQ(&node.child(1u), &XNode::empty());
    ASSERT_EQ(reportCount(), 1u);
    EXPECT_EQ(reports()[0].condition, "CHECKF");
    EXPECT_EQ(reports()[0].file, "xml_xnode");
    EXPECT_EQ(reports()[0].message, "");
    EXPECT_EQ(XNode::counters().misses, before.misses + 1);
    EXPECT_EQ(node.child(0u).text(), "1");
}

TEST_F(XNodeTest, ToIntAndConversionFailures)
{
    struct Case {
        const char* text;
        int value;
        bool fails;
    } cases[] = {
        {"42", 42, false},
        {" 42 ", 42, false},
        {"-7", -7, false},
        {"2147483647", INT_MAX, false},
        {"-2147483648", INT_MIN, false},
        {"2147483648", 0, true},
        {"-2147483649", 0, true},
        {"99999999999999999999", 0, true},
        {"", 0, true},
        {"abc", 0, true},
    };
    // A failed conversion returns 0, just as a real zero would, so the counters are the only way
    // to tell them apart. The limits are tested on both sides: 2147483647 fits and 2147483648 does
    // not.
    for (const Case& c : cases) {
        XNode node("n", std::string(c.text));
        const auto before = XNode::counters();
        EXPECT_EQ(node.toInt(), c.value) << c.text;
        EXPECT_EQ(XNode::conversionFailedSince(before), c.fails) << c.text;
    }
    // Having children but no text counts as a failed conversion, while the bare node further down,
    // with neither, gives 0 quietly.
    XNode parent("p");
    parent.addChild("a");
    const auto before = XNode::counters();
    EXPECT_EQ(parent.toInt(), 0);
    EXPECT_TRUE(XNode::conversionFailedSince(before));

    XNode bare("bare");
    const auto before2 = XNode::counters();
    EXPECT_EQ(bare.toInt(), 0);
    EXPECT_FALSE(XNode::conversionFailedSince(before2));
}

TEST_F(XNodeTest, AddChildIntWritesTheDecimalText)
{
    XNode node("n");
    // INT_MIN has no positive counterpart in int, so this would expose a conversion that negates
    // first.
    node.addChild("min", INT_MIN);
    node.addChild("max", INT_MAX);
    node.addChild("zero", 0);
    node.addChild("neg", -15);
    EXPECT_EQ(node.child("min").text(), "-2147483648");
    EXPECT_EQ(node.child("min").toInt(), INT_MIN);
    EXPECT_EQ(node.child("max").text(), "2147483647");
    EXPECT_EQ(node.child("zero").text(), "0");
    EXPECT_EQ(node.child("neg").text(), "-15");
    EXPECT_EQ(reportCount(), 0u);
}

TEST_F(XNodeTest, BuildingRulesRepairAndReport)
{
    XNode parent("p");
    // The caller still gets a usable child under a substitute name, and the report carries the
    // name of the parent.
    XNode& e = parent.addChild("");
    EXPECT_EQ(e.name(), "_error");
    ASSERT_EQ(reportCount(), 1u);
    EXPECT_EQ(lastMessage(), "p");
    EXPECT_FALSE(e.isTopLevel());
    EXPECT_TRUE(parent.isTopLevel());

    XNode withText("t", std::string("text"));
    // A node holds either text or children, so adding a child drops the text. The report names
    // parent and child.
    withText.addChild("c");
    EXPECT_EQ(lastMessage(), "t,c");
    EXPECT_FALSE(withText.hasText());
    EXPECT_EQ(withText.childCount(), 1u);

    XNode array("a");
    array.addArray("list").addArrayItem();
    XNode& list = array.addArray("other");
    list.addArrayItem().setText("x");
    EXPECT_EQ(list.child(0u).name(), "i");
    // Earlier steps have already reported, so the check is relative to this count.
    const size_t n = reportCount();
    // Setting text on an array removes its items and its array mark, again with a report naming
    // the node.
    list.setText("replaced");
    EXPECT_EQ(reportCount(), n + 1);
    EXPECT_EQ(lastMessage(), "other");
    EXPECT_FALSE(list.isArray());
    EXPECT_FALSE(list.hasChildren());
    EXPECT_EQ(list.text(), "replaced");
}

TEST_F(XNodeTest, InvalidUtf8IsCutAndReportedWithoutItsBytes)
{
    // The byte C3 starts a two-byte character that is missing its second half. The six bytes
    // before it are kept, hence offset 6 of 7.
    XNode node("n", std::string("secret\xC3"));
    EXPECT_EQ(node.text(), "secret");
    ASSERT_EQ(reportCount(), 1u);
    EXPECT_EQ(lastMessage(), "invalid UTF-8 in a text of 7 bytes at offset 6");
    EXPECT_EQ(lastMessage().find("secret"), std::string::npos);

    // 80 can only continue a character, so the text is invalid from its first byte and nothing is
    // kept, not even the valid xyz.
    node.setText(std::string("\x80xyz"));
    EXPECT_EQ(node.text(), "");
    EXPECT_EQ(lastMessage(), "invalid UTF-8 in a text of 4 bytes at offset 0");

    XNode parent("p");
    parent.addChild("c", std::string("ok\xFF"
                                     "hidden"));
    EXPECT_EQ(parent.child("c").text(), "ok");
    EXPECT_EQ(lastMessage().find("hidden"), std::string::npos);
}

TEST_F(XNodeTest, ContentFlagsAndAssignContent)
{
    XNode n("");
    EXPECT_TRUE(n.isEmpty());
    EXPECT_FALSE(n.hasContent());
    n.setAttribute("k", "v");
    EXPECT_TRUE(n.hasContent());
    EXPECT_FALSE(n.isEmpty());
    // Setting a name again replaces its value, so there is still one attribute.
    n.setAttribute("k", "w");
    EXPECT_EQ(n.attributes().size(), 1u);
    EXPECT_EQ(n.attributes().at("k"), "w");
    n.clear();
    EXPECT_TRUE(n.isEmpty());
    EXPECT_TRUE(XNode::empty().attributes().empty());

    XNode top("old");
    XNode fresh("new", std::string("t"));
    top.assignContent(std::move(fresh));
    EXPECT_EQ(top.name(), "new");
    EXPECT_EQ(top.text(), "t");
    // The names were exchanged, not just copied: the source is left with the old one. This test
    // relies on that state after the move.
    EXPECT_EQ(fresh.name(), "old");

    XNode parent("p");
    XNode& child = parent.addChild("kept");
    XNode other("other", std::string("x"));
    child.assignContent(std::move(other));
    // A node inside a tree keeps its name and takes over just the content, unlike the top node
    // above.
    EXPECT_EQ(child.name(), "kept");
    EXPECT_EQ(child.text(), "x");
}

TEST_F(XNodeTest, IteratorWalksAllOrFilteredChildren)
{
    XNode n("n");
    n.addChild("a", 1);
    n.addChild("b", 2);
    n.addChild("a", 3);
    std::string seen;
    for (const XNode& c : n) seen += c.name() + c.text();
    EXPECT_EQ(seen, "a1b2a3");
    seen.clear();
    // The filter stays with the iterator, so each step skips to the next a, and the walk still
    // ends at the plain end().
    for (auto it = n.begin("a"); it != n.end(); ++it) seen += it->text();
    EXPECT_EQ(seen, "13");
    EXPECT_EQ(n.begin("zz"), n.end());
    XNode none("none");
    EXPECT_EQ(none.begin(), none.end());

    auto end = n.end();
    // Stepping past the end stays at the end.
    ++end;
    EXPECT_EQ(end, n.end());
    // Dereferencing the end writes the CRIT line and reports.
    const XNode::const_iterator past(&n, 7);
    EXPECT_EQ(past, n.end());
    EXPECT_EQ(&*past, &XNode::empty());
    ASSERT_EQ(reportCount(), 1u);
    // rfind() with position 0 tests for a prefix, since the address that follows differs between
    // runs.
    EXPECT_EQ(lastMessage().rfind("index=-1,parent=0x", 0), 0u) << lastMessage();
    EXPECT_TRUE(anyLineContains("CRIT XNode(n)::const_iterator::operator*() - d_index=4294967295, d_children=0x"));
}

TEST_F(XNodeTest, SaveWritesTheDocument)
{
    XNode unnamed("");
    unnamed.addChild("a", 1);
    // A node with content but no name is written as root, while one with neither gives no output
    // at all, not even the declaration.
    EXPECT_EQ(str(unnamed.save()), DECL + "<root><a>1</a></root>");

    EXPECT_EQ(str(XNode("").save()), "");
    EXPECT_EQ(str(XNode("x").save()), DECL + "<x/>");

    XNode empty("x");
    empty.addArray("x");
    // The array mark is written as an attribute, so an empty array can be told from an empty
    // element.
    EXPECT_EQ(str(empty.save()), DECL + "<x><x is_array=\"1\"/></x>");

    XNode emptyText("x", std::string());
    // An empty text gives a start and an end tag, while a node without text gives the short form.
    EXPECT_EQ(str(emptyText.save()), DECL + "<x></x>");
}

TEST_F(XNodeTest, LoadFormsAndEdgeCases)
{
    XNode n("keep");
    // Empty input is a success that clears the node, its old name included.
    EXPECT_TRUE(n.load(GBufView()));
    EXPECT_TRUE(n.isEmpty());
    EXPECT_EQ(n.name(), "");

    EXPECT_TRUE(n.load(view(DECL + "<door a='1'><x>1</x></door>")));
    EXPECT_EQ(n.name(), "door");
    EXPECT_EQ(n.child("x").toInt(), 1);
    EXPECT_EQ(n.attributes().at("a"), "1");

    // A blank before the brace makes it XML, which fails.
    EXPECT_FALSE(n.load(view(" {\"a\":1}")));
    // Fewer than 8 bytes with the compressor's magic are XML too.
    EXPECT_FALSE(n.load(view(std::string("\xAB\xAB\x12\x12\x01\x00", 6))));
    // Neither input went through the JSON fallback, which would have left a report.
    EXPECT_EQ(reportCount(), 0u);

    // A child that loads does not take the parsed name.
    XNode parent("p");
    XNode& child = parent.addChild("c");
    EXPECT_TRUE(child.load(view("<door><x>1</x></door>")));
    EXPECT_EQ(child.name(), "root");
    EXPECT_EQ(child.child("x").text(), "1");
}

TEST_F(XNodeTest, LoadReadsCompressedBlocks)
{
    const std::string xml = DECL + "<d><a>1</a><b>two</b></d>";
    GUniqueBuf packed = NS_CORE::Compressor::compress(view(xml));
    ASSERT_GT(packed.size(), 8u);
    XNode n("");
    ASSERT_TRUE(n.load(packed.view()));
    EXPECT_EQ(n.name(), "d");
    EXPECT_EQ(n.child("b").text(), "two");

    // A block whose header claims far more than deflate can give is refused.
    std::string bad(reinterpret_cast<const char*>(packed.data()), packed.size());
    const uint32_t huge = 0x40000000;
    // Overwrites the four header bytes at offset 4, where the block states its unpacked size, with
    // 1 GiB.
    std::memcpy(&bad[4], &huge, 4);
    EXPECT_FALSE(n.load(view(bad)));
    // So is a cut stream.
    std::string cut(reinterpret_cast<const char*>(packed.data()), packed.size() - 6);
    EXPECT_FALSE(n.load(view(cut)));
}

TEST_F(XNodeTest, LoadRefusesInputAboveIntMax)
{
    // The size is refused before a byte is read.
    static const char byte = '<';
    XNode n("");
    // The view claims 2147483648 bytes but has one behind it, so reading on would leave the array.
    // The cast comes before the addition because INT_MAX + 1 would overflow in int.
    EXPECT_FALSE(n.load(GBufView(&byte, static_cast<size_t>(INT_MAX) + 1)));
    EXPECT_TRUE(anyLineContains("refusing input of 2147483648 bytes"));
}

TEST_F(XNodeTest, LoadFallsBackToLegacyJson)
{
    XNode n("");
    EXPECT_TRUE(n.load(view("{\"_root\":\"door\",\"x\":1}")));
    // Even a successful JSON load leaves a report, so the use of the old format shows up.
    ASSERT_EQ(reportCount(), 1u);
    EXPECT_EQ(reports()[0].message, "falling back to legacy JSON ()");
    EXPECT_EQ(n.name(), "door");
    EXPECT_EQ(str(n.save()), DECL + "<door><x>1</x></door>");

    EXPECT_TRUE(n.load(view("{}")));
    EXPECT_EQ(n.name(), "root");

    EXPECT_FALSE(n.load(view("{\"a\":tru}")));
    EXPECT_TRUE(
        anyLineContains("WARN XML::XNode::load - failed loading legacy JSON (Error loading value '...' in object '...' "
                        "(value started with '...' but not '...'))"));
}

// The reader's own error text stays as it is; the log line leaves out every
// part of it that quotes the input, since a login body carries a password.
TEST_F(XNodeTest, LegacyJsonWarningQuotesNothingOfTheInput)
{
    // Each input is read twice: directly, where the error may quote it, and through XNode::load(),
    // where the quoted parts must be replaced by dots in the log.
    struct Case {
        const char* input;
        const char* readerError;
        const char* logged;
    };
    const Case cases[] = {
        {"{\"password\":hunter2}",
         "Error loading value 'password' in object 'root' (unexpected first char (0x68) in value)",
         "failed loading legacy JSON (Error loading value '...' in object '...' (unexpected first char (0x..) in "
         "value))"},
        {"{\"password\":\"\\uh000\"}",
         "Error loading value 'password' in object 'root' (non-hex escape character [0] 104 'h')",
         "failed loading legacy JSON (Error loading value '...' in object '...' (non-hex escape character [0] .. "
         "'...'))"},
        {"{\"u\":\"a\",\"hunter2\"}", "Expected ':' after 'hunter2' in object 'root'",
         "failed loading legacy JSON (Expected '...' after '...' in object '...')"},
    };
    for (const Case& c : cases) {
        XNode n("");
        const std::string input = c.input;
        NS_XML::JsonReader reader(view(input), 0);
        EXPECT_FALSE(reader.load(n));
        EXPECT_EQ(reader.error(), std::string(c.readerError)) << c.input;
        EXPECT_FALSE(n.load(view(c.input)));
        EXPECT_TRUE(anyLineContains(c.logged)) << c.input;
        // The captured lines are not cleared between cases, so this also searches those of the
        // earlier ones.
        EXPECT_FALSE(anyLineContains("hunter")) << c.input;
        // 0x68 is the code of h, the first letter of the password; even a single character must
        // not be logged.
        EXPECT_FALSE(anyLineContains("0x68")) << c.input;
    }
}

TEST_F(XNodeTest, DeepJsonIsRefusedWithoutCrashing)
{
    std::string deep;
    // Far beyond the limit of 256, so the reader has to stop early and not recurse through the
    // whole text.
    for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
    deep += "1";
    for (int i = 0; i < 100000; ++i) deep += "}";
    XNode n("");
    EXPECT_FALSE(n.load(view(deep)));
    EXPECT_TRUE(anyLineContains("failed loading legacy JSON (objects nested deeper than 256 levels)"));
}

TEST_F(XNodeTest, DeepTreesAreDestroyedAndWrittenWithoutRecursion)
{
    auto root = std::make_unique<XNode>("n");
    XNode* at = root.get();
    // Each round goes one level deeper, giving a chain of 200001 nodes with the first.
    for (int i = 0; i < 200000; ++i) at = &at->addChild("n");
    at->setText("end");
    GUniqueBuf xml = root->save();
    const std::string s = str(xml);
    // Each node takes 7 bytes, three for its start tag and four for its end tag, and the innermost
    // text adds 3.
    EXPECT_EQ(s.size(), DECL.size() + 200001 * 7 + 3);
    EXPECT_NE(s.find("<n>end</n></n>"), std::string::npos);
    // Destroys the chain here, inside the test. A destructor calling itself for each child would
    // need a stack frame per level.
    root.reset();
}

TEST_F(XNodeTest, DumpShowsTheTree)
{
    XNode doc("device");
    doc.setAttribute("v", "2");
    doc.addChild("Name", std::string("Door"));
    XNode& list = doc.addArray("states");
    list.addArrayItem().setText("open");
    list.addArrayItem().addChild("code", 7);
    doc.addChild("Empty", std::string());
    const std::vector<std::string> expected = {
        "device",
        " |- v : 2",
        " |- Name = 'Door'",
        " |- states (array)",
        " |   |- i[0] = 'open'",
        " |   |- i[1]",
        " |       |- code = '7'",
        " |- Empty = ''",
    };
    // The bar below states goes on because Empty still follows it, whereas below i[1], the last
    // item, it is blank. Attributes come before children, and a node without text shows its name
    // alone.
    EXPECT_EQ(dumpLines(doc), expected);
    EXPECT_EQ(dumpLines(XNode("")), std::vector<std::string>{"root"});
}

TEST_F(XNodeTest, DumpStopsAtTheHundredthLevel)
{
    XNode top("n0");
    XNode* at = &top;
    // Together with the top this makes 151 nodes in a single line of descent.
    for (int i = 1; i <= 150; ++i) at = &at->addChild("n" + std::to_string(i));
    const auto got = dumpLines(top);
    // The names n0 to n99 take 100 lines, and one more line stands for everything below.
    ASSERT_EQ(got.size(), 101u);
    EXPECT_EQ(got[99].substr(got[99].find("|- ")), "|- n99");
    // The mark is indented like a child of n99: the same lead as that line and four blanks more.
    EXPECT_EQ(got[100], got[99].substr(0, got[99].find("|- ")) + "    `...");
}

TEST_F(XNodeTest, DumpElidedShowsOnlyNamedTexts)
{
    XNode login("login");
    login.addChild("username", std::string("alice"));
    login.addChild("password", std::string("S3cr3t!"));
    login.setAttribute("token", "T0k3n");
    NS_CORE::Log2String capture;
    // The list names what may be shown. Texts that are not on it, and the attribute's value too,
    // are replaced, but their names still appear.
    login.dumpElided(NS_CORE::LOG2STRING, {"username"});
    EXPECT_EQ(capture.text(), "login\n |- token : <hidden>\n |- username = 'alice'\n |- password = <hidden>");
}

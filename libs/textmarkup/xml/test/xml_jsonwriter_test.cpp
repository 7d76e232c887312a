// JSON export: layout, quoting, error marking, the sinks, and output that
// other JSON readers and our own reader accept.

#include <random>

#include "xml_jsonreader.h"
#include "xml_jsonwriter.h"
#include "xml_simplewriter.h"
#include "xml_testsupport.h"
#include "xml_utils.h"
#include "xml_xnode.h"

using NS_XML::JsonWriterEl;
using NS_XML::StringWriter;
using NS_XML::XNode;
using namespace MarkupTest;

namespace {

// Exports XNode trees as JSON and compares the text, then drives JsonWriterEl by hand to check how
// it handles errors and misuse. An element writes its closing bracket when it is destroyed, so the
// writers sit in inner blocks and the sink is read after the block ends. The last test builds
// trees from a seeded generator, reads them back with JsonReader and, where the host tools can
// run, has Python parse the same texts.
class JsonWriterTest : public Captured {};

std::string exportTree(const XNode& n, bool pretty = false, bool newlines = false)
{
    StringWriter out;
    out.setPretty(pretty);
    out.setNewlines(newlines);
    {
        // The block must end before take(), since the top element's closing brace is written by
        // its destructor.
        JsonWriterEl top(out);
        NS_XML::Utils::toJson(n, top, true);
    }
    return out.take();
}

// Adds one to four children, each a text, a subtree or an array of up to two items. From depth 4
// on only texts are added, which ends the recursion; items of arrays go down two levels at once.
void fill(XNode& n, std::mt19937& rng, int depth)
{
    static const char* texts[] = {"",       "plain",        "q\"uote",    "back\\slash",
                                  "sl/ash", "\x01\x02\x1f", "\b\f\n\r\t", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
                                  "\x7f"};
    const int children = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < children; ++i) {
        // With just 50 names, siblings can share one, so repeated keys are covered as well.
        const std::string name = "n" + std::to_string(rng() % 50);
        const uint32_t kind = depth >= 4 ? 0 : rng() % 3;
        if (kind == 0) {
            n.addChild(name, std::string(texts[rng() % 9]));
        } else if (kind == 1) {
            fill(n.addChild(name), rng, depth + 1);
        } else {
            XNode& a = n.addArray(name);
            const int items = static_cast<int>(rng() % 3);
            for (int k = 0; k < items; ++k) {
                if (rng() % 2)
                    a.addArrayItem().setText(texts[rng() % 9]);
                else
                    fill(a.addArrayItem(), rng, depth + 2);
            }
        }
    }
}

} // namespace

TEST_F(JsonWriterTest, LayoutOfTheDefaultForm)
{
    EXPECT_EQ(exportTree(XNode("root")), "{  }");
    EXPECT_EQ(exportTree(XNode("")), "{  }");

    XNode device("device");
    device.addChild("a", 1);
    device.addChild("b", 2);
    // A top name other than root is stored as a first member _root, from which the reader can
    // restore it. Numbers come out as quoted strings because the tree holds texts.
    EXPECT_EQ(exportTree(device), R"({  "_root": "device", "a": "1", "b": "2" })");

    XNode n("root");
    n.addChild("o").addChild("k", std::string("v"));
    n.addChild("e");
    XNode& a = n.addArray("list");
    a.addArrayItem().setText("x");
    a.addArrayItem().addChild("y", 1);
    n.addArray("none");
    EXPECT_EQ(exportTree(n), R"({  "o": { "k": "v" }, "e": { }, "list": [ "x", { "y": "1" } ], "none": [ ] })");
    EXPECT_EQ(
        exportTree(n, false, true),
        "{ \n\"o\": {\n\"k\": \"v\"\n},\n\"e\": { },\n\"list\": [\n\"x\",\n{\n\"y\": \"1\"\n}\n],\n\"none\": [ ]\n}");
    EXPECT_EQ(exportTree(device, true), "{ \n  \"_root\": \"device\",\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
}

TEST_F(JsonWriterTest, StringsAreQuoted)
{
    XNode n("root");
    n.addChild("v", std::string("line\nfeed \x01 \"q\" \\ / \x7f \xC3\xA9"));
    EXPECT_EQ(exportTree(n), "{  \"v\": \"line\\nfeed \\u0001 \\\"q\\\" \\\\ \\/ \x7f \xC3\xA9\" }");
    std::string q;
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end.
    JsonWriterEl::appendQuoted(q, std::string("\x00\x1f", 2));
    EXPECT_EQ(q, "\"\\u0000\\u001f\"");
}

TEST_F(JsonWriterTest, ErrorsAreMarkedUpTheChain)
{
    StringWriter out;
    JsonWriterEl top(out);
    JsonWriterEl child(top);
    ASSERT_TRUE(child.open(JsonWriterEl::OBJECT, "c"));
    EXPECT_FALSE(child.addValue("", "v"));
    EXPECT_EQ(reportCount(), 1u);
    EXPECT_TRUE(child.hasError());
    // The failure in the child marks its parent too, so whoever holds the top element can see it.
    EXPECT_TRUE(top.hasError());
    JsonWriterEl late(top);
    // Opening below a marked element fails without another report, so one mistake is reported
    // once: the count is still 1 after late and grand.
    EXPECT_FALSE(late.open(JsonWriterEl::OBJECT, "late"));
    JsonWriterEl grand(child);
    EXPECT_FALSE(grand.open(JsonWriterEl::ARRAY, "g"));
    EXPECT_EQ(reportCount(), 1u);

    // Misuse: no parent, a bad kind, a closed element.
    EXPECT_FALSE(top.open(JsonWriterEl::OBJECT, "x"));
    StringWriter out2;
    JsonWriterEl top2(out2);
    JsonWriterEl bad(top2);
    EXPECT_FALSE(bad.open(7, "k"));
    EXPECT_EQ(reportCount(), 3u);
    JsonWriterEl closed(top2);
    EXPECT_FALSE(closed.addValue("k", "v"));
    closed.close();
    EXPECT_EQ(reportCount(), 4u);

    // Array values need no key; object members do.
    StringWriter out3;
    {
        JsonWriterEl t(out3);
        JsonWriterEl arr(t);
        ASSERT_TRUE(arr.open(JsonWriterEl::ARRAY, "a"));
        EXPECT_TRUE(arr.addValue("", "1"));
        JsonWriterEl keyless(t);
        // The refused member writes nothing. On leaving the block, arr is destroyed before t, so
        // the bracket is closed before the brace.
        EXPECT_FALSE(keyless.open(JsonWriterEl::OBJECT, ""));
    }
    EXPECT_EQ(out3.text(), R"({  "a": [ "1" ] })");
}

TEST_F(JsonWriterTest, SinksCollectTheText)
{
    NS_XML::AutoBufWriter buf;
    {
        JsonWriterEl top(buf);
        top.addValue("k", std::string(5000, 'x'));
    }
    GUniqueBuf taken = buf.takeBuffer();
    EXPECT_EQ(str(taken), "{  \"k\": \"" + std::string(5000, 'x') + "\" }");
    const size_t before = reportCount();
    // Once the buffer is taken the writer is finished: a later write is reported and a second take
    // is empty.
    buf.write("more");
    EXPECT_EQ(reportCount(), before + 1);
    EXPECT_EQ(buf.takeBuffer().size(), 0u);

    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    NS_XML::FileWriter file(f);
    {
        JsonWriterEl top(file);
        top.addValue("a", "1");
    }
    std::fflush(f);
    std::rewind(f);
    char text[64] = {};
    // Reading one byte less than the array holds keeps the last zero, so text stays terminated.
    ASSERT_GT(std::fread(text, 1, sizeof(text) - 1, f), 0u);
    EXPECT_STREQ(text, R"({  "a": "1" })");
    file.close();
    file.write("ignored");
    EXPECT_TRUE(anyLineContains("Log at xml_simplewriter:"));
}

TEST_F(JsonWriterTest, AttributesAreLeftOutWithAReport)
{
    XNode n("root");
    n.addChild("a", 1);
    const_cast<XNode&>(n.child("a")).setAttribute("k", "v");
    EXPECT_EQ(exportTree(n), R"({  "a": "1" })");
    EXPECT_EQ(reportCount(), 1u);
}

TEST_F(JsonWriterTest, OutputParsesElsewhereAndReadsBack)
{
    const std::string dir = tempDir();
    // The fixed seed gives the same 40 trees on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const int count = 40;
    for (int i = 0; i < count; ++i) {
        XNode tree(i % 2 ? "root" : "device");
        fill(tree, rng, 0);
        // The remainder of i by 3 selects the default, pretty or newline layout, while odd and
        // even i switch the top name; all six pairs occur.
        const std::string json = exportTree(tree, i % 3 == 1, i % 3 == 2);
        writeFile(dir + "/" + std::to_string(i) + ".json", json);

        XNode back("");
        // Flag 1 is needed here: without it arrays would be spread into repeated children and the
        // saved trees would differ.
        NS_XML::JsonReader reader(view(json), 1);
        ASSERT_TRUE(reader.load(back)) << json << "\n" << reader.error();
        EXPECT_EQ(str(back.save()), str(tree.save())) << json;
    }
    // Placed after the loop so that reading back is still tested where the host tools cannot run.
    MARKUP_SKIP_WITHOUT_HOST_TOOLS();
    const std::string program = R"(
import sys, json, os
bad = 0
for i in range(int(sys.argv[2])):
    try:
        json.loads(open(os.path.join(sys.argv[1], '%d.json' % i), 'rb').read())
    except Exception as e:
        bad += 1
        print(i, e)
print('bad', bad)
)";
    writeFile(dir + "/check.py", program);
    int status = 0;
    const std::string out = run("/usr/bin/python3 " + dir + "/check.py " + dir + " " + std::to_string(count), status);
    EXPECT_EQ(status, 0);
    // The program ends with status 0 even when documents fail, so the printed count is what
    // decides.
    EXPECT_EQ(out, "bad 0\n");
}

// XML writing and reading: escaping, names, libxml2 reading rules, exchange
// with other XML tools, and hostile documents.

#include <random>

#include "xml_testsupport.h"
#include "xml_xnode.h"
#include "xml_xnodeio.h"

using NS_XML::XNode;
using namespace MarkupTest;
namespace IO = NS_XML::XNodeIO;

namespace {

// Checks the XML writer and reader of XNode from three sides: exact expected strings, trees that
// go out and come back, and other XML tools run as child processes. Most tests build a tree, turn
// it into text with xmlOf or save, load text into a second node and compare. Where two trees must
// match as a whole, canonical turns each into lines of hex, and PY_CANONICAL prints the same lines
// from Python's parser. The XmlTest fixture collects reports so that tests can count them, and
// StderrCapture shows whether the parser printed anything. Tests that need host tools skip
// themselves when those are absent.
const std::string DECL = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

class XmlTest : public Captured {};

std::string xmlOf(const XNode& n)
{
    return str(IO::toXml(n));
}

// Hex keeps spaces, line ends and non-ASCII bytes from disturbing the line format. An empty string
// becomes "." so that the field never vanishes: "a&" gives "6126", "" gives ".".
std::string hex(std::string_view s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out.empty() ? "." : out;
}

// One line per node and attribute, the same form the Python side prints.
void canonical(const XNode& n, int depth, std::string& out)
{
    // Text is printed only for a node with no children; otherwise "-" stands in. That makes
    // indentation added between elements by a formatter invisible to the comparison. An empty text
    // and no text both print ".", so <a/> and <a></a> compare equal here.
    out += "N " + std::to_string(depth) + " " + hex(n.name().empty() ? "root" : n.name()) + " " +
           (n.childCount() == 0 ? hex(n.text()) : std::string("-")) + "\n";
    // The array mark is not among the attributes in memory, but it is written as is_array="1", and
    // Python sees it as an ordinary attribute. It is added before the sort so that it lands in the
    // same place as in Python's sorted list.
    std::vector<std::pair<std::string, std::string>> attrs(n.attributes().begin(), n.attributes().end());
    if (n.isArray()) attrs.emplace_back("is_array", "1");
    std::sort(attrs.begin(), attrs.end());
    for (const auto& [k, v] : attrs) out += "A " + hex(k) + " " + hex(v) + "\n";
    for (const XNode& c : n) canonical(c, depth + 1, out);
}

std::string canonical(const XNode& n)
{
    std::string out;
    canonical(n, 0, out);
    return out;
}

// Must stay in step with canonical above: same field order, same "." for empty and same "-" for a
// node with children. A change to one side alone makes every comparison with Python fail.
const char* PY_CANONICAL = R"(
import sys, xml.etree.ElementTree as ET
def hx(s):
    b = s.encode('utf-8')
    return b.hex() if b else '.'
def canon(e, d, out):
    text = hx(e.text or '') if len(e) == 0 else '-'
    out.append('N %d %s %s' % (d, hx(e.tag), text))
    for k in sorted(e.attrib):
        out.append('A %s %s' % (hx(k), hx(e.attrib[k])))
    for c in e:
        canon(c, d + 1, out)
)";

// Collects what is written to standard error while alive; text() gives it.
class StderrCapture {
public:
    // Flushing first keeps output buffered earlier out of the captured text. GoogleTest allows one
    // stderr capture at a time, so two of these objects must not be alive together.
    StderrCapture()
    {
        std::fflush(stderr);
        ::testing::internal::CaptureStderr();
    }
    // Gives stderr back even when a failed ASSERT leaves the test early.
    ~StderrCapture() { restore(); }
    // The first call ends the capture, so whatever is printed afterwards goes to the real stderr.
    // Later calls return the same stored text.
    std::string text()
    {
        restore();
        return d_text;
    }

private:
    void restore()
    {
        // GetCapturedStderr may run only once per capture, and both text() and the destructor come
        // through here. The flag makes the second pass do nothing.
        if (!d_capturing) return;
        d_capturing = false;
        d_text = ::testing::internal::GetCapturedStderr();
    }
    std::string d_text;
    bool d_capturing = true;
};

// A random tree with valid names and texts without control bytes other than
// CR, LF and tab (none of those in attribute values, which XML normalises).
class RandomTree {
public:
    // The seed fixes the generator's number sequence, so a failing tree can be built again from
    // its index.
    explicit RandomTree(uint32_t seed) : d_rng(seed) {}

    // Fills n with attributes and then either text or children, not both, because the reader drops
    // text that stands beside child elements. A leaf is forced from depth 4 on, which ends the
    // recursion; above that one node in three becomes a leaf.
    void fill(XNode& n, int depth)
    {
        const int attrs = pick(3);
        for (int i = 0; i < attrs; ++i) n.setAttribute(name(), text(false));
        if (depth >= 4 || pick(3) == 0) {
            // About one leaf in five gets no text at all, so the short form <a/> is produced as
            // well as <a></a>.
            if (pick(5) != 0) n.setText(text(true));
            return;
        }
        if (pick(6) == 0) {
            XNode& a = n.addArray(name());
            // Zero items is a wanted result: an empty array must still come back as an array.
            const int items = pick(4);
            for (int i = 0; i < items; ++i) {
                XNode& item = a.addArrayItem();
                // An item holds either plain text or one named child. The child counts as two
                // levels deeper, since the array and its item lie between it and n.
                if (pick(2))
                    item.setText(text(true));
                else
                    fill(item.addChild(name()), depth + 2);
            }
        }
        const int children = 1 + pick(4);
        for (int i = 0; i < children; ++i) fill(n.addChild(name()), depth + 1);
    }

private:
    int pick(int n) { return static_cast<int>(d_rng() % static_cast<uint32_t>(n)); }

    std::string name()
    {
        // The letters X and x are missing from the first characters. No random name can therefore
        // start with "xml" in any case, which would be reported and break the check for zero
        // reports.
        static const std::string first = "ABCDEFGHIJKLMNOPQRSTUVWYZabcdefghijklmnopqrstuvwyz_";
        static const std::string rest = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._";
        std::string s(1, first[pick(static_cast<int>(first.size()))]);
        const int n = pick(8);
        for (int i = 0; i < n; ++i) s.push_back(rest[pick(static_cast<int>(rest.size()))]);
        // An attribute called is_array would turn its element into an array when read back, so
        // this one name is replaced.
        if (s == "is_array") s = "notarray";
        return s;
    }

    std::string text(bool element)
    {
        // The order matters: attribute values draw from the first 14 entries only, and CR, LF and
        // tab sit behind them at 14 to 16. The entry "&amp;" is literal text that must be escaped
        // again, to "&amp;amp;", to come back as the same five characters.
        static const char* pieces[] = {"a",
                                       "Z",
                                       "0",
                                       " ",
                                       "&",
                                       "<",
                                       ">",
                                       "\"",
                                       "'",
                                       "]]>",
                                       "&amp;",
                                       "\xC3\xA9",
                                       "\xE4\xB8\xAD",
                                       "\xF0\x9F\x98\x80",
                                       "\r",
                                       "\n",
                                       "\t",
                                       "x y",
                                       "--"};
        const int count = element ? 19 : 14;
        std::string s;
        const int n = pick(12);
        for (int i = 0; i < n; ++i) {
            int k = pick(count);
            if (!element && k >= 15) k = 0;
            s += pieces[k];
        }
        return s;
    }

    std::mt19937 d_rng;
};

} // namespace

// CR is written as &#xD; because an XML parser turns a bare CR into LF, while LF, tab and other
// control bytes go out as they are. An empty string set as text gives <d></d>; a child with no
// text gives <e/>.
TEST_F(XmlTest, EscapingAndLayout)
{
    XNode n("t");
    n.addChild("a", std::string("1\r2\n3&4"));
    n.addChild("b", std::string("<>\"'"));
    n.addChild("c", std::string("\x01\x1f\ttab"));
    n.addChild("d", std::string());
    n.addChild("e");
    n.child("e");
    XNode& attr = n.addChild("f");
    attr.setAttribute("q", "say \"hi\" & <go>\r");
    EXPECT_EQ(xmlOf(n), DECL + "<t><a>1&#xD;2\n3&amp;4</a><b>&lt;&gt;&quot;&apos;</b><c>\x01\x1f\ttab</c><d></d><e/>"
                               "<f q=\"say &quot;hi&quot; &amp; &lt;go&gt;&#xD;\"/></t>");
    EXPECT_EQ(reportCount(), 0u);

    // needsEscaping must agree with escape: it is true for exactly the characters that escape
    // replaces in the line below, and false for LF, tab and UTF-8 bytes.
    struct Case {
        const char* text;
        bool needs;
    } cases[] = {{"", false},  {"plain \n\t\x01 \xC3\xA9", false},
                 {"\r", true}, {"\"", true},
                 {"&", true},  {"'", true},
                 {"<", true},  {">", true}};
    for (const Case& c : cases) EXPECT_EQ(IO::needsEscaping(c.text), c.needs) << c.text;
    EXPECT_EQ(IO::escape("a&b<c>d\"e'f\rg\nh"), "a&amp;b&lt;c&gt;d&quot;e&apos;f&#xD;g\nh");
}

// Array items are written as <i> elements below a node marked is_array="1". An array without items
// keeps its mark and still answers hasChildren with true, although its childCount is 0.
TEST_F(XmlTest, ArraysAndEmptiesRoundTrip)
{
    XNode n("x");
    n.addArray("list");
    XNode& full = n.addArray("items");
    full.addArrayItem().setText("1");
    full.addArrayItem().addChild("k", 2);
    n.addChild("empty", std::string());
    n.addChild("none");
    const std::string xml = xmlOf(n);
    EXPECT_EQ(xml, DECL + "<x><list is_array=\"1\"/><items is_array=\"1\"><i>1</i><i><k>2</k></i></items>"
                          "<empty></empty><none/></x>");
    XNode back("");
    ASSERT_TRUE(back.load(view(xml)));
    EXPECT_TRUE(back.child("list").isArray());
    EXPECT_TRUE(back.child("list").hasChildren());
    EXPECT_EQ(back.child("list").childCount(), 0u);
    EXPECT_EQ(back.child("items").childCount(), 2u);
    EXPECT_EQ(back.child("items").child(1u).child("k").toInt(), 2);
    EXPECT_TRUE(back.child("empty").hasText());
    EXPECT_TRUE(back.child("none").hasText());
    EXPECT_EQ(back.child("none").text(), "");
    EXPECT_EQ(str(back.save()), xml.substr(0, xml.find("<none/>")) + "<none></none></x>");
}

// Node and attribute names differ on one point here: a leading colon is accepted for attributes
// only. Both refuse an empty name, a leading digit or dash, a space and non-ASCII letters, and
// refusing a name makes no report.
TEST_F(XmlTest, NameRules)
{
    struct Case {
        const char* name;
        bool node;
        bool attribute;
    } cases[] = {
        {"a", true, true},   {"_x-1.2:y", true, true},  {"1a", false, false},        {"-a", false, false},
        {":a", false, true}, {"a b", false, false},     {"a\xC3\xA9", false, false}, {"\xC3\xA9", false, false},
        {"", false, false},  {"Device_01", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IO::IsValidNodeName(c.name), c.node) << c.name;
        EXPECT_EQ(IO::IsValidAttributeName(c.name), c.attribute) << c.name;
    }
    EXPECT_EQ(reportCount(), 0u);
    // Names starting with xml are reserved: reported, then judged by the rest.
    EXPECT_TRUE(IO::IsValidNodeName("xmlData"));
    EXPECT_EQ(reportCount(), 1u);
    EXPECT_EQ(lastMessage(), "xmlData");
    // The reserved prefix is reported for node names only, so the count stays at 1.
    EXPECT_TRUE(IO::IsValidAttributeName("xmlns"));
    EXPECT_EQ(reportCount(), 1u);
}

// The writer reports a bad name but still writes it, so the output here is not well-formed XML.
// "XmL1" shows that the reserved prefix is matched without regard to case. Reports come in
// document order, and an attribute is named together with its node, as in "ok:bad name".
TEST_F(XmlTest, InvalidNamesAreReportedAndWrittenUnchanged)
{
    XNode n("XmL1");
    n.addChild("a b", 1);
    n.addChild("ok").setAttribute("bad name", "v");
    EXPECT_EQ(xmlOf(n), DECL + "<XmL1><a b>1</a b><ok bad name=\"v\"/></XmL1>");
    ASSERT_EQ(reportCount(), 3u);
    EXPECT_EQ(reports()[0].message, "XmL1");
    EXPECT_EQ(reports()[1].message, "a b");
    EXPECT_EQ(reports()[2].message, "ok:bad name");
}

TEST(XmlProcessTest, XmlverIsLetThroughWithOneWarning)
{
    // The warning flag is process-wide: checked in a child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The "threadsafe" style starts the test program anew for the child, so the flag is clear
    // whatever ran before. The name is written three times over two documents, yet just one
    // warning and no report may appear. The child must set up its own handler and sink, and it
    // passes its verdict back as the exit code.
    EXPECT_EXIT(
        {
            reports().clear();
            lines().clear();
            NS_CORE::Assert::setFailureHandler(&captureReport);
            NS_CORE::MasterLogger::setLogImpl(new LineSink);
            XNode n("XMLVER");
            n.addChild("XMLVER", 1);
            const std::string xml = xmlOf(n);
            XNode again("XMLVER");
            xmlOf(again);
            int warnings = 0;
            for (const auto& l : lines())
                if (l == "WARN XML::XNodeIO::IsValidNodeName - allowing invalid node name 'XMLVER' through") ++warnings;
            const bool ok = reports().empty() && warnings == 1 && lines().size() == 1 &&
                            xml == DECL + "<XMLVER><XMLVER>1</XMLVER></XMLVER>";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Only the first thing inside an element can supply its text. A comment or CDATA section in that
// place gives an empty text, and text after a processing instruction is dropped. Once an element
// has a child element, its own text is gone.
TEST_F(XmlTest, ReadingKeepsElementsAndFirstTexts)
{
    XNode n("");
    ASSERT_TRUE(n.load(view("<r><c><!-- note -->text</c><m>lead<x>1</x>tail</m><d><![CDATA[raw]]></d>"
                            "<e>first<?pi x?>second</e></r>")));
    EXPECT_EQ(n.child("c").text(), "");
    EXPECT_TRUE(n.child("c").hasText());
    EXPECT_EQ(n.child("m").childCount(), 1u);
    EXPECT_FALSE(n.child("m").hasText());
    EXPECT_EQ(n.child("d").text(), "");
    EXPECT_EQ(n.child("e").text(), "first");

    // Prefixes are dropped, so a:k and b:k both become k and the later value, "2", wins. is_array
    // counts by being present: even '0' makes x an array, which loses its text, and the mark
    // itself is not listed as an attribute.
    ASSERT_TRUE(n.load(view("<r xmlns:a='urn:a' xmlns:b='urn:b'><x a:k='1' b:k='2' is_array='0'>ignored</x>"
                            "<y is_array='yes'><i>1</i></y></r>")));
    const XNode& x = n.child("x");
    EXPECT_EQ(x.attributes().size(), 1u);
    EXPECT_EQ(x.attributes().at("k"), "2");
    EXPECT_TRUE(x.isArray());
    EXPECT_TRUE(x.hasChildren());
    EXPECT_FALSE(x.hasText());
    EXPECT_TRUE(n.child("y").isArray());
    EXPECT_EQ(n.child("y").child(0u).text(), "1");

    // Character references are decoded after line ends are normalised, so &#xD;&#10; arrives as CR
    // LF and is not folded into a single LF.
    ASSERT_TRUE(n.load(view("<r a='x &amp; &#x41;'>&lt;&#xD;&#10;&gt;</r>")));
    EXPECT_EQ(n.attributes().at("a"), "x & A");
    EXPECT_EQ(n.text(), "<\r\n>");
}

// By default libxml2 prints parse errors to stderr. Here a failed load must show itself through
// the return value alone, with nothing printed and no report made. One node serves for all the
// documents, so a failed load must also leave it fit for the next.
TEST_F(XmlTest, MalformedDocumentsFailSilently)
{
    const char* docs[] = {
        "<a>",
        "<a></b>",
        "<a>&undefined;</a>",
        "<a b='1' b='2'/>",
        "<a><b></a>",
        "text only",
        "<?xml version='1.0' encoding='bogus'?><a/>",
        "<a>\xFF\xFE</a>",
        "<",
        "<a/><b/>",
    };
    StderrCapture err;
    XNode n("");
    for (const char* d : docs) EXPECT_FALSE(n.load(view(d))) << d;
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(reportCount(), 0u);
}

// The documents try a general entity, a parameter entity, an external DTD by file and by HTTP, and
// an XInclude element. Each may load or fail; what counts is that the file's marker text reaches
// neither the node, nor its saved form, nor stderr.
TEST_F(XmlTest, ExternalEntitiesAreNeverRead)
{
    const std::string dir = tempDir();
    const std::string secret = dir + "/secret.txt";
    writeFile(secret, "TOPSECRET-CONTENT");
    const std::string url = "file://" + secret;
    const std::string docs[] = {
        "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY xxe SYSTEM '" + url + "'>]><r><a>&xxe;</a></r>",
        "<?xml version='1.0'?><!DOCTYPE r [<!ENTITY % p SYSTEM '" + url + "'> %p;]><r><a>x</a></r>",
        "<?xml version='1.0'?><!DOCTYPE r SYSTEM '" + url + "'><r><a>x</a></r>",
        "<!DOCTYPE r SYSTEM 'http://127.0.0.1:1/x.dtd'><r><a>&e;</a></r>",
        "<?xml version='1.0'?><r xmlns:xi='http://www.w3.org/2001/XInclude'><a><xi:include href='" + url +
            "' parse='text'/></a></r>",
    };
    StderrCapture err;
    for (const std::string& d : docs) {
        XNode n("");
        const bool ok = n.load(view(d));
        if (ok) {
            EXPECT_EQ(n.child("a").text().find("TOPSECRET"), std::string::npos);
            EXPECT_EQ(str(n.save()).find("TOPSECRET"), std::string::npos);
        }
    }
    XNode first("");
    // The first document has to load, with the entity reference giving an empty text. Without this
    // check the loop would also pass if every document were refused.
    ASSERT_TRUE(first.load(view(docs[0])));
    EXPECT_EQ(first.child("a").text(), "");
    EXPECT_EQ(err.text().find("TOPSECRET"), std::string::npos);
}

// A document whose entity &lol9; would expand to 10^9 "lol"s, with body as
// its root element.
static std::string entityBomb(const std::string& body)
{
    std::string bomb = "<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>";
    bomb += "<!ENTITY lol1 '&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;'>";
    for (int i = 2; i <= 9; ++i) {
        const std::string prev = "&lol" + std::to_string(i - 1) + ";";
        std::string entity;
        for (int k = 0; k < 10; ++k) entity += prev;
        bomb += "<!ENTITY lol" + std::to_string(i) + " '" + entity + "'>";
    }
    return bomb + "]>" + body;
}

// Refusing the document and loading it with an empty text are both accepted. The size check after
// the save holds in either case, so it also covers the node left by a failed load.
TEST_F(XmlTest, EntityExpansionBombsAreInert)
{
    const std::string bomb = entityBomb("<lolz><a>&lol9;</a></lolz>");
    StderrCapture err;
    XNode n("");
    if (n.load(view(bomb))) {
        EXPECT_EQ(n.child("a").text(), "");
    }
    EXPECT_LT(str(n.save()).size(), 1000u);
    EXPECT_EQ(err.text(), "");
}

// Attribute values are a separate path, because the parser replaces entities in them itself
// instead of leaving reference nodes in the tree. The check is therefore on size and not on
// emptiness.
TEST_F(XmlTest, EntityBombsInAttributeValuesAreInert)
{
    const std::string bomb = entityBomb("<lolz v='&lol9;'><a b='&lol9;'>x</a></lolz>");
    StderrCapture err;
    XNode n("");
    if (n.load(view(bomb))) {
        EXPECT_LT(n.attributes().at("v").size(), 1000u);
        EXPECT_LT(n.child("a").attributes().at("b").size(), 1000u);
    }
    EXPECT_LT(str(n.save()).size(), 1000u);
    EXPECT_EQ(err.text(), "");
}

// Each tree is written as i.xml along with its canonical lines as i.txt. The text is then judged
// by our own reader, by xmllint for well-formedness and by Python for content. Seeds run from 1000
// to 1059.
TEST_F(XmlTest, RandomTreesAreWellFormedForOtherTools)
{
    const std::string dir = tempDir();
    std::string program = PY_CANONICAL;
    program += R"(
import os
d = sys.argv[1]
n = int(sys.argv[2])
bad = 0
for i in range(n):
    root = ET.parse(os.path.join(d, '%d.xml' % i)).getroot()
    out = []
    canon(root, 0, out)
    expected = open(os.path.join(d, '%d.txt' % i), encoding='ascii').read()
    if '\n'.join(out) + '\n' != expected:
        bad += 1
        print('mismatch', i)
print('bad', bad)
)";
    const int count = 60;
    std::string files;
    for (int i = 0; i < count; ++i) {
        XNode tree("doc");
        RandomTree(static_cast<uint32_t>(1000 + i)).fill(tree, 0);
        const std::string xml = str(tree.save());
        writeFile(dir + "/" + std::to_string(i) + ".xml", xml);
        writeFile(dir + "/" + std::to_string(i) + ".txt", canonical(tree));
        files += " " + dir + "/" + std::to_string(i) + ".xml";

        // Our own reader gives the same tree back.
        XNode back("");
        ASSERT_TRUE(back.load(view(xml))) << i;
        EXPECT_EQ(canonical(back), canonical(tree)) << i;
    }
    EXPECT_EQ(reportCount(), 0u);
    // Placed after the loop so that the round trip through our own reader is tested even on a
    // machine without the tools.
    MARKUP_SKIP_WITHOUT_HOST_TOOLS();
    int status = 0;
    // All the files go into one xmllint call, whose exit status is zero only if every one of them
    // parses.
    run("xmllint --noout" + files + " 2>&1", status);
    EXPECT_EQ(status, 0);
    writeFile(dir + "/check.py", program);
    const std::string out = run("/usr/bin/python3 " + dir + "/check.py " + dir + " " + std::to_string(count), status);
    EXPECT_EQ(status, 0);
    // A differing tree prints its own "mismatch" line before the count, so a failure here names
    // the files to look at.
    EXPECT_EQ(out, "bad 0\n");
}

TEST_F(XmlTest, DocumentsOfOtherToolsLoadToTheSameTree)
{
    const std::string dir = tempDir();
    XNode tree("device");
    tree.addChild("Name", std::string("Door \xC3\xA9 & <1>"));
    tree.addChild("Id", 12);
    XNode& list = tree.addArray("states");
    list.addArrayItem().setText("open");
    list.addArrayItem().addChild("code", 7);
    tree.addChild("Empty", std::string());
    tree.child("Name");
    const_cast<XNode&>(tree.child("Id")).setAttribute("kind", "num");
    const std::string xml = str(tree.save());
    writeFile(dir + "/ours.xml", xml);

    MARKUP_SKIP_WITHOUT_HOST_TOOLS();
    int status = 0;
    const std::string formatted = run("xmllint --format " + dir + "/ours.xml", status);
    ASSERT_EQ(status, 0);
    // Shows that xmllint really did indent the document; otherwise the comparison below would say
    // nothing about added white space.
    EXPECT_NE(formatted.find("\n  <Name>"), std::string::npos);
    XNode fromLint("");
    ASSERT_TRUE(fromLint.load(view(formatted)));
    EXPECT_EQ(canonical(fromLint), canonical(tree));

    const std::string program = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
ET.indent(root)
sys.stdout.buffer.write(ET.tostring(root, encoding='utf-8', xml_declaration=True))
)";
    writeFile(dir + "/et.py", program);
    const std::string fromEt = run("/usr/bin/python3 " + dir + "/et.py " + dir + "/ours.xml", status);
    ASSERT_EQ(status, 0);
    // rfind with position 0 tests for a prefix. Python writes its declaration with single quotes,
    // so this also feeds the reader a form that our own writer does not produce.
    EXPECT_EQ(fromEt.rfind("<?xml version='1.0' encoding='utf-8'?>", 0), 0u);
    XNode fromPython("");
    ASSERT_TRUE(fromPython.load(view(fromEt)));
    EXPECT_EQ(canonical(fromPython), canonical(tree));
}

// The block is two little-endian 32-bit words, the fixed first word and the unpacked length,
// followed by a zlib stream. For this 60-byte document it begins with the bytes AB AB 12 12 3C 00
// 00 00. The same load call takes packed and plain input.
TEST_F(XmlTest, CompressedBlocksMadeElsewhereLoad)
{
    MARKUP_SKIP_WITHOUT_HOST_TOOLS();
    const std::string dir = tempDir();
    const std::string plain = "<?xml version='1.0'?><door><x>1</x><name>front</name></door>";
    writeFile(dir + "/plain.xml", plain);
    const std::string program = R"(
import sys, struct, zlib
data = open(sys.argv[1], 'rb').read()
sys.stdout.buffer.write(struct.pack('<II', 0x1212ABAB, len(data)) + zlib.compress(data))
)";
    writeFile(dir + "/pack.py", program);
    int status = 0;
    const std::string packed = run("/usr/bin/python3 " + dir + "/pack.py " + dir + "/plain.xml", status);
    ASSERT_EQ(status, 0);
    XNode a(""), b("");
    ASSERT_TRUE(a.load(view(packed)));
    ASSERT_TRUE(b.load(view(plain)));
    EXPECT_EQ(canonical(a), canonical(b));
    // Guards against both loads giving the same empty tree, which the comparison alone would
    // accept.
    EXPECT_EQ(a.child("name").text(), "front");
}

// Pins only two points: 200 levels must load and 100000 must be refused quietly. The parser's real
// limit lies somewhere between and may move without breaking this test.
TEST_F(XmlTest, DeepDocumentsAreBoundedByTheParser)
{
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "<a>";
        s += "x";
        for (int i = 0; i < depth; ++i) s += "</a>";
        return s;
    };
    XNode n("");
    ASSERT_TRUE(n.load(view(nested(200))));
    const XNode* at = &n;
    // Starts at 1 because the root is itself the first <a>, leaving 199 steps down.
    int depth = 1;
    while (at->hasChild("a")) {
        at = &at->child("a");
        ++depth;
    }
    EXPECT_EQ(depth, 200);
    EXPECT_EQ(at->text(), "x");
    EXPECT_EQ(str(n.save()), DECL + nested(200));

    StderrCapture err;
    EXPECT_FALSE(n.load(view(nested(100000))));
    EXPECT_EQ(err.text(), "");
}

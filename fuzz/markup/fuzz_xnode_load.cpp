// XNode::load over arbitrary bytes (XML, compressed blocks, legacy JSON). The
// tree is read the way the service reads messages: named children as text
// and as integers, with the lookup-miss and conversion-failure counters
// checked against what the tree holds. A tree read from plain XML is then
// saved and loaded again: what the tree writes it must read. (Legacy JSON
// keys may be texts that are no XML names, so trees from JSON are only
// saved.)

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "xml_xnode.h"

namespace {

// The names the service reads from its messages, and one that never occurs.
const char* const kNames[] = {"username",   "password",      "command",      "id",
                              "time",       "seconds",       "ADV_Hid",      "ADV_DeviceName",
                              "ADV_Status", "DeviceMessage", "no-such-child"};

void readChild(const NS_XML::XNode& parent, const std::string& name)
{
    const auto before = NS_XML::XNode::counters();
    const NS_XML::XNode& c = parent.child(name);
    // A miss is counted exactly when there is no child of that name.
    if (NS_XML::XNode::missedSince(before) == (parent.hasChild(name) && !name.empty())) std::abort();
    const std::string text = c.text();
    const auto beforeInt = NS_XML::XNode::counters();
    const int value = c.toInt();
    const bool failed = NS_XML::XNode::conversionFailedSince(beforeInt);
    // A failed conversion gives 0; a node without content is no failure.
    if ((failed && value != 0) || (!c.hasContent() && failed)) std::abort();
}

void readTree(const NS_XML::XNode& node, int depth)
{
    for (const char* name : kNames) readChild(node, name);
    if (depth > 3) return;
    uint32_t n = 0;
    for (auto it = node.begin(); it != node.end() && n < 16; ++it, ++n) {
        readChild(node, it->name());
        readTree(*it, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::install();
    NS_XML::XNode node("");
    if (!node.load(GBufView(data, size))) return 0;
    readTree(node, 0);
    GUniqueBuf saved = node.save();
    const bool plainXml =
        data[0] != '{' && !(size >= 4 && data[0] == 0xAB && data[1] == 0xAB && data[2] == 0x12 && data[3] == 0x12);
    NS_XML::XNode again("");
    if (plainXml && !saved.empty() && !again.load(GBufView(saved.data(), saved.size()))) std::abort();
    return 0;
}

// XNode::load over arbitrary bytes (XML, compressed blocks, legacy JSON). A
// tree read from plain XML is saved and loaded again: what the tree writes it
// must read. (Legacy JSON keys may be texts that are no XML names, so trees
// from JSON are only saved.)

#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "xml_xnode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::install();
    NS_XML::XNode node("");
    if (!node.load(GBufView(data, size)))
        return 0;
    GUniqueBuf saved = node.save();
    const bool plainXml = data[0] != '{' && !(size >= 4 && data[0] == 0xAB && data[1] == 0xAB && data[2] == 0x12 && data[3] == 0x12);
    NS_XML::XNode again("");
    if (plainXml && !saved.empty() && !again.load(GBufView(saved.data(), saved.size())))
        std::abort();
    return 0;
}

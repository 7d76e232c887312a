// JsonReader over arbitrary bytes; the first byte picks the flags.

#include <cstdint>

#include "fuzz_support.h"
#include "xml_jsonreader.h"
#include "xml_xnode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::install();
    fuzzsupport::Reader in(data, size);
    const uint32_t flags = in.u8() & 1u;
    const std::string_view text = in.rest();
    NS_XML::JsonReader reader(GBufView(text), flags);
    NS_XML::XNode node("");
    reader.load(node);
    (void)node.save();
    return 0;
}

#pragma once
// JsonReader: reads the restricted JSON form ("legacy JSON") straight into an
// XNode tree. Every value becomes text: numbers keep the characters written,
// true and false become "1" and "0", null an empty text; objects become child
// nodes; arrays become repeated children (flags 0) or array nodes with items
// named "i" (any other flags). The first error ends the parse; error() gives
// its text. A top-level member "_root" names the top node.
//
// The reader does not own the bytes, which must outlive it. Objects nested
// deeper than MAX_DEPTH levels are refused, so no input can exhaust the stack.

#include <cstdint>
#include <string>

#include "core_gbufview.h"
#include "xml_xnode.h"

namespace NS_XML {

class JsonReader {
public:
    static constexpr uint32_t MAX_DEPTH = 256;

    JsonReader(const GBufView& data, uint32_t flags);

    bool load(XNode& node);
    const std::string& error() const { return d_error; }

    bool readObject(XNode& node, bool top);
    bool readArray(XNode& parent, const std::string& key);
    bool readValue(std::string& out);
    bool readString(std::string& out);
    bool readNumber(std::string& out);

private:
    // The byte at the position, 0 past the end.
    unsigned char at(const uint8_t* p) const { return p < d_end ? *p : 0; }
    unsigned char cur() const { return at(d_pos); }
    void skipWhite();
    bool fail(std::string text);

    GBufView d_data;
    uint32_t d_flags = 0;
    const uint8_t* d_pos = nullptr;
    const uint8_t* d_end = nullptr;
    std::string d_error;
    uint32_t d_depth = 0;
};

} // namespace NS_XML

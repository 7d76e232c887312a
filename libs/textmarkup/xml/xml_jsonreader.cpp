/*
 * Parses JSON text into an XNode tree by recursive descent, with d_pos as the one cursor shared by
 * all the read methods. Objects become nodes with children, and strings, numbers and words become
 * text. Each read method is entered with d_pos on the first byte of its item and, on success,
 * leaves it on the last byte, not behind it; the loops in readObject and readArray then step
 * forward. A failure returns false up through all levels with the reason in d_error, and the node
 * keeps what was read so far.
 */
#include "xml_jsonreader.h"

#include <cstring>

#include "core_assert.h"
#include "core_varargs.h"

namespace NS_XML {

namespace {

bool isWhite(unsigned char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// Returns -1 for a byte that is no hex digit, which lets the caller tell it from the value 0.
int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using NS_CORE::VarArgs;

} // namespace

// With a null buffer d_end is null too, so load must test the size before it touches the cursor.
JsonReader::JsonReader(const GBufView& data, uint32_t flags)
    : d_data(data), d_flags(flags), d_end(data.data() ? data.data() + data.size() : nullptr)
{
    CHECKF(data.size() != 0);
}

void JsonReader::skipWhite()
{
    while (d_pos < d_end && isWhite(*d_pos)) ++d_pos;
}

// Returns false so that callers can report and leave in one statement. A later call replaces the
// text, so callers that add context format the old d_error into the new message first.
bool JsonReader::fail(std::string text)
{
    d_error = std::move(text);
    return false;
}

// The node is reset before anything is checked, so even a failed load leaves an empty "root" and
// no old content. Only an object is accepted at the top; anything else fails without setting
// d_error.
bool JsonReader::load(XNode& node)
{
    node.assignContent(XNode("root"));
    if (d_data.size() == 0) {
        NS_CORE::Assert::logAt(this, PW_SITE_FILE, __LINE__, "d_data.size() != 0", {});
        return false;
    }
    d_pos = d_data.data();
    d_depth = 0;
    skipWhite();
    if (d_pos >= d_end || *d_pos != '{') return false;
    return readObject(node, true);
}

bool JsonReader::readObject(XNode& node, bool top)
{
    if (!CHECKF(cur() == '{')) return false;
    // Arrays cannot directly contain arrays, so counting objects alone bounds the whole recursion.
    // Level takes the count back on every way out, including the failures.
    if (d_depth >= MAX_DEPTH) return fail(VarArgs::format("objects nested deeper than %d levels", MAX_DEPTH));
    struct Level {
        uint32_t& depth;
        explicit Level(uint32_t& d) : depth(d) { ++depth; }
        ~Level() { --depth; }
    } level(d_depth);

    uint32_t members = 0;
    std::string previous;
    std::string name;
    std::string value;
    // Each pass starts on the opening brace or on the last byte of the previous value. For {"a":1}
    // the first pass reads the name, the colon and the 1 and stops on the 1; the second steps to
    // the closing brace and returns there.
    for (;;) {
        ++d_pos;
        skipWhite();
        unsigned char c = cur();
        if (c == 0) return fail("unexpected end of object");
        // Counts passes, the closing one included, so a value above 1 means that a member came
        // before and a comma is due. After a comma a quote must follow, so {"a":1,} fails.
        ++members;
        if (c == '}') return true;
        if (c == ',') {
            if (members == 1) return fail(VarArgs::format("unexpected ',' in object '%s'", node.name()));
            ++d_pos;
            skipWhite();
            c = cur();
        } else if (members > 1) {
            return fail(VarArgs::format("expected ',' in object '%s' after '%s'", node.name(), previous));
        }
        if (c != '"')
            return fail(VarArgs::format("Expected '\"' in object '%s', got '%c'", node.name(), static_cast<char>(c)));
        // readString appends, so the name must be emptied first.
        name.clear();
        if (!readString(name)) return false;
        if (name.empty()) return fail(VarArgs::format("Empty variable name in object '%s'", node.name()));
        ++d_pos;
        skipWhite();
        if (cur() != ':') return fail(VarArgs::format("Expected ':' after '%s' in object '%s'", name, node.name()));
        ++d_pos;
        skipWhite();
        const unsigned char first = cur();
        // At the top level _root renames the node instead of adding a child:
        // {"_root":"door","x":1} gives a node door with a child x. It is expected before any other
        // member, while the node still has no content. Its value must be a scalar, because
        // readValue refuses '{' and '['.
        if (top && name == "_root") {
            std::string v;
            if (!readValue(v)) return fail(VarArgs::format("Error loading _root (%s)", d_error));
            GASSERT(!v.empty());
            GASSERT(!node.hasContent());
            node.setName(v);
        } else if (first == '{') {
            XNode& child = node.addChild(name);
            if (!readObject(child, false)) return false;
        } else if (first == '[') {
            if (!readArray(node, name)) return false;
        } else {
            if (!readValue(value))
                return fail(
                    VarArgs::format("Error loading value '%s' in object '%s' (%s)", name, node.name(), d_error));
            node.addChild(name, value);
        }
        // Keeps the name for the "expected ','" message without a copy; name gets the old text and
        // is cleared on the next pass.
        previous.swap(name);
    }
}

bool JsonReader::readArray(XNode& parent, const std::string& key)
{
    if (!CHECKF(cur() == '[')) return false;
    // The flags choose the shape. For "a":[1,2], nonzero flags give one array node a with two
    // items; zero gives the parent two children, both named a. In the second form an empty array
    // leaves no trace.
    XNode* array = d_flags != 0 ? &parent.addArray(key) : nullptr;
    auto newItem = [&]() -> XNode& { return array ? array->addArrayItem() : parent.addChild(key); };

    uint32_t items = 0;
    std::string value;
    for (;;) {
        ++d_pos;
        skipWhite();
        unsigned char c = cur();
        if (c == 0) return fail("unexpected end of object");
        if (c == ']') return true;
        ++items;
        if (c == ',') {
            if (items == 1) return fail(VarArgs::format("unexpected ',' in array '%s' in '%s'", key, parent.name()));
            ++d_pos;
            skipWhite();
            c = cur();
        } else if (items > 1) {
            return fail(VarArgs::format("expected ',' in array '%s' in '%s'", key, parent.name()));
        }
        if (c == '{') {
            if (!readObject(newItem(), false)) return false;
        } else if (c == '[') {
            return fail(VarArgs::format("can't create array within array '%s' in '%s'", key, parent.name()));
        } else {
            if (!readValue(value))
                return fail(
                    VarArgs::format("failed loading value in array '%s' in '%s' (%s)", key, parent.name(), d_error));
            // The item is created only after its value was read, so a bad scalar adds no empty
            // node.
            newItem().setText(std::move(value));
            value = std::string();
        }
    }
}

// Turns a scalar into text: true is "1", false is "0", and null is an empty text, the same as "".
bool JsonReader::readValue(std::string& out)
{
    out.clear();
    skipWhite();
    const unsigned char c = cur();
    const auto word = [&](const char* w) {
        const size_t n = std::strlen(w);
        // The remaining length is compared first, so memcmp cannot read past the end of the data.
        return static_cast<size_t>(d_end - d_pos) >= n && std::memcmp(d_pos, w, n) == 0;
    };
    switch (c) {
    case '"': return readString(out);
    case 't':
        if (!word("true")) return fail("value started with 't' but not 'true'");
        out.push_back('1');
        // Three steps, not four, leave the cursor on the final 'e'. What follows the word is
        // judged by the caller's loop, so truex fails there for want of a comma.
        d_pos += 3;
        return true;
    case 'f':
        if (!word("false")) return fail("value started with 'f' but not 'false'");
        out.push_back('0');
        d_pos += 4;
        return true;
    case 'n':
        if (!word("null")) return fail("value started with 'n' but not 'null'");
        d_pos += 3;
        return true;
    default:
        if (c == '-' || isDigit(c)) return readNumber(out);
        return fail(VarArgs::format("unexpected first char (0x%x) in value", static_cast<uint32_t>(c)));
    }
}

// Starts on the opening quote and ends on the closing one. A zero byte counts as the end of the
// data, so a string cannot contain one.
bool JsonReader::readString(std::string& out)
{
    for (;;) {
        ++d_pos;
        unsigned char c = cur();
        if (c == 0) return fail("unexpected end of string");
        if (c == '"') return true;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        ++d_pos;
        c = cur();
        switch (c) {
        case '"':
        case '/':
        case '\\': out.push_back(static_cast<char>(c)); break;
        case 'b': out.push_back('\x08'); break;
        case 'f': out.push_back('\x0C'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            int value = 0;
            for (int i = 0; i < 4; ++i) {
                const unsigned char h = at(d_pos + 1 + i);
                const int v = hexValue(h);
                if (v < 0)
                    return fail(VarArgs::format("non-hex escape character [%d] %d '%c'", i,
                                                static_cast<int>(static_cast<signed char>(h)), static_cast<char>(h)));
                value = value * 16 + v;
            }
            if (value == 0 || value > 255) return fail("unhandled escape value");
            out.push_back(static_cast<char>(value));
            d_pos += 4;
            break;
        }
        default: return fail("unhandled escape character");
        }
    }
}

bool JsonReader::readNumber(std::string& out)
{
    skipWhite();
    if (cur() == '-') {
        out.push_back('-');
        ++d_pos;
    }
    if (!isDigit(cur())) return fail("expected digit at start");
    const unsigned char lead = cur();
    out.push_back(static_cast<char>(lead));
    ++d_pos;
    // After a leading zero no further digits are taken, so 012 stops at the 1 and fails the check
    // on the following byte.
    if (lead != '0') {
        while (isDigit(cur())) out.push_back(static_cast<char>(*d_pos++));
    } else if (d_pos >= d_end) {
        return fail("unexpected char at end of number");
    }
    if (cur() == '.') {
        out.push_back('.');
        ++d_pos;
        if (!isDigit(cur())) return fail("expected digit after '.'");
        while (isDigit(cur())) out.push_back(static_cast<char>(*d_pos++));
    }
    if (cur() == 'e' || cur() == 'E') {
        out.push_back(static_cast<char>(*d_pos++));
        const unsigned char s = cur();
        if (s == '+' || s == '-') {
            out.push_back(static_cast<char>(s));
            ++d_pos;
            if (!isDigit(cur())) return fail("expected digit after 'e'");
        } else if (!isDigit(s)) {
            return fail("expected digit or +/- after 'e'");
        }
        while (isDigit(cur())) out.push_back(static_cast<char>(*d_pos++));
    }
    // A number has no closing mark of its own, so the byte behind it must be white space, a comma
    // or a closing bracket. That rejects input such as 12ab.
    const unsigned char after = cur();
    if (!(isWhite(after) || after == ',' || after == '}' || after == ']'))
        return fail("unexpected char at end of number");
    // The value's last byte.
    --d_pos;
    return true;
}

} // namespace NS_XML

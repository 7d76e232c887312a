/*
 * Implements a tree node that holds either one text or a list of children, plus attributes. A
 * lookup that finds nothing returns a shared empty node and a bad number reads as 0, while
 * counters of the calling thread record both, so a caller can take a snapshot, read a whole
 * message and test once at the end. load() unpacks compressed input and picks XML or legacy JSON
 * by the first byte; save() writes XML. The dump functions log the tree, with values hidden when
 * asked.
 */
#include "xml_xnode.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

#include "core_assert.h"
#include "core_compressor.h"
#include "core_v2masterlogger.h"
#include "core_varargs.h"
#include "core_string.h"
#include "core_wrapper.h"
#include "xml_jsonreader.h"
#include "xml_xnodeio.h"

namespace NS_XML {

namespace XNodeThread {
thread_local bool t_nextTopLevel = true;
} // namespace XNodeThread

namespace {
// Both counters only grow and belong to the calling thread, so a snapshot must be compared on the
// thread that took it.
thread_local uint64_t t_misses = 0;
thread_local uint64_t t_conversionFailures = 0;

constexpr uint32_t COMPRESSOR_MAGIC = 0x1212ABAB;
constexpr size_t COMPRESS_FROM = 0x7FFFFFFF;

const XNode& missed()
{
    ++t_misses;
    return XNode::empty();
}

// The legacy JSON reader's error texts quote names, characters and byte
// values of the input. Message bodies can carry credentials, so the log line
// keeps the error's wording and leaves out what it quotes: the text between
// single quotes, and the byte values of "(0x..)" and "[n] value".
std::string withoutInput(std::string_view error)
{
    // For example, "bad 'x' (0x41)" comes out as "bad '...' (0x..)", and "[3] -12 bad" as "[3] ..
    // bad".
    std::string out;
    out.reserve(error.size());
    size_t i = 0;
    while (i < error.size()) {
        const char c = error[i];
        if (c == '\'') {
            const size_t close = error.find('\'', i + 1);
            // Without a closing quote the end of the quoted input is unknown, so the rest is
            // dropped.
            if (close == std::string_view::npos) {
                out += "'...";
                break;
            }
            out += "'...'";
            i = close + 1;
            continue;
        }
        if (error.compare(i, 3, "(0x") == 0) {
            out += "(0x..";
            i += 3;
            while (i < error.size() && std::isxdigit(static_cast<unsigned char>(error[i]))) ++i;
            continue;
        }
        if (c == ']' && i + 1 < error.size() && error[i + 1] == ' ') {
            out += "] ..";
            i += 2;
            if (i < error.size() && error[i] == '-') ++i;
            while (i < error.size() && std::isdigit(static_cast<unsigned char>(error[i]))) ++i;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}
} // namespace

// ---------------------------------------------------------------------------
// Construction helpers

void XNode::releaseChildren() noexcept
{
    // A child without grandchildren destroys without recursion, so the common
    // flat case needs no work list.
    bool deep = false;
    for (const XNode& c : *d_children)
        if (c.d_children) {
            deep = true;
            break;
        }
    if (!deep) {
        d_children.reset();
        return;
    }
    // Detach every container below before it is destroyed, so that no
    // destructor ever runs on a node that still holds children.
    std::vector<std::unique_ptr<Children>> pending;
    pending.push_back(std::move(d_children));
    while (!pending.empty()) {
        // Taken out of the vector first, because the push_back below may move its elements. When
        // list goes out of scope, its nodes have handed over their own children, so each
        // destructor runs one level deep; the depth of the tree costs heap, not stack.
        std::unique_ptr<Children> list = std::move(pending.back());
        pending.pop_back();
        for (XNode& c : *list)
            if (c.d_children) pending.push_back(std::move(c.d_children));
    }
}

void XNode::checkUtf8(std::string& text)
{
    if (NS_CORE::IsValidUtf8(text)) return;
    // The text may be a secret: report where it breaks, never its bytes.
    const size_t length = text.size();
    // Cuts the text in place, so its new size is the offset of the break; the old length has to be
    // saved before. Five bytes with a bad third one are reported as 5 bytes at offset 2.
    NS_CORE::TruncateInvalidUtf8(text);
    CHECKF(false, "invalid UTF-8 in a text of %d bytes at offset %d", length, text.size());
}

XNode::Children& XNode::ensureChildren(std::string_view childName)
{
    if (!d_children) {
        // Text and children exclude each other: here the text gives way, with a check report.
        if (d_text) {
            CHECKF(false, d_name + "," + std::string(childName));
            d_text.reset();
        }
        d_children = std::make_unique<Children>();
    }
    return *d_children;
}

// ---------------------------------------------------------------------------
// Reading

const XNode& XNode::empty()
{
    static const XNode s_empty{std::string_view()};
    return s_empty;
}

const std::string& XNode::text() const
{
    return d_text ? *d_text : NS_CORE::Wrapper::emptyString();
}

const XNode& XNode::child(uint32_t index) const
{
    if (!CHECKF(d_children && index < d_children->size())) return missed();
    return (*d_children)[index];
}

const XNode& XNode::child(std::string_view name) const
{
    // Names may repeat; the first match wins. Unlike the index form, a miss raises only the
    // counter and no check report.
    if (name.empty() || !d_children) return missed();
    for (const XNode& c : *d_children)
        if (c.d_name == name) return c;
    return missed();
}

bool XNode::hasChild(std::string_view name) const
{
    // Asking here leaves the miss counter alone, so optional children can be probed without
    // disturbing missedSince().
    if (!d_children) return false;
    for (const XNode& c : *d_children)
        if (c.d_name == name) return true;
    return false;
}

int XNode::toInt() const
{
    if (d_text && !d_text->empty()) {
        // A number that does not fit 32 bits is a failed conversion.
        int value = 0;
        if (NS_CORE::String::toInt(*d_text, value)) return value;
    }
    // A node with nothing in it counts no failure, so reading an absent child adds a miss but no
    // failed conversion; an empty or non-numeric text does count. The 0 returned cannot by itself
    // tell these from a real 0.
    if (d_text || d_children || d_attributes) ++t_conversionFailures;
    return 0;
}

const XNode::Attributes& XNode::attributes() const
{
    static const Attributes s_none;
    return d_attributes ? *d_attributes : s_none;
}

XNode::const_iterator XNode::begin() const
{
    return const_iterator(this, childCount() > 0 ? 0 : -1);
}

XNode::const_iterator XNode::begin(std::string_view filter) const
{
    return const_iterator(this, childCount() > 0 ? 0 : -1, std::string(filter));
}

// ---------------------------------------------------------------------------
// Iterator

XNode::const_iterator::const_iterator(const XNode* parent, int32_t index, std::string filter)
    : d_parent(parent), d_index(index), d_filter(std::move(filter))
{
    skipToMatch();
}

// Moves forward from the current index to the first child the filter accepts, or to -1 past the
// last. With children a, b, a and filter "a" the iterator visits 0 and 2; an empty filter accepts
// every child.
void XNode::const_iterator::skipToMatch()
{
    if (d_index < 0 || !d_parent) return;
    const int32_t count = static_cast<int32_t>(d_parent->childCount());
    while (d_index < count && !d_filter.empty() && (*d_parent->d_children)[d_index].d_name != d_filter) ++d_index;
    if (d_index >= count) d_index = -1;
}

XNode::const_iterator& XNode::const_iterator::operator++()
{
    if (d_index < 0) return *this;
    ++d_index;
    skipToMatch();
    if (!d_parent) d_index = -1;
    return *this;
}

// Ends are equal whatever their filter, so a filtered loop can stop at a plain end iterator. The
// parent is not compared: use iterators of one node only.
bool XNode::const_iterator::operator==(const const_iterator& other) const
{
    if (d_index != other.d_index) return false;
    return d_index == -1 || d_filter == other.d_filter;
}

const XNode& XNode::const_iterator::operator*() const
{
    // Dereferencing the end, or an index past a list that has since shrunk, is reported and yields
    // the shared empty node instead of reading outside the list.
    if (d_parent && d_parent->d_children && d_index >= 0 && static_cast<uint32_t>(d_index) < d_parent->childCount())
        return (*d_parent->d_children)[d_index];
    if (d_parent)
        LOGINST(NS_CORE::CRIT, "XNode", d_parent->d_name, "const_iterator::operator*()",
                NS_CORE::VarArgs::format("d_index=%u, d_children=%p", static_cast<uint32_t>(d_index),
                                         static_cast<const void*>(d_parent->d_children.get())));
    CHECKF(false, "index=%d,parent=%p", d_index, static_cast<const void*>(d_parent));
    return XNode::empty();
}

// ---------------------------------------------------------------------------
// Building

void XNode::setAttribute(std::string_view name, std::string_view value)
{
    if (!d_attributes) d_attributes = std::make_unique<Attributes>();
    (*d_attributes)[std::string(name)] = std::string(value);
}

void XNode::setText(std::string&& text)
{
    // Children give way to text here, the reverse of ensureChildren(), and the array flag goes
    // with them.
    if (!d_text && d_children) {
        CHECKF(false, d_name);
        releaseChildren();
        d_isArray = false;
    }
    if (d_text)
        *d_text = std::move(text);
    else
        d_text = std::make_unique<std::string>(std::move(text));
    checkUtf8(*d_text);
}

XNode& XNode::addChild(std::string_view name)
{
    // An empty name is reported, but the caller still gets a node to fill, under the name
    // "_error".
    if (!CHECKF(!name.empty(), d_name)) name = "_error";
    return appendChild(name);
}

XNode& XNode::addArray(std::string_view name)
{
    if (!CHECKF(!name.empty(), d_name)) name = "_error";
    GASSERT(!isArray());
    XNode& array = appendChild(name);
    if (array.d_children) array.releaseChildren();
    array.d_children = std::make_unique<Children>();
    array.d_isArray = true;
    return array;
}

XNode& XNode::addArrayItem()
{
    GASSERT(isArray(), d_name);
    if (!d_children) {
        if (d_text) {
            CHECKF(false, d_name);
            d_text.reset();
        }
        d_children = std::make_unique<Children>();
    }
    XNodeThread::ChildScope scope;
    return d_children->emplace_back(std::string_view("i"));
}

void XNode::clear()
{
    d_attributes.reset();
    d_text.reset();
    if (d_children) releaseChildren();
    d_isArray = false;
}

// Swaps rather than copies, so from ends up with the old content. The name moves only into a
// top-level node: a child keeps the name its parent finds it by.
void XNode::assignContent(XNode&& from)
{
    std::swap(d_attributes, from.d_attributes);
    std::swap(d_text, from.d_text);
    std::swap(d_children, from.d_children);
    std::swap(d_isArray, from.d_isArray);
    if (d_topLevel) std::swap(d_name, from.d_name);
}

// ---------------------------------------------------------------------------
// Counters

XNode::Counters XNode::counters()
{
    return Counters{t_misses, t_conversionFailures};
}

bool XNode::conversionFailedSince(const Counters& before)
{
    return t_conversionFailures != before.conversionFailures;
}

bool XNode::missedSince(const Counters& before)
{
    return t_misses != before.misses;
}

// ---------------------------------------------------------------------------
// Serialisation

GUniqueBuf XNode::save() const
{
    // An empty tree gives an empty buffer, which load() accepts as success.
    if (isEmpty()) return GUniqueBuf();
    GUniqueBuf text = XNodeIO::toXml(*this);
    if (text.size() == 0) {
        // The tree may carry secrets: its structure is shown, its texts are not.
        dumpElided(NS_CORE::CRIT, {});
        CHECKF(false);
        return GUniqueBuf();
    }
    if (text.size() >= COMPRESS_FROM) {
        GUniqueBuf packed = NS_CORE::Compressor::compress(text.view());
        if (packed.size() != 0 && packed.size() < text.size()) return packed;
    }
    return text;
}

bool XNode::load(const GBufView& data)
{
    // The old content goes first, so a failed load does not bring it back.
    clear();
    d_name.clear();
    if (data.size() == 0) return true;
    if (data.size() > static_cast<size_t>(INT_MAX)) {
        LOGF(NS_CORE::WARN, "refusing input of %d bytes", static_cast<uint64_t>(data.size()));
        return false;
    }

    GBufView input = data;
    // Declared outside the branch because input may view its bytes until the parser has finished.
    GUniqueBuf inflated;
    if (data.size() >= 8) {
        uint32_t magic = 0;
        std::memcpy(&magic, data.data(), sizeof(magic));
        if (magic == COMPRESSOR_MAGIC) {
            if (!NS_CORE::Compressor::decompress(data, inflated)) {
                NS_CORE::Assert::logAt(this, PW_SITE_FILE, __LINE__, "decompress", {});
                return false;
            }
            if (inflated.size() > static_cast<size_t>(INT_MAX)) {
                LOGF(NS_CORE::WARN, "refusing inflated input of %d bytes", static_cast<uint64_t>(inflated.size()));
                return false;
            }
            input = inflated.view();
        }
    }
    // Zero bytes given are an empty tree and succeed, but packed data that inflates to nothing is
    // an error.
    if (input.size() == 0) return false;

    // Just the very first byte decides: a blank before the brace sends the input to the XML
    // loader.
    if (input.data()[0] != '{') return XNodeIO::loadXml(*this, input);

    // Message bodies can carry credentials: not one byte of the input is reported.
    CHECKF(false, "falling back to legacy JSON (%s)", "");
    JsonReader reader(input, 0);
    if (reader.load(*this)) return true;
    LOGF(NS_CORE::WARN, "failed loading legacy JSON (%s)", withoutInput(reader.error()));
    return false;
}

// ---------------------------------------------------------------------------
// Dump

struct XNode::DumpFilter {
    // Refers to the caller's list without copying it, so a filter must not outlive the dump call
    // it was made for.
    std::initializer_list<std::string_view> shown;
    bool shows(std::string_view name) const { return std::find(shown.begin(), shown.end(), name) != shown.end(); }
};

void XNode::dump(NS_CORE::LogType type) const
{
    dumpImpl(type, *this, 100, std::string(), false, -1000000, nullptr);
}

void XNode::dumpElided(NS_CORE::LogType type, std::initializer_list<std::string_view> shown) const
{
    const DumpFilter filter{shown};
    dumpImpl(type, *this, 100, std::string(), false, -1000000, &filter);
}

void XNode::dump(NS_CORE::LogType type, const XNode& node, uint32_t depthLeft, std::string prefix, bool isLast,
                 int index)
{
    dumpImpl(type, node, depthLeft, std::move(prefix), isLast, index, nullptr);
}

void XNode::dumpImpl(NS_CORE::LogType type, const XNode& node, uint32_t depthLeft, std::string prefix, bool isLast,
                     int index, const DumpFilter* filter)
{
    if (!NS_CORE::MasterLogger::isEnabled(type)) return;
    const bool showText = !filter || filter->shows(node.d_name);
    std::string textPart;
    if (node.d_text) {
        if (showText)
            textPart.append(" = '").append(*node.d_text).append("'");
        else
            textPart = " = <hidden>";
    }
    const char* bar = prefix.empty() ? "" : "|- ";
    const std::string_view name = node.d_name.empty() ? std::string_view("root") : std::string_view(node.d_name);
    const char* array = node.d_isArray ? " (array)" : "";
    if (index >= 0)
        LOGWF(type, "%s%s%s[%d]%s%s", prefix, bar, name, index, array, textPart);
    else
        LOGWF(type, "%s%s%s%s%s", prefix, bar, name, array, textPart);

    // Below a last child the bar ends, so blanks take its place; below other children "|" runs on
    // to the next sibling.
    std::string below = prefix.empty() ? std::string(" ") : prefix + (isLast ? "    " : "|   ");
    if (node.d_attributes)
        for (const auto& [key, value] : *node.d_attributes) {
            if (!filter || filter->shows(key))
                LOGWF(type, "%s|- %s : %s", below, key, value);
            else
                LOGWF(type, "%s|- %s : <hidden>", below, key);
        }
    if (!node.d_children) return;
    // The node itself has been logged, so with 100 at the top the 100th level still shows and its
    // children shrink to this mark.
    if (depthLeft == 1) {
        LOGWF(type, "%s`...", below);
        return;
    }
    const size_t count = node.d_children->size();
    for (size_t i = 0; i < count; ++i) {
        // Only array items show a number: item 2 passes 2, while the third child of a plain node
        // passes -999998, and a negative index is not printed.
        const int childIndex = node.d_isArray ? static_cast<int>(i) : -1000000 + static_cast<int>(i);
        dumpImpl(type, (*node.d_children)[i], depthLeft - 1, below, i + 1 == count, childIndex, filter);
    }
}

} // namespace NS_XML

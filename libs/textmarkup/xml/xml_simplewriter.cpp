/*
 * Keeps the indentation text that the JSON elements read back, and carries out the writes of the
 * three sinks. Each change of depth rebuilds the indentation at once. The two memory sinks ask for
 * 2048 bytes more than a piece needs when they grow, so that many short writes cost few
 * reallocations.
 */
#include "xml_simplewriter.h"

#include <cstring>

#include "core_assert.h"

namespace NS_XML {

namespace {
constexpr uint32_t INDENT_LEVELS = 15;
} // namespace

void SimpleWriter::setIndent()
{
    // Only the text is capped, not the depth: at depth 20 it is 30 blanks with the NUL in the last
    // of the 31 bytes, and unindent() still counts back correctly.
    const uint32_t levels = d_depth < INDENT_LEVELS ? d_depth : INDENT_LEVELS;
    std::memset(d_indent, ' ', levels * 2);
    d_indent[levels * 2] = 0;
}

void SimpleWriter::indent()
{
    ++d_depth;
    setIndent();
}

void SimpleWriter::unindent()
{
    if (d_depth > 0) --d_depth;
    setIndent();
}

AutoBufWriter::AutoBufWriter() : d_buffer(0, 0, 1000) {}

void AutoBufWriter::write(const std::string& text)
{
    if (!CHECKF(d_buffer.data() != nullptr)) return;
    if (text.size() > d_buffer.tailRoom()) d_buffer.reserve(0, static_cast<ptrdiff_t>(d_step + text.size()));
    if (!text.empty()) d_buffer.append(text.data(), text.size());
}

GUniqueBuf AutoBufWriter::takeBuffer()
{
    return std::move(d_buffer);
}

FileWriter::~FileWriter()
{
    close();
}

void FileWriter::write(const std::string& text)
{
    if (!d_file) {
        NS_CORE::Assert::logAt(this, PW_SITE_FILE, __LINE__, "d_file", {});
        return;
    }
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), d_file);
}

void FileWriter::close()
{
    if (d_file) {
        std::fclose(d_file);
        d_file = nullptr;
    }
}

void StringWriter::write(const std::string& text)
{
    if (d_text.size() + text.size() > d_text.capacity()) d_text.reserve(d_text.capacity() + d_step + text.size());
    d_text.append(text);
}

} // namespace NS_XML

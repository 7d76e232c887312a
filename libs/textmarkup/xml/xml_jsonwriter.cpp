/*
 * Writes JSON text piece by piece as scopes open, take values and close, so no tree of the output
 * is kept. Each element works out the separator before a new entry from its entry count and the
 * writer's layout, then hands the finished piece to the shared writer. A child adds itself to its
 * parent's count when it opens, and must close before the parent writes again.
 */
#include "xml_jsonwriter.h"

#include "core_assert.h"
#include "core_varargs.h"

namespace NS_XML {

JsonWriterEl::JsonWriterEl(SimpleWriter& writer) : d_writer(&writer), d_kind(OBJECT)
{
    d_writer->write("{ ");
    d_writer->indent();
}

// Starts closed and takes over the parent's error state. The parent must outlive it, since open()
// and markError() use the pointer.
JsonWriterEl::JsonWriterEl(JsonWriterEl& parent)
    : d_writer(parent.d_writer), d_parent(&parent), d_errorSeen(parent.d_errorSeen)
{}

JsonWriterEl::~JsonWriterEl()
{
    if (d_kind != NOT_OPEN) close();
}

void JsonWriterEl::markError()
{
    for (JsonWriterEl* e = this; e; e = e->d_parent) e->d_errorSeen = true;
}

void JsonWriterEl::appendSeparator(std::string& out)
{
    if (d_count != 0) out.push_back(',');
    if (d_writer->pretty()) {
        out.push_back('\n');
        out.append(d_writer->indentText());
    } else if (d_writer->newlines()) {
        out.push_back('\n');
    } else {
        out.push_back(' ');
    }
    ++d_count;
}

void JsonWriterEl::appendQuoted(std::string& out, std::string_view value)
{
    out.push_back('"');
    for (const char ch : value) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '/': out.append("\\/"); break;
        case 0x08: out.append("\\b"); break;
        case 0x0C: out.append("\\f"); break;
        case 0x0A: out.append("\\n"); break;
        case 0x0D: out.append("\\r"); break;
        case 0x09: out.append("\\t"); break;
        default:
            if (c < 0x20)
                out.append(NS_CORE::VarArgs::format("\\u%04x", static_cast<uint32_t>(c)));
            else
                out.push_back(ch);
        }
    }
    out.push_back('"');
}

// The key is ignored in an array. An empty key in an object writes nothing and marks the whole
// chain up to the top.
bool JsonWriterEl::addValue(const std::string& key, const std::string& value)
{
    if (d_kind == NOT_OPEN) {
        GASSERT(hasError());
        return false;
    }
    if (d_kind == OBJECT && key.empty()) {
        CHECKF(false);
        markError();
        return false;
    }
    std::string text;
    appendSeparator(text);
    if (d_kind == OBJECT) {
        appendQuoted(text, key);
        text.append(": ");
    }
    appendQuoted(text, value);
    d_writer->write(text);
    return true;
}

bool JsonWriterEl::open(uint32_t kind, const std::string& key)
{
    if (!d_parent || d_kind != NOT_OPEN || (kind != OBJECT && kind != ARRAY)) {
        CHECKF(false);
        markError();
        return false;
    }
    if (d_errorSeen) return false;
    if (d_parent->d_kind == NOT_OPEN) {
        GASSERT(d_parent->hasError());
        return false;
    }
    if (d_parent->d_kind == OBJECT && key.empty()) {
        CHECKF(false);
        markError();
        return false;
    }
    // Set only after the checks have passed: a refused scope stays NOT_OPEN, so its destructor
    // writes no stray bracket.
    d_kind = kind;
    std::string text;
    d_parent->appendSeparator(text);
    if (d_parent->d_kind == OBJECT) {
        appendQuoted(text, key);
        text.append(kind == OBJECT ? ": {" : ": [");
    } else {
        text.append(kind == OBJECT ? "{" : "[");
    }
    d_writer->write(text);
    d_writer->indent();
    return true;
}

void JsonWriterEl::close()
{
    if (!CHECKF(d_kind != NOT_OPEN)) return;
    // Comes first, so that the closing bracket lines up with the line that opened the scope; an
    // empty array ends up as "[ ]".
    d_writer->unindent();
    std::string text;
    if (d_count != 0) {
        if (d_writer->pretty()) {
            text.push_back('\n');
            text.append(d_writer->indentText());
        } else if (d_writer->newlines()) {
            text.push_back('\n');
        } else {
            text.push_back(' ');
        }
    } else {
        text.push_back(' ');
    }
    text.push_back(d_kind == OBJECT ? '}' : ']');
    d_writer->write(text);
    d_kind = NOT_OPEN;
}

} // namespace NS_XML

#pragma once
// Text sinks for the JSON export: SimpleWriter is the abstract sink with the
// layout settings (pretty: line feed and two blanks per level; newlines: a
// bare line feed between entries; default: one blank), AutoBufWriter collects
// into a memory buffer, FileWriter writes to a C stream it owns, StringWriter
// appends to a std::string.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "core_guniquebuf.h"

namespace NS_XML {

class SimpleWriter {
public:
    SimpleWriter() { d_indent[0] = 0; }
    virtual ~SimpleWriter() = default;
    virtual void write(const std::string& text) = 0;

    void indent();
    void unindent();

    bool pretty() const { return d_pretty; }
    bool newlines() const { return d_newlines; }
    void setPretty(bool on) { d_pretty = on; }
    void setNewlines(bool on) { d_newlines = on; }
    uint32_t depth() const { return d_depth; }
    const char* indentText() const { return d_indent; }

protected:
    bool d_pretty = false;
    bool d_newlines = false;
    uint32_t d_depth = 0;
    // Two blanks per level for the first 15 levels, NUL-terminated.
    char d_indent[31];

private:
    void setIndent();
};

class AutoBufWriter : public SimpleWriter {
public:
    AutoBufWriter();
    void write(const std::string& text) override;
    // The text written so far; the writer keeps no buffer afterwards.
    GUniqueBuf takeBuffer();

private:
    GUniqueBuf d_buffer;
    uint32_t d_step = 2048;
};

class FileWriter : public SimpleWriter {
public:
    // Takes ownership of an open stream (null: no file).
    explicit FileWriter(FILE* file = nullptr) : d_file(file) {}
    ~FileWriter() override;
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void write(const std::string& text) override;
    void close();

private:
    FILE* d_file = nullptr;
};

class StringWriter : public SimpleWriter {
public:
    void write(const std::string& text) override;
    const std::string& text() const { return d_text; }
    std::string take() { return std::exchange(d_text, std::string()); }

private:
    std::string d_text;
    uint32_t d_step = 2048;
};

} // namespace NS_XML

#pragma once
// JsonWriterEl: one open object or array of a JSON export. The top element
// (built on a writer) opens an object at once; a child scope (built on its
// parent) opens with open() and closes with close() or when it is destroyed.
// An error anywhere marks the element and all its ancestors, after which they
// refuse to open further scopes.
//
//     NS_XML::StringWriter out;
//     {
//         NS_XML::JsonWriterEl top(out);
//         top.addValue("a", "1");
//         NS_XML::JsonWriterEl list(top);
//         list.open(NS_XML::JsonWriterEl::ARRAY, "items");
//         list.addValue("", "x");
//     }   // out.text() == "{  \"a\": \"1\", \"items\": [ \"x\" ] }"

#include <cstdint>
#include <string>
#include <string_view>

#include "xml_simplewriter.h"

namespace NS_XML {

class JsonWriterEl {
public:
    enum Kind : uint32_t { NOT_OPEN = 0, OBJECT = 1, ARRAY = 2 };

    explicit JsonWriterEl(SimpleWriter& writer);
    explicit JsonWriterEl(JsonWriterEl& parent);
    ~JsonWriterEl();
    JsonWriterEl(const JsonWriterEl&) = delete;
    JsonWriterEl& operator=(const JsonWriterEl&) = delete;

    bool open(uint32_t kind, const std::string& key);
    bool addValue(const std::string& key, const std::string& value);
    void close();
    bool hasError() const { return d_errorSeen; }
    bool isOpen() const { return d_kind != NOT_OPEN; }
    uint32_t kind() const { return d_kind; }

    // value as a quoted JSON string.
    static void appendQuoted(std::string& out, std::string_view value);

private:
    // The text that goes before an entry; counts the entry.
    void appendSeparator(std::string& out);
    void markError();

    SimpleWriter* d_writer = nullptr;
    JsonWriterEl* d_parent = nullptr;
    uint32_t d_kind = NOT_OPEN;
    bool d_errorSeen = false;
    uint32_t d_count = 0;
};

} // namespace NS_XML

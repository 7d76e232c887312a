#pragma once
// JsonLine: one JSON object on one line, built field by field, for the
// tool's --json output. Texts are written as UTF-8: valid sequences stay as
// they are, control characters, '"' and '\' are escaped, and every byte that
// is not part of a valid UTF-8 sequence becomes U+FFFD, so a line is always
// valid JSON whatever bytes a peer sent.
//
//     JsonLine line("received");
//     line.add("type", 2).add("text", eventLine);
//     std::string s = line.str();   // {"event":"received","type":2,"text":"..."}

#include <cstdint>
#include <string>
#include <string_view>

namespace NS_VMSPEER {

class JsonLine {
public:
    // A line whose first field is "event" with the given name.
    explicit JsonLine(std::string_view event);

    JsonLine& add(std::string_view key, std::string_view text);
    JsonLine& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
    JsonLine& add(std::string_view key, const std::string& text) { return add(key, std::string_view(text)); }
    JsonLine& add(std::string_view key, int64_t value);
    JsonLine& add(std::string_view key, int value) { return add(key, static_cast<int64_t>(value)); }
    JsonLine& add(std::string_view key, uint32_t value) { return add(key, static_cast<int64_t>(value)); }
    JsonLine& addBool(std::string_view key, bool value);
    JsonLine& addNull(std::string_view key);

    // The object text, without a line end.
    std::string str() const { return d_text + "}"; }

    // The JSON string literal (with quotes) of a byte text.
    static std::string quote(std::string_view text);
    // Whether the bytes are strictly valid UTF-8 (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    static bool isValidUtf8(std::string_view text);

private:
    void key(std::string_view key);

    std::string d_text;
};

} // namespace NS_VMSPEER

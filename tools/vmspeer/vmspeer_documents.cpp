/*
 * Converts between text and the values the tool works with, in both directions. Command-line text
 * is parsed into a CommandSpec, which buildCommand turns into a document; device documents from
 * the peer are decoded into a Device. Both directions share one strict integer parser, and
 * failures come back as false with a reason. The build functions check nothing themselves, so a
 * user name or password has to pass checkCredentialText before buildLogin.
 */
#include "vmspeer_documents.h"

#include <charconv>
#include <cstring>

#include "vmspeer_jsonline.h"
#include "xml_xnode.h"

namespace NS_VMSPEER {

namespace {

// A decimal integer, whole text, no blanks; false when it does not fit int64.
bool parseInt64(std::string_view text, int64_t& out)
{
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes a leading '-' but not a '+', so the plus is stepped over here.
    if (*first == '+') ++first;
    const auto result = std::from_chars(first, last, out);
    // Requires that the number reached the end of the text: "12a" stops at 'a' and fails.
    return result.ec == std::errc() && result.ptr == last && first != last;
}

bool parseInt32Field(const NS_XML::XNode& root, const char* name, int32_t& out, std::string& error)
{
    const NS_XML::XNode& node = root.child(name);
    int64_t value = 0;
    if (!root.hasChild(name)) {
        error = std::string("no ") + name + " element";
        return false;
    }
    // Parsing in 64 bits first lets 2147483648 be read and then rejected by its range instead of
    // wrapping to a negative number.
    if (!parseInt64(node.text(), value) || value < INT32_MIN || value > INT32_MAX) {
        error = std::string(name) + " is not a 32-bit number";
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

} // namespace

// "unlock" and "6" both give 6. Names must match exactly, and a number must be a single digit, so
// "06" gives 0.
int commandNumber(std::string_view text)
{
    for (const CommandInfo& c : COMMANDS) {
        if (text == c.name) return c.number;
        if (text.size() == 1 && text[0] == static_cast<char>('0' + c.number)) return c.number;
    }
    return 0;
}

const char* commandName(int number)
{
    for (const CommandInfo& c : COMMANDS)
        if (c.number == number) return c.name;
    return "?";
}

bool parseCommandSpec(std::string_view text, CommandSpec& out, std::string& error)
{
    const size_t first = text.find(':');
    if (first == std::string_view::npos) {
        error = "a command is ID:CMD[:SECONDS]";
        return false;
    }
    const std::string_view idText = text.substr(0, first);
    std::string_view rest = text.substr(first + 1);
    std::string_view secondsText;
    bool hasSeconds = false;
    // "12:pulse-for-seconds:5" splits into "12", "pulse-for-seconds" and "5". A further colon
    // stays in the seconds text and fails there as no number, and so does the empty text of
    // "12:unlock:".
    if (const size_t second = rest.find(':'); second != std::string_view::npos) {
        secondsText = rest.substr(second + 1);
        rest = rest.substr(0, second);
        hasSeconds = true;
    }
    int64_t id = 0;
    if (!parseInt64(idText, id) || id < INT32_MIN || id > static_cast<int64_t>(UINT32_MAX)) {
        error = "device id '" + std::string(idText) + "' is not a 32-bit number";
        return false;
    }
    const int command = commandNumber(rest);
    if (command == 0) {
        error = "unknown command '" + std::string(rest) +
                "' (lock, unlock, shunt, unshunt, energize, de-energize, pulse, pulse-for-seconds or 1-8)";
        return false;
    }
    int64_t seconds = 0;
    if (hasSeconds && (!parseInt64(secondsText, seconds) || seconds < 0 || seconds > INT32_MAX)) {
        error = "seconds '" + std::string(secondsText) + "' are not a number from 0 to 2147483647";
        return false;
    }
    // Reached only after all checks, so out is untouched on failure. An unsigned id keeps its 32
    // bits: 4294967295 becomes -1, and -5 stays -5.
    out.id = static_cast<int32_t>(static_cast<uint32_t>(id));
    out.command = command;
    out.seconds = static_cast<int32_t>(seconds);
    return true;
}

bool checkCredentialText(std::string_view text, const char* what, std::string& error)
{
    if (!JsonLine::isValidUtf8(text)) {
        error = std::string(what) + " is not valid UTF-8";
        return false;
    }
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would compare as control
        // characters without this cast.
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) {
            error = std::string(what) + " holds a control character";
            return false;
        }
    }
    return true;
}

GUniqueBuf buildLogin(const std::string& user, const std::string& password)
{
    NS_XML::XNode doc("");
    doc.addChild("username", user);
    doc.addChild("password", password);
    return doc.save();
}

GUniqueBuf buildCommand(const CommandSpec& command)
{
    NS_XML::XNode doc("");
    doc.addChild("id", std::to_string(command.id));
    doc.addChild("command", std::to_string(command.command));
    // Written for every command; without a SECONDS part it is 0.
    doc.addChild("time", std::to_string(command.seconds));
    return doc.save();
}

bool decodeDevice(GBufView data, Device& out, std::string& error)
{
    NS_XML::XNode doc("");
    if (data.empty() || !doc.load(data)) {
        error = "not a markup document";
        return false;
    }
    if (!doc.hasChild("Name")) {
        error = "no Name element";
        return false;
    }
    out.name = doc.child("Name").text();
    // Stops at the first bad field, so error names that one. The fields before it are already
    // stored, so out must not be used after false.
    return parseInt32Field(doc, "Id", out.id, error) && parseInt32Field(doc, "Type", out.type, error) &&
           parseInt32Field(doc, "Status", out.status, error);
}

} // namespace NS_VMSPEER

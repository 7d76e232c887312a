#include "vmspeer_options.h"

#include "plat_socket.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace NS_VMSPEER {

namespace {

// The longest run --seconds asks for (its milliseconds fit 32 bits).
constexpr double MAX_SECONDS = 4000000;

// from_chars skips no blanks and takes no sign for an unsigned type, and the end pointer must
// reach the end of the text: "80x", " 80" and "-1" are all refused, as is a number too large for
// 64 bits. out may have been written even when the result is false, so callers use it only on
// success.
bool parseUnsigned(std::string_view text, uint64_t max, uint64_t& out)
{
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && out <= max;
}

// Accepts fractions such as "1.5". from_chars also understands "inf" and "nan", which isfinite
// turns away. Since negative values are refused, the default of -1, meaning no limit, cannot be
// typed; 0 is a real limit. At the maximum, 4000000 s gives 4000000000 ms, below the 32-bit limit
// of 4294967295.
bool parseSeconds(std::string_view text, double& out)
{
    if (text.empty()) return false;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size() && std::isfinite(out) && out >= 0 &&
           out <= MAX_SECONDS;
}

// inet_pton takes only the full dotted form and resolves nothing, so "127.1" and host names are
// refused.
bool isIpv4(const std::string& text)
{
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The commands that take options, as bits of OptionDef::commands.
enum CommandBits : unsigned {
    KEYGEN = 1,
    FINGERPRINT = 2,
    CONNECT = 4,
    EVERY_COMMAND = KEYGEN | FINGERPRINT | CONNECT
};

struct OptionDef;
// Takes an option's value (empty for a flag) into the options; false with a
// reason in error when the value is refused.
using ApplyFn = bool (*)(const OptionDef& option, const std::string& value, Options& out, std::string& error);

// One option of the command line. The parser, the help text, the usage line
// and the checks after parsing all read it from the table below.
struct OptionDef {
    const char* name;
    const char* value; // the value's placeholder in the help; nullptr for a flag
    unsigned commands; // CommandBits of the commands that take it
    const char* help;  // lines joined by '\n'; nullptr: refused, not shown
    ApplyFn apply;
    // When set: true when the parsed options lack this option although the
    // command needs it ("<command> needs <name> <value>").
    bool (*missing)(const Options& options) = nullptr;
};

bool fail(std::string& error, std::string reason)
{
    error = std::move(reason);
    return false;
}

// An unsigned number from Min to Max stored in the field.
template <auto Field, uint64_t Min, uint64_t Max>
bool setNumber(const OptionDef& option, const std::string& value, Options& out, std::string& error)
{
    uint64_t n = 0;
    if (!parseUnsigned(value, Max, n) || n < Min)
        return fail(error, std::string(option.name) + " must be a number from " + std::to_string(Min) + " to " +
                               std::to_string(Max));
    out.*Field = static_cast<std::remove_reference_t<decltype(out.*Field)>>(n);
    return true;
}

template <auto Field>
bool setText(const OptionDef&, const std::string& value, Options& out, std::string&)
{
    out.*Field = value;
    return true;
}

template <auto Field, bool Value>
bool setFlag(const OptionDef&, const std::string&, Options& out, std::string&)
{
    out.*Field = Value;
    return true;
}

bool setHost(const OptionDef&, const std::string& value, Options& out, std::string& error)
{
    if (value.empty()) return fail(error, "--host needs an IPv4 address or a host name");
    out.host = value;
    return true;
}

bool setSource(const OptionDef&, const std::string& value, Options& out, std::string& error)
{
    if (!isIpv4(value)) return fail(error, "--source must be an IPv4 address, not '" + value + "'");
    out.source = value;
    return true;
}

bool setUser(const OptionDef&, const std::string& value, Options& out, std::string&)
{
    out.user = value;
    out.hasUser = true;
    return true;
}

bool setPasswordEnv(const OptionDef&, const std::string& value, Options& out, std::string& error)
{
    if (value.empty()) return fail(error, "--password-env needs the name of an environment variable");
    out.passwordEnv = value;
    return true;
}

bool refusePassword(const OptionDef&, const std::string&, Options&, std::string& error)
{
    return fail(error, "a password is never given on the command line: use --password-env VAR or --password-file F");
}

bool addCommand(const OptionDef&, const std::string& value, Options& out, std::string& error)
{
    CommandSpec spec;
    if (!parseCommandSpec(value, spec, error)) return fail(error, "--command " + value + ": " + error);
    out.commands.push_back(spec);
    return true;
}

bool setSeconds(const OptionDef&, const std::string& value, Options& out, std::string& error)
{
    if (!parseSeconds(value, out.seconds)) return fail(error, "--seconds must be a number from 0 to 4000000");
    return true;
}

bool setMode(const OptionDef&, const std::string& value, Options& out, std::string& error)
{
    if (value == "encrypted")
        out.mode = PrefixMode::Encrypted;
    else if (value == "raw")
        out.mode = PrefixMode::Raw;
    else if (value == "legacy")
        out.mode = PrefixMode::Legacy;
    else
        return fail(error, "--mode must be encrypted, raw or legacy");
    return true;
}

// Connect needs a key only to run the encrypted handshake.
bool keyMissing(const Options& o)
{
    return o.keyFile.empty() && !(o.command == Options::Command::Connect && o.mode != PrefixMode::Encrypted);
}

// In the order of the help text; consecutive options of the same commands
// share a heading there.
const OptionDef TOOL_OPTIONS[] = {
    {"--key", "FILE", EVERY_COMMAND,
     "the server's RSA private key (PEM); keygen writes it,\n"
     "connect needs it only in the encrypted mode",
     setText<&Options::keyFile>, keyMissing},
    {"--bits", "N", KEYGEN, "the key's size in bits, 1024 to 16384 (default 2048)",
     setNumber<&Options::bits, MIN_KEY_BITS, MAX_KEY_BITS>},
    {"--force", nullptr, KEYGEN, "replace an existing FILE", setFlag<&Options::force, true>},
    {"--host", "H", CONNECT,
     "the service's IPv4 address or host name\n"
     "(default 127.0.0.1)",
     setHost},
    {"--port", "P", CONNECT, "its TCP port (default 34500)", setNumber<&Options::port, 1, 65535>},
    {"--source", "ADDR", CONNECT, "connect from this local IPv4 address", setSource},
    {"--user", "NAME", CONNECT, "log in to WinPak as NAME; needs one of:", setUser},
    {"--password-env", "VAR", CONNECT, "the password is the value of environment variable VAR", setPasswordEnv},
    {"--password-file", "F", CONNECT,
     "the password is the first line of file F\n"
     "(never give a password on the command line)",
     setText<&Options::passwordFile>},
    {"--password", nullptr, CONNECT, nullptr, refusePassword},
    {"--command", "ID:CMD[:SECONDS]", CONNECT,
     "a device command to send after the login succeeded;\n"
     "CMD is lock, unlock, shunt, unshunt, energize,\n"
     "de-energize, pulse, pulse-for-seconds or 1-8; SECONDS\n"
     "(default 0) is the pulse time; may be repeated",
     addCommand},
    {"--seconds", "N", CONNECT,
     "end after N seconds (fractions allowed; without it the\n"
     "run lasts until Ctrl-C or the end of the link)",
     setSeconds},
    {"--json", nullptr, CONNECT,
     "one JSON object per line on standard output for every\n"
     "event of the link (see the README for the events)",
     setFlag<&Options::json, true>},
    {"--verbose", nullptr, CONNECT, "also show the link library's warnings on standard error",
     setFlag<&Options::verbose, true>},
    {"--mode", "M", CONNECT,
     "the prefix to expect: encrypted (default), raw or\n"
     "legacy (no prefix, no encryption), for test builds",
     setMode},
    {"--hello-version", "V", CONNECT, "the version in our hello (default 1)",
     setNumber<&Options::helloVersion, 0, UINT32_MAX>},
    {"--hello-min", "M", CONNECT, "the minimum version in our hello (default 0)",
     setNumber<&Options::helloMin, 0, UINT32_MAX>},
    {"--no-heartbeat", nullptr, CONNECT, "send no heartbeats (the service then drops the link)",
     setFlag<&Options::heartbeat, false>},
    {"--heartbeat-ms", "MS", CONNECT,
     "the heartbeat period (default 20000; for tests); the\n"
     "silence limit of three periods follows it",
     setNumber<&Options::heartbeatMs, 10, 3600000>},
};

// A command of the tool and its help (the help command itself is taken
// before this table is looked at).
struct CommandDef {
    const char* name;
    Options::Command command;
    CommandBits bit;
    bool listOptions; // the synopsis names each optional option, else "[options]"
    const char* help; // lines joined by '\n'
};

const CommandDef TOOL_COMMANDS[] = {
    {"keygen", Options::Command::Keygen, KEYGEN, true,
     "Makes the server's RSA key pair (2048 bits unless --bits; 1024 is the\n"
     "smallest) and writes the private key as unencrypted PEM, mode 0600.\n"
     "An existing FILE is refused unless --force. Prints the public key's\n"
     "fingerprint in the form of the service's vms_fingerprint setting."},
    {"fingerprint", Options::Command::Fingerprint, FINGERPRINT, true,
     "Prints the fingerprint of the key in FILE and nothing else:\n"
     "16 lower-case hex pairs joined by ':' (MD5 of the public key's DER)."},
    {"connect", Options::Command::Connect, CONNECT, false,
     "Connects to the service, expects its mode prefix, runs the encrypted\n"
     "handshake with the key in FILE, exchanges hellos and shows every\n"
     "message it receives: status texts (type 1), event lines (type 2) and\n"
     "devices (type 3, as name, id, type and status). Sends the login when\n"
     "--user is given, and the commands once \"Server login succeeded\" has\n"
     "arrived. Sends one heartbeat in every heartbeat period (20 s) in which\n"
     "it sent nothing else, and drops the link after three periods in a row\n"
     "without anything received (60 s by default).\n"
     "Runs until --seconds have passed, Ctrl-C, or the link ends."},
};

const char* const EXIT_CODES_HELP = "Exit codes:\n"
                                    "  0  ran to its end with the link up (or keygen/fingerprint succeeded)\n"
                                    "  1  usage or local error (bad option, missing or unreadable key file)\n"
                                    "  2  the service refused the link: it closed before the prefix or during the\n"
                                    "     handshake (for example, our key's fingerprint is not the one it expects),\n"
                                    "     or the connection could not be made\n"
                                    "  3  the link was lost after it came up\n"
                                    "  4  the run ended (--seconds, Ctrl-C) before the link came up\n";

// Where an option's help starts.
constexpr size_t HELP_COLUMN = 24;

std::string nameAndValue(const OptionDef& option)
{
    std::string text = option.name;
    if (option.value) text.append(" ").append(option.value);
    return text;
}

// "keygen --key FILE [--bits N] [--force]"
std::string synopsis(const CommandDef& command)
{
    std::string text = command.name;
    for (const OptionDef& o : TOOL_OPTIONS)
        if ((o.commands & command.bit) && o.help && o.missing) text.append(" ").append(nameAndValue(o));
    if (!command.listOptions) return text + " [options]";
    for (const OptionDef& o : TOOL_OPTIONS)
        if ((o.commands & command.bit) && o.help && !o.missing) text.append(" [").append(nameAndValue(o)).append("]");
    return text;
}

// Each line of text on a line of its own, after indent blanks.
void appendIndented(std::string& out, size_t indent, const char* text)
{
    for (std::string_view rest = text; !rest.empty();) {
        const size_t end = std::min(rest.find('\n'), rest.size());
        out.append(indent, ' ').append(rest.substr(0, end)).append("\n");
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
}

std::string optionsHeading(unsigned commands)
{
    if (commands == EVERY_COMMAND) return "Options of every command:\n";
    std::string names;
    for (const CommandDef& c : TOOL_COMMANDS) {
        if (!(commands & c.bit)) continue;
        if (!names.empty()) names += ", ";
        names += c.name;
    }
    return "Options of " + names + ":\n";
}

std::string makeUsageLine()
{
    std::string text = "usage: vmspeer ";
    for (const CommandDef& c : TOOL_COMMANDS) text.append(synopsis(c)).append(" | ");
    return text + "--help";
}

std::string makeHelpText()
{
    std::string text = "vmspeer: plays the video-management server on the service's link, to check a\n"
                       "running service from the shell and to drive it from tests.\n"
                       "\n"
                       "Commands:\n";
    for (const CommandDef& c : TOOL_COMMANDS) {
        text.append("  vmspeer ").append(synopsis(c)).append("\n");
        appendIndented(text, 6, c.help);
    }
    text += "  vmspeer --help | help\n"
            "      This text.\n";

    unsigned group = 0;
    for (const OptionDef& o : TOOL_OPTIONS) {
        if (!o.help) continue;
        if (o.commands != group) {
            group = o.commands;
            text += "\n" + optionsHeading(group);
        }
        std::string head = "  " + nameAndValue(o);
        if (head.size() < HELP_COLUMN) {
            head.append(HELP_COLUMN - head.size(), ' ');
        } else {
            head += "\n";
            head.append(HELP_COLUMN, ' ');
        }
        text += head;
        // The first line follows the name; the others start at the column.
        const std::string_view help = o.help;
        const size_t first = std::min(help.find('\n'), help.size());
        text.append(help.substr(0, first)).append("\n");
        if (first < help.size()) appendIndented(text, HELP_COLUMN, o.help + first + 1);
    }
    return text + "\n" + EXIT_CODES_HELP;
}

const OptionDef* findOption(std::string_view name, CommandBits command)
{
    for (const OptionDef& o : TOOL_OPTIONS)
        if ((o.commands & command) && name == o.name) return &o;
    return nullptr;
}

// The rules between the options of connect.
bool checkConnect(const Options& out, std::string& error)
{
    const bool env = !out.passwordEnv.empty();
    const bool file = !out.passwordFile.empty();
    if (env && file) return fail(error, "give either --password-env or --password-file, not both");
    if (out.hasUser && !env && !file) return fail(error, "--user needs --password-env VAR or --password-file F");
    if (!out.hasUser && (env || file)) return fail(error, "a password source needs --user NAME");
    if (!out.hasUser && !out.commands.empty())
        return fail(error, "--command needs --user: commands are sent after the login succeeded");
    return true;
}

} // namespace

const char* usageLine()
{
    static const std::string text = makeUsageLine();
    return text.c_str();
}

const char* helpText()
{
    static const std::string text = makeHelpText();
    return text.c_str();
}

bool parseOptions(int argc, const char* const* argv, Options& out, std::string& error)
{
    out = Options();
    if (argc < 2) return fail(error, "no command");
    const std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        out.command = Options::Command::Help;
        return true;
    }
    const CommandDef* command = nullptr;
    for (const CommandDef& c : TOOL_COMMANDS)
        if (name == c.name) command = &c;
    if (!command) return fail(error, "unknown command '" + std::string(name) + "'");
    out.command = command->command;

    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            out.command = Options::Command::Help;
            return true;
        }
        const OptionDef* option = findOption(arg, command->bit);
        if (!option) return fail(error, "unknown option '" + std::string(arg) + "' for " + command->name);
        std::string value;
        if (option->value) {
            if (i + 1 >= argc) return fail(error, "option " + std::string(arg) + " needs a value");
            value = argv[++i];
        }
        if (!option->apply(*option, value, out, error)) return false;
    }

    for (const OptionDef& o : TOOL_OPTIONS)
        if ((o.commands & command->bit) && o.missing && o.missing(out))
            return fail(error, std::string(command->name) + " needs " + nameAndValue(o));
    return command->command != Options::Command::Connect || checkConnect(out, error);
}

} // namespace NS_VMSPEER

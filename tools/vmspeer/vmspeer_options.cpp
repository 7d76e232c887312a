/*
 * Turns the argument vector into an Options value, or into false and one error text. The command
 * word comes first and decides which options are accepted; a loop then consumes the rest, flags as
 * one argument and other options as two, checking values as they are met. Rules that tie several
 * options together are checked only after the loop, so the order of options on the command line
 * does not matter to them. Key files, password sources and host names are stored as given, and
 * nothing here opens or resolves them.
 */
#include "vmspeer_options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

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

} // namespace

const char* usageLine()
{
    return "usage: vmspeer keygen --key FILE [--bits N] [--force] | fingerprint --key FILE | "
           "connect --key FILE [options] | --help";
}

// The text is one string literal with static storage, so callers print it without freeing it. The
// sizes, port, periods and exit codes in it are typed out, not built from the constants: a changed
// default in Options or a changed ExitCode needs the same change here.
const char* helpText()
{
    return "vmspeer: plays the video-management server on the service's link, to check a\n"
           "running service from the shell and to drive it from tests.\n"
           "\n"
           "Commands:\n"
           "  vmspeer keygen --key FILE [--bits N] [--force]\n"
           "      Makes the server's RSA key pair (2048 bits unless --bits; 1024 is the\n"
           "      smallest) and writes the private key as unencrypted PEM, mode 0600.\n"
           "      An existing FILE is refused unless --force. Prints the public key's\n"
           "      fingerprint in the form of the service's vms_fingerprint setting.\n"
           "  vmspeer fingerprint --key FILE\n"
           "      Prints the fingerprint of the key in FILE and nothing else:\n"
           "      16 lower-case hex pairs joined by ':' (MD5 of the public key's DER).\n"
           "  vmspeer connect --key FILE [options]\n"
           "      Connects to the service, expects its mode prefix, runs the encrypted\n"
           "      handshake with the key in FILE, exchanges hellos and shows every\n"
           "      message it receives: status texts (type 1), event lines (type 2) and\n"
           "      devices (type 3, as name, id, type and status). Sends the login when\n"
           "      --user is given, and the commands once \"Server login succeeded\" has\n"
           "      arrived. Sends a heartbeat after every 20 s without sending and drops\n"
           "      the link after three 20 s periods without anything received.\n"
           "      Runs until --seconds have passed, Ctrl-C, or the link ends.\n"
           "  vmspeer --help | help\n"
           "      This text.\n"
           "\n"
           "Options of connect:\n"
           "  --host H              the service's IPv4 address or host name (default 127.0.0.1)\n"
           "  --port P              its TCP port (default 34500)\n"
           "  --source ADDR         connect from this local IPv4 address\n"
           "  --user NAME           log in to WinPak as NAME; needs one of:\n"
           "  --password-env VAR    the password is the value of environment variable VAR\n"
           "  --password-file F     the password is the first line of file F\n"
           "                        (never give a password on the command line)\n"
           "  --command ID:CMD[:SECONDS]\n"
           "                        a device command to send after the login succeeded;\n"
           "                        CMD is lock, unlock, shunt, unshunt, energize,\n"
           "                        de-energize, pulse, pulse-for-seconds or 1-8; SECONDS\n"
           "                        (default 0) is the pulse time; may be repeated\n"
           "  --seconds N           end after N seconds (fractions allowed; without it the\n"
           "                        run lasts until Ctrl-C or the end of the link)\n"
           "  --json                one JSON object per line on standard output for every\n"
           "                        event of the link (see the README for the events)\n"
           "  --verbose             also show the link library's warnings on standard error\n"
           "  --mode M              the prefix to expect: encrypted (default), raw or\n"
           "                        legacy (no prefix, no encryption), for test builds\n"
           "  --hello-version V     the version in our hello (default 1)\n"
           "  --hello-min M         the minimum version in our hello (default 0)\n"
           "  --no-heartbeat        send no heartbeats (the service then drops the link)\n"
           "  --heartbeat-ms MS     the heartbeat period (default 20000; for tests)\n"
           "\n"
           "Exit codes:\n"
           "  0  ran to its end with the link up (or keygen/fingerprint succeeded)\n"
           "  1  usage or local error (bad option, missing or unreadable key file)\n"
           "  2  the service refused the link: it closed before the prefix or during the\n"
           "     handshake (for example, our key's fingerprint is not the one it expects),\n"
           "     or the connection could not be made\n"
           "  3  the link was lost after it came up\n"
           "  4  the run ended (--seconds, Ctrl-C) before the link came up\n";
}

bool parseOptions(int argc, const char* const* argv, Options& out, std::string& error)
{
    // Starting from a fresh Options means that nothing from an earlier parse survives and that an
    // option not given keeps its default.
    out = Options();
    if (argc < 2) {
        error = "no command";
        return false;
    }
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        out.command = Options::Command::Help;
        return true;
    }
    if (command == "keygen") out.command = Options::Command::Keygen;
    else if (command == "fingerprint") out.command = Options::Command::Fingerprint;
    else if (command == "connect") out.command = Options::Command::Connect;
    else {
        error = "unknown command '" + std::string(command) + "'";
        return false;
    }
    const bool connect = out.command == Options::Command::Connect;
    const bool keygen = out.command == Options::Command::Keygen;

    for (int i = 2; i < argc; ++i) {
        const std::string_view opt = argv[i];
        // Help wins as soon as it is met, as in "keygen --help", before the check for --key. An
        // error in an earlier argument has already ended the parse, and a "--help" standing where
        // a value is expected is taken as that value.
        if (opt == "--help" || opt == "-h") {
            out.command = Options::Command::Help;
            return true;
        }
        // Options without a value.
        if (keygen && opt == "--force") { out.force = true; continue; }
        if (connect && opt == "--json") { out.json = true; continue; }
        if (connect && opt == "--verbose") { out.verbose = true; continue; }
        if (connect && opt == "--no-heartbeat") { out.heartbeat = false; continue; }
        // Caught by name so that the user is told of the two accepted sources; otherwise it would
        // end as an unknown option.
        if (connect && opt == "--password") {
            error = "a password is never given on the command line: use --password-env VAR or --password-file F";
            return false;
        }

        // Checks name and command together before a value is consumed, so "fingerprint --bits
        // 2048" is an unknown option. The chain below can then compare names alone. A new option
        // with a value has to be added in both places: listed only here, its value would be
        // swallowed without effect.
        const bool known =
            opt == "--key" || (keygen && opt == "--bits") ||
            (connect && (opt == "--host" || opt == "--port" || opt == "--source" || opt == "--user" ||
                         opt == "--password-env" || opt == "--password-file" || opt == "--command" ||
                         opt == "--seconds" || opt == "--mode" || opt == "--hello-version" ||
                         opt == "--hello-min" || opt == "--heartbeat-ms"));
        if (!known) {
            error = "unknown option '" + std::string(opt) + "' for " + std::string(command);
            return false;
        }
        if (i + 1 >= argc) {
            error = "option " + std::string(opt) + " needs a value";
            return false;
        }
        // Steps past the value so that the loop does not read it as an option. The value may
        // itself begin with dashes. For a repeated option the last value stands, except --command,
        // which appends.
        const std::string value = argv[++i];
        uint64_t n = 0;
        if (opt == "--key") {
            out.keyFile = value;
        } else if (opt == "--bits") {
            if (!parseUnsigned(value, MAX_KEY_BITS, n) || n < MIN_KEY_BITS) {
                error = "--bits must be a number from " + std::to_string(MIN_KEY_BITS) + " to " +
                        std::to_string(MAX_KEY_BITS);
                return false;
            }
            out.bits = static_cast<int>(n);
        } else if (opt == "--host") {
            if (value.empty()) {
                error = "--host needs an IPv4 address or a host name";
                return false;
            }
            out.host = value;
        } else if (opt == "--port") {
            if (!parseUnsigned(value, 65535, n) || n == 0) {
                error = "--port must be a number from 1 to 65535";
                return false;
            }
            out.port = static_cast<int>(n);
        } else if (opt == "--source") {
            if (!isIpv4(value)) {
                error = "--source must be an IPv4 address, not '" + value + "'";
                return false;
            }
            out.source = value;
        } else if (opt == "--user") {
            out.user = value;
            // Kept apart from the name, so that an empty --user still counts as given and the
            // rules after the loop apply to it.
            out.hasUser = true;
        } else if (opt == "--password-env") {
            // An empty name is refused because an empty passwordEnv means "not given" in the
            // checks below and in runConnect.
            if (value.empty()) {
                error = "--password-env needs the name of an environment variable";
                return false;
            }
            out.passwordEnv = value;
        } else if (opt == "--password-file") {
            out.passwordFile = value;
        } else if (opt == "--command") {
            CommandSpec spec;
            if (!parseCommandSpec(value, spec, error)) {
                error = "--command " + value + ": " + error;
                return false;
            }
            out.commands.push_back(spec);
        } else if (opt == "--seconds") {
            if (!parseSeconds(value, out.seconds)) {
                error = "--seconds must be a number from 0 to 4000000";
                return false;
            }
        } else if (opt == "--mode") {
            if (value == "encrypted") out.mode = PrefixMode::Encrypted;
            else if (value == "raw") out.mode = PrefixMode::Raw;
            else if (value == "legacy") out.mode = PrefixMode::Legacy;
            else {
                error = "--mode must be encrypted, raw or legacy";
                return false;
            }
        } else if (opt == "--hello-version" || opt == "--hello-min") {
            // The bound keeps the cast to 32 bits from losing anything.
            if (!parseUnsigned(value, UINT32_MAX, n)) {
                error = std::string(opt) + " must be a number from 0 to 4294967295";
                return false;
            }
            (opt == "--hello-version" ? out.helloVersion : out.helloMin) = static_cast<uint32_t>(n);
        } else if (opt == "--heartbeat-ms") {
            if (!parseUnsigned(value, 3600000, n) || n < 10) {
                error = "--heartbeat-ms must be a number from 10 to 3600000";
                return false;
            }
            out.heartbeatMs = static_cast<uint32_t>(n);
        }
    }

    // keygen and fingerprint need a key file in every case, connect only in encrypted mode, as raw
    // and legacy do not load one. This has to wait until the loop ends because --mode may come
    // after --key or be absent.
    const bool needsKey = !(connect && out.mode != PrefixMode::Encrypted);
    if (needsKey && out.keyFile.empty()) {
        error = std::string(command) + " needs --key FILE";
        return false;
    }
    if (connect) {
        const bool env = !out.passwordEnv.empty();
        const bool file = !out.passwordFile.empty();
        if (env && file) {
            error = "give either --password-env or --password-file, not both";
            return false;
        }
        // Together with the check above, this leaves exactly one source whenever a user is given,
        // which runConnect relies on when it chooses between them.
        if (out.hasUser && !env && !file) {
            error = "--user needs --password-env VAR or --password-file F";
            return false;
        }
        // runConnect reads a password only when a user is given, so a source alone would be
        // ignored without a word.
        if (!out.hasUser && (env || file)) {
            error = "a password source needs --user NAME";
            return false;
        }
        if (!out.hasUser && !out.commands.empty()) {
            error = "--command needs --user: commands are sent after the login succeeded";
            return false;
        }
    }
    return true;
}

} // namespace NS_VMSPEER

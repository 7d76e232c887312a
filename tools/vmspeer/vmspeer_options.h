#pragma once
// The command line of vmspeer: the command and its options, and the help text.

#include <cstdint>
#include <string>
#include <vector>

#include "comif_encryptionpolicy.h"
#include "vmspeer_documents.h"
#include "vmspeer_keys.h"

namespace NS_VMSPEER {

// Exit codes of the tool.
enum ExitCode : int {
    EXIT_DONE = 0,    // ran to its end (connect: with the link up)
    EXIT_USAGE = 1,   // usage or local error (bad option, missing key file)
    EXIT_REFUSED = 2, // the service refused the link before it came up
    EXIT_LOST = 3,    // the link was lost after it came up
    EXIT_NOT_UP = 4,  // the run ended (--seconds, Ctrl-C) before the link came up
};

// The mode prefix connect expects: the link library's modes.
using PrefixMode = NS_COMIF::EncryptionPolicy::Mode;

struct Options {
    enum class Command { None, Help, Keygen, Fingerprint, Connect };
    Command command = Command::None;

    // keygen, fingerprint, connect
    std::string keyFile;
    // keygen
    int bits = DEFAULT_KEY_BITS;
    bool force = false;
    // connect
    std::string host = "127.0.0.1";
    int port = 34500;
    std::string source;
    std::string user;
    bool hasUser = false;
    std::string passwordEnv;
    std::string passwordFile;
    std::vector<CommandSpec> commands;
    double seconds = -1; // below 0: no limit
    bool json = false;
    bool verbose = false;
    PrefixMode mode = PrefixMode::Encrypted;
    uint32_t helloVersion = 1;
    uint32_t helloMin = 0;
    bool heartbeat = true;
    uint32_t heartbeatMs = 20000;
};

// Parses argv[1..]; false with a reason in error (a usage error).
bool parseOptions(int argc, const char* const* argv, Options& out, std::string& error);

// One line naming the commands, for usage errors.
const char* usageLine();
// The full description of every command and option.
const char* helpText();

} // namespace NS_VMSPEER

// vmspeer: plays the video-management server on the service's link. See
// vmspeer --help and README.md.

#include <cstdio>
#include <string>

#include "core_v2masterlogger.h"
#include "crypt_initialise.h"
#include "crypt_rsawrapper.h"
#include "vmspeer_keys.h"
#include "vmspeer_options.h"
#include "vmspeer_session.h"

namespace {

using namespace NS_VMSPEER;

// The library's warnings and failures on standard error, one line each, when
// asked for; otherwise nothing of the libraries reaches the console, so that
// standard output carries only the tool's own lines.
class StderrLog : public NS_CORE::LogImpl {
public:
    explicit StderrLog(bool show) : d_show(show) {}
    void log(NS_CORE::LogType type, uint32_t, const char* typeName, uint8_t, std::string_view text) override
    {
        if (!d_show || (type != NS_CORE::CRIT && type != NS_CORE::WARN)) return;
        std::string line = "vmspeer: [";
        line += typeName;
        line += "] ";
        line.append(text.data(), text.size());
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

private:
    bool d_show;
};

int usageError(const std::string& error)
{
    std::fprintf(stderr, "vmspeer: %s\n%s\n", error.c_str(), usageLine());
    return EXIT_USAGE;
}

int localError(const std::string& error)
{
    std::fprintf(stderr, "vmspeer: %s\n", error.c_str());
    return EXIT_USAGE;
}

int keygen(const Options& options)
{
    NS_CRYPT::RSAWrapper key;
    std::string error;
    if (!generateKeyFile(options.keyFile, options.bits, options.force, key, error)) return localError(error);
    std::printf("%s\n", key.fingerprint().c_str());
    return EXIT_DONE;
}

int fingerprint(const Options& options)
{
    NS_CRYPT::RSAWrapper key;
    std::string error;
    if (!loadKeyFile(options.keyFile, key, error)) return localError(error);
    std::printf("%s\n", key.fingerprint().c_str());
    return EXIT_DONE;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error)) return usageError(error);
    if (options.command == Options::Command::Help) {
        std::fputs(helpText(), stdout);
        return EXIT_DONE;
    }

    NS_CORE::MasterLogger::instance();
    NS_CORE::MasterLogger::setConsole(NS_CORE::CRIT, false);
    // The logger owns its sink from here on.
    NS_CORE::MasterLogger::setLogImpl(new StderrLog(options.verbose));
    NS_CRYPT::initialise();

    switch (options.command) {
    case Options::Command::Keygen: return keygen(options);
    case Options::Command::Fingerprint: return fingerprint(options);
    case Options::Command::Connect: return runConnect(options);
    default: return usageError("no command");
    }
}

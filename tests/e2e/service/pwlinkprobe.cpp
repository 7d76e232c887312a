// pwlinkprobe: a test client for the service's link that sends what the
// end-to-end tests script, including what a well-behaved server never would.
//
//   pwlinkprobe --key FILE [--host H] [--port P] [--source ADDR]
//               [--heartbeat-ms MS] [--seconds N] [ACTION...]
//
// Actions run in order once the link is up:
//   login USER ENVVAR         type 1 login with the password from $ENVVAR
//   text TYPE TEXT            one message whose first part is TEXT
//   file TYPE PATH            one message whose first part is the file's bytes
//   repeat N TYPE TEXT        N such messages ("%n" in TEXT becomes 1..N)
//   wait MS                   a pause (the loop keeps running)
//   waitfor TYPE TEXT         until a message of TYPE with exactly TEXT arrived
//   close                     ends the link and the run
// Output: one JSON object per line (link_up, received with the bytes in hex
// and as text, heartbeat, sent, link_down, end). Exit code 0 when the run
// ended with the link up or by "close", 2 when the link never came up, 3
// when it was lost.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "com_payloadclient.h"
#include "core_v2masterlogger.h"
#include "crypt_bio.h"
#include "crypt_initialise.h"
#include "crypt_rsawrapper.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "plat_process.h"
#include "xml_xnode.h"

namespace {

std::string jsonText(std::string_view s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf; // bytes, not characters: the hex field is exact
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string hex(std::string_view s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        // High nibble first: byte 0x4a gives "4", then "a".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Set first thing in main, before any emit, so that every "ms" field counts from the start of the
// run.
uint64_t g_start = 0;

// Takes the inside of the object without braces; callers must already have escaped their text with
// jsonText. The flush after each line lets a script reading through a pipe see an event when it
// happens, not when the buffer fills.
void emit(const std::string& fields)
{
    std::string line = "{\"ms\":" + std::to_string(NS_PLAT::tickCountMs() - g_start) + "," + fields + "}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// One scripted step. main fills args with exactly arity(verb) entries, which is what keeps the
// args.at() calls in Probe::step from throwing.
struct Action {
    std::string verb;
    std::vector<std::string> args;
};

class Probe : public NS_COM::PayloadClientOwner {
public:
    Probe(NS_KERN::StdKernel& kernel, std::vector<Action> actions) : d_kernel(kernel), d_actions(std::move(actions))
    {
        // The callback captures this, so the object has to stay where it was built.
        d_step.d_callback = [this] { return step(); };
    }

    void handleLinkUp(NS_COM::PayloadClient*, uint32_t version, const std::string& address) override
    {
        d_up = true;
        emit("\"event\":\"link_up\",\"peer_version\":" + std::to_string(version) +
             ",\"peer_address\":" + jsonText(address));
        d_step.start(0);
    }
    void handlePayload(NS_COM::PayloadClient*, const NS_COM::Payload& p) override
    {
        const std::string text(reinterpret_cast<const char*>(p.data1.data()), p.data1.size());
        d_received.push_back({static_cast<uint8_t>(p.type), text});
        emit("\"event\":\"received\",\"type\":" + std::to_string(p.type) + ",\"length\":" +
             std::to_string(text.size()) + ",\"text\":" + jsonText(text) + ",\"hex\":\"" + hex(text) + "\"");
    }
    void handleHeartbeatReceived(NS_COM::PayloadClient*) override { emit("\"event\":\"heartbeat\""); }
    void handleLinkDown(NS_COM::PayloadClient*, Stage stage, uint32_t status, const std::string& reason) override
    {
        d_down = true;
        emit(std::string("\"event\":\"link_down\",\"stage\":\"") + stageName(stage) +
             "\",\"status\":" + std::to_string(status) + ",\"reason\":" + jsonText(reason));
        d_exit = d_up ? 3 : 2;
        d_kernel.setStillRunning(false);
    }

    // Must be called before the loop runs, since step and send use d_client without a null check.
    // The pointer is not owned; main keeps the client alive until the loop has ended.
    void setClient(NS_COM::PayloadClient* client) { d_client = client; }
    int exitCode() const { return d_exit; }
    bool up() const { return d_up; }

private:
    bool send(uint8_t type, std::string bytes)
    {
        GConstBuf data(bytes.data(), bytes.size());
        const bool ok = d_client->sendPayload(type, std::move(data));
        // Reports the size and outcome but not the content, so a login's password stays out of the
        // output. step ignores the result: a refused send shows up as "ok":false and the script
        // goes on.
        emit("\"event\":\"sent\",\"type\":" + std::to_string(type) + ",\"length\":" + std::to_string(bytes.size()) +
             ",\"ok\":" + (ok ? "true" : "false"));
        return ok;
    }
    // Runs actions until one waits; the timer then comes back.
    bool step()
    {
        // Actions that need no waiting run back to back in one call. A waiting action leaves
        // d_next alone and returns, so the next timer call enters the same action again.
        while (d_next < d_actions.size() && !d_down) {
            const Action& a = d_actions[d_next];
            if (a.verb == "wait") {
                // Zero means no wait is in progress, so the end time is set on first entry only.
                // With "wait 25" entered at 1000 the end is 1025; polls near 1010 and 1020 rearm
                // the timer, and the one near 1030 moves on.
                if (d_waitUntil == 0) d_waitUntil = NS_PLAT::tickCountMs() + std::stoull(a.args.at(0));
                if (NS_PLAT::tickCountMs() < d_waitUntil) {
                    d_step.start(10);
                    return false;
                }
                // Reset so that the next wait action computes its own end time.
                d_waitUntil = 0;
            } else if (a.verb == "waitfor") {
                const auto type = static_cast<uint8_t>(std::stoi(a.args.at(0)));
                bool seen = false;
                // Searches everything received since the start and consumes nothing, so two
                // identical waitfor actions can be met by one message. There is no timeout here:
                // without a match, polling goes on until the deadline or the loss of the link.
                for (const auto& m : d_received) seen = seen || (m.first == type && m.second == a.args.at(1));
                if (!seen) {
                    d_step.start(10);
                    return false;
                }
            } else if (a.verb == "login") {
                // An unset variable is sent as an empty password instead of ending the run.
                const char* password = std::getenv(a.args.at(1).c_str());
                NS_XML::XNode doc("");
                doc.addChild("username", a.args.at(0));
                doc.addChild("password", std::string(password ? password : ""));
                GUniqueBuf xml = doc.save();
                send(1, std::string(reinterpret_cast<const char*>(xml.data()), xml.size()));
            } else if (a.verb == "text") {
                send(static_cast<uint8_t>(std::stoi(a.args.at(0))), a.args.at(1));
            } else if (a.verb == "file") {
                std::ifstream in(a.args.at(1), std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                send(static_cast<uint8_t>(std::stoi(a.args.at(0))), bytes.str());
            } else if (a.verb == "repeat") {
                const int n = std::stoi(a.args.at(0));
                for (int i = 1; i <= n; ++i) {
                    std::string text = a.args.at(2);
                    // Replaces every "%n"; the inserted digits can't form a new one, so the loop
                    // ends. "repeat 3 7 m%n" sends m1, m2 and m3 as type 7, all without returning
                    // to the kernel loop.
                    for (size_t at = text.find("%n"); at != std::string::npos; at = text.find("%n"))
                        text.replace(at, 2, std::to_string(i));
                    send(static_cast<uint8_t>(std::stoi(a.args.at(1))), text);
                }
            } else if (a.verb == "close") {
                d_client->disconnect();
                // Set after disconnect() so that 0 stands even if the call reports the link as
                // down and handleLinkDown stores 3.
                d_exit = 0;
                emit("\"event\":\"closed\"");
                d_kernel.setStillRunning(false);
                ++d_next;
                return false;
            }
            ++d_next;
        }
        return false;
    }

    NS_KERN::StdKernel& d_kernel;
    std::vector<Action> d_actions;
    size_t d_next = 0;
    uint64_t d_waitUntil = 0;
    NS_COM::PayloadClient* d_client = nullptr;
    NS_KERN::RepeatTimer d_step{"pwlinkprobe:step"};
    std::vector<std::pair<uint8_t, std::string>> d_received;
    bool d_up = false;
    bool d_down = false;
    int d_exit = 0;
};

int usage(const char* why)
{
    std::fprintf(stderr,
                 "pwlinkprobe: %s\nusage: pwlinkprobe --key FILE [--host H] [--port P] [--source ADDR] "
                 "[--heartbeat-ms MS] [--seconds N] [ACTION...]\n",
                 why);
    return 1;
}

// Tells main how many command-line words belong to a verb. A new verb needs its count here as well
// as its branch in step; the largest size_t marks an unknown word.
size_t arity(const std::string& verb)
{
    if (verb == "login" || verb == "text" || verb == "file" || verb == "waitfor") return 2;
    if (verb == "repeat") return 3;
    if (verb == "wait") return 1;
    if (verb == "close") return 0;
    return static_cast<size_t>(-1);
}

} // namespace

int main(int argc, char** argv)
{
    g_start = NS_PLAT::tickCountMs();
    std::string keyFile, host = "127.0.0.1", source;
    int port = 34500;
    uint32_t heartbeatMs = 20000;
    double seconds = 30;
    std::vector<Action> actions;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
        if (a == "--key")
            keyFile = value();
        else if (a == "--host")
            host = value();
        else if (a == "--port")
            port = std::atoi(value().c_str());
        else if (a == "--source")
            source = value();
        else if (a == "--heartbeat-ms")
            heartbeatMs = static_cast<uint32_t>(std::atoi(value().c_str()));
        else if (a == "--seconds")
            seconds = std::atof(value().c_str());
        else {
            const size_t n = arity(a);
            if (n == static_cast<size_t>(-1) || i + static_cast<int>(n) > argc - 1)
                return usage(("bad action " + a).c_str());
            Action action{a, {}};
            for (size_t k = 0; k < n; ++k) action.args.push_back(argv[++i]);
            actions.push_back(std::move(action));
        }
    }
    if (keyFile.empty()) return usage("--key is required");

    NS_CORE::MasterLogger::instance();
    NS_CORE::MasterLogger::setConsole(NS_CORE::CRIT, false);
    NS_CRYPT::initialise();
    NS_CRYPT::RSAWrapper key;
    {
        std::ifstream in(keyFile, std::ios::binary);
        std::ostringstream pem;
        pem << in.rdbuf();
        const std::string text = pem.str();
        if (text.empty() || !key.loadPrivateKeyFromBuffer(GBufView(text), std::string()))
            return usage("cannot read the key");
    }

    NS_KERN::StdKernel kernel(0, nullptr);
    Probe probe(kernel, std::move(actions));
    NS_COM::PayloadClient::Config config;
    config.key = std::move(key);
    config.heartbeatPeriod = heartbeatMs;
    auto client = std::make_unique<NS_COM::PayloadClient>(&probe, std::move(config));
    probe.setClient(client.get());
    if (!client->connect(host, static_cast<uint16_t>(port), source)) {
        emit("\"event\":\"link_down\",\"stage\":\"connect\",\"status\":0,\"reason\":" + jsonText(client->error()));
        return 2;
    }
    NS_KERN::RepeatTimer deadline("pwlinkprobe:deadline");
    deadline.d_callback = [&] {
        kernel.setStillRunning(false);
        return false;
    };
    deadline.start(static_cast<int64_t>(seconds * 1000));
    kernel.run();
    const int code = probe.exitCode() != 0 ? probe.exitCode() : (probe.up() ? 0 : 2);
    emit("\"event\":\"end\",\"exit_code\":" + std::to_string(code));
    client.reset();
    return code;
}

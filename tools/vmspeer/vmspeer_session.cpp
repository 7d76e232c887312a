#include "vmspeer_session.h"

#include <chrono>
#include <cstdio>

#include "com_encryptedtcpconnection.h"
#include "comif_servicemessages.h"
#include "core_varargs.h"
#include "rest_types.h"
#include "kern_singleshottimer.h"
#include "kern_stdkernel.h"
#include "vmspeer_documents.h"
#include "vmspeer_keys.h"
#include "vmspeer_password.h"

namespace NS_VMSPEER {

namespace {

using Mode = NS_COMIF::EncryptionPolicy::Mode;
namespace ServiceMessage = NS_COMIF::ServiceMessage;

// Set during static initialisation, before main, so the times in the output count from about the
// start of the process. The steady clock does not jump when the system time is changed.
const auto s_start = std::chrono::steady_clock::now();

std::string bytesText(const GSharedBuf& data)
{
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

std::string hexText(std::string_view bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // char may be signed, so the byte is made unsigned before the shift; otherwise 0xe9 could
        // give a negative index. As unsigned it yields 14 and 9, hence "e9".
        out += hex[static_cast<unsigned char>(c) >> 4];
        out += hex[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

// A text field with, when the bytes are not valid UTF-8, their hex form beside it.
void addText(JsonLine& line, const std::string& text)
{
    line.add("text", text);
    if (!JsonLine::isValidUtf8(text)) line.add("hex", hexText(text));
}

// A double-quoted text for the readable lines, with '"' and '\' escaped and
// control characters shown as \xNN.
std::string quoted(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; a newline, 0x0a,
        // becomes the four characters \x0a.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

int64_t elapsedMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s_start).count();
}

Session::Session(const Options& options, Reporter& reporter, NS_CRYPT::RSAWrapper&& key, std::string&& password)
    : d_options(options), d_reporter(reporter), d_key(std::move(key)), d_password(std::move(password))
{}

Session::~Session()
{
    // The client was given this as its owner, so it is disconnected and destroyed before the
    // members its callbacks use.
    if (d_client) d_client->disconnect();
    d_client.reset();
    wipe(d_password);
}

JsonLine Session::line(const char* event) const
{
    JsonLine l(event);
    l.add("ms", elapsedMs());
    return l;
}

bool Session::start(std::string& error)
{
    NS_COM::PayloadClient::Config config;
    config.mode = d_options.mode;
    if (config.mode == Mode::Encrypted) config.key = std::move(d_key);
    // The service makes a new key at every start, so its key cannot be known
    // beforehand: any key is accepted and its fingerprint shown.
    config.peerFingerprint = NS_CRYPT::FingerprintPolicy(std::string(), NS_CRYPT::FingerprintPolicy::Ignore);
    config.version = d_options.helloVersion;
    config.minimumVersion = d_options.helloMin;
    config.heartbeats = d_options.heartbeat;
    config.heartbeatPeriod = d_options.heartbeatMs;
    d_client = std::make_unique<NS_COM::PayloadClient>(this, std::move(config));
    if (!d_client->connect(d_options.host, static_cast<uint16_t>(d_options.port), d_options.source)) {
        error = "cannot connect to " + d_options.host + ":" + std::to_string(d_options.port) + ": " + d_client->error();
        d_client.reset();
        return false;
    }
    return true;
}

void Session::stop(const char* reason, bool drain)
{
    if (d_finished) return;
    // Draining applies only while the link is up, and this call merely starts the timer: finish()
    // comes later, from drainTick or from handleLinkDown. A second draining request is ignored,
    // while a call without drain closes at once even during a drain.
    if (drain && d_client && d_client->isUp()) {
        if (d_stopping) return;
        d_stopping = true;
        d_stopReason = reason;
        d_drainTimer.d_callback = [this]() { return drainTick(); };
        d_drainTimer.start(DRAIN_TICK_MS);
        return;
    }
    closeNow(reason);
}

bool Session::drainTick()
{
    // The queue counts what the link has not yet handed to the socket layer
    // below it; a few quiet ticks in a row give that layer its turns too.
    ++d_drainTicks;
    // Counts ticks in a row with an empty queue; any queued byte starts again at 0. Queue sizes of
    // 40, 0, 0, 0 give 0, 1, 2, 3, and the fourth tick closes the link.
    d_quietTicks = d_client && d_client->queuedBytes() == 0 ? d_quietTicks + 1 : 0;
    // DRAIN_MAX_MS bounds the wait, so a service that stops reading cannot hold up the end of the
    // run. Returning true asks for another tick.
    if (d_quietTicks < 3 && d_drainTicks * DRAIN_TICK_MS < DRAIN_MAX_MS) return true;
    // Tells closeNow and handleLinkDown not to stop the timer from inside its own callback; the
    // false returned below ends it instead.
    d_inDrainTick = true;
    closeNow(d_stopReason);
    d_inDrainTick = false;
    return false;
}

void Session::closeNow(const std::string& reason)
{
    if (d_finished) return;
    if (!d_inDrainTick) d_drainTimer.stop();
    if (d_client) d_client->disconnect();
    // A link that came up makes this a successful end; otherwise the exit code is EXIT_NOT_UP, and
    // the failure line depends on whether the deadline or something else ended the run.
    if (d_wasUp) {
        finish(EXIT_DONE, reason);
        return;
    }
    d_failureLine = reason == "seconds" ? "the link did not come up in time" : "interrupted before the link came up";
    finish(EXIT_NOT_UP, reason);
}

void Session::finish(int exitCode, const std::string& reason)
{
    // The first outcome stands: a report arriving after the first finish() changes neither the
    // exit code nor the reason.
    if (d_finished) return;
    d_finished = true;
    d_exitCode = exitCode;
    d_endReason = reason;
    wipe(d_password);
    if (d_onFinished) d_onFinished();
}

void Session::handleConnected(NS_COM::PayloadClient* client)
{
    JsonLine l = line("connected");
    l.add("host", d_options.host).add("port", d_options.port).add("service", client->name());
    d_reporter.event(l, "connected to " + client->name());
}

void Session::handlePrefix(NS_COM::PayloadClient*, Mode mode)
{
    const std::string name(NS_COMIF::EncryptionPolicy::modeName(mode));
    JsonLine l = line("prefix");
    l.add("mode", name);
    std::string plain = "prefix " + name;
    if (mode == Mode::Legacy) {
        l.addNull("magic");
        plain += " (none)";
    } else {
        // The magic as a number, and its bytes in the order they travel (u32 LE).
        using NS_COM::EncryptedTcpConnection;
        const uint32_t magic =
            mode == Mode::Raw ? EncryptedTcpConnection::RAW_MAGIC : EncryptedTcpConnection::ENCRYPT_MAGIC;
        // A value of 0x11223344 would show as "0x11223344" in JSON and as (44 33 22 11) in the
        // plain line, lowest byte first.
        l.add("magic", NS_CORE::VarArgs::format("0x%08x", magic));
        plain += NS_CORE::VarArgs::format(" (%02x %02x %02x %02x)", magic & 0xFF, (magic >> 8) & 0xFF,
                                          (magic >> 16) & 0xFF, magic >> 24);
    }
    d_reporter.event(l, plain);
}

void Session::handleLinkUp(NS_COM::PayloadClient* client, uint32_t peerVersion, const std::string& peerAddress)
{
    // closeNow chooses between EXIT_DONE and EXIT_NOT_UP by this flag, which stays set once the
    // link has been up.
    d_wasUp = true;
    JsonLine l = line("link_up");
    l.add("peer_version", peerVersion).add("peer_address", peerAddress);
    std::string plain = "link up: service version " + std::to_string(peerVersion) + ", hello address " +
                        (peerAddress.empty() ? std::string("none") : peerAddress);
    const std::string cipher = client->cipherName();
    if (!cipher.empty()) {
        const std::string fingerprint = client->peerFingerprint();
        l.add("cipher", cipher).add("service_fingerprint", fingerprint);
        plain += ", cipher " + cipher + ", service key " + fingerprint;
    }
    d_reporter.event(l, plain);
    if (d_options.hasUser) sendLogin();
}

void Session::sendLogin()
{
    GConstBuf doc(buildLogin(d_options.user, d_password));
    // The document's bytes are the only copy kept past this point; they are
    // released as soon as the link has written them.
    wipe(d_password);
    if (!d_client->sendPayload(ServiceMessage::LOGIN, std::move(doc))) {
        std::fprintf(stderr, "vmspeer: the login could not be sent\n");
        return;
    }
    JsonLine l = line("sent");
    l.add("type", ServiceMessage::LOGIN).add("kind", "login").add("user", d_options.user);
    d_reporter.event(l, "sent login for user " + quoted(d_options.user));
}

void Session::sendCommands()
{
    if (d_commandsSent) return;
    d_commandsSent = true;
    for (const CommandSpec& command : d_options.commands) {
        if (!d_client || !d_client->isUp()) return;
        if (!d_client->sendPayload(ServiceMessage::COMMAND, GConstBuf(buildCommand(command)))) {
            std::fprintf(stderr, "vmspeer: command %d:%s could not be sent\n", command.id,
                         commandName(command.command));
            continue;
        }
        JsonLine l = line("sent");
        l.add("type", ServiceMessage::COMMAND)
            .add("kind", "command")
            .add("id", command.id)
            .add("command", command.command)
            .add("name", commandName(command.command))
            .add("time", command.seconds);
        d_reporter.event(l, "sent command " + std::string(commandName(command.command)) + " (" +
                                std::to_string(command.command) + ") to device " + std::to_string(command.id) +
                                ", time " + std::to_string(command.seconds));
    }
}

void Session::handlePayload(NS_COM::PayloadClient*, const NS_COM::Payload& payload)
{
    switch (payload.type) {
    case ServiceMessage::STATUS:
        if (showText(payload, "status") == NS_COMIF::ServiceStatus::LOGIN_SUCCEEDED) sendCommands();
        break;
    case ServiceMessage::EVENT: showText(payload, "event"); break;
    case ServiceMessage::DEVICE: showDevice(payload); break;
    default: {
        JsonLine l = line("received");
        l.add("type", payload.type)
            .add("kind", "other")
            .add("length1", payload.length1)
            .add("length2", payload.length2)
            .add("length3", payload.length3);
        d_reporter.event(l, "message type " + std::to_string(payload.type) + ": parts of " +
                                std::to_string(payload.length1) + ", " + std::to_string(payload.length2) + " and " +
                                std::to_string(payload.length3) + " bytes");
    }
    }
}

std::string Session::showText(const NS_COM::Payload& payload, const char* kind)
{
    const std::string text = bytesText(payload.data1);
    JsonLine l = line("received");
    l.add("type", payload.type).add("kind", kind);
    addText(l, text);
    d_reporter.event(l, std::string(kind) + ": " + text);
    return text;
}

void Session::showDevice(const NS_COM::Payload& payload)
{
    Device device;
    std::string error;
    JsonLine l = line("received");
    l.add("type", ServiceMessage::DEVICE).add("kind", "device");
    if (!decodeDevice(GBufView(payload.data1.data(), payload.data1.size()), device, error)) {
        const std::string text = bytesText(payload.data1);
        l.add("error", error);
        addText(l, text);
        d_reporter.event(l, "device document not understood (" + error + "): " + quoted(text));
        return;
    }
    l.add("name", device.name).add("id", device.id).add("device_type", device.type).add("status", device.status);
    d_reporter.event(l, "device: name=" + quoted(device.name) + " id=" + std::to_string(device.id) +
                            " type=" + std::to_string(device.type) + " status=" + std::to_string(device.status));
}

void Session::handleHeartbeatSent(NS_COM::PayloadClient*)
{
    JsonLine l = line("heartbeat");
    l.add("direction", "sent");
    d_reporter.event(l, "heartbeat sent");
}

void Session::handleHeartbeatReceived(NS_COM::PayloadClient*)
{
    JsonLine l = line("heartbeat");
    l.add("direction", "received");
    d_reporter.event(l, "heartbeat received");
}

void Session::handleLinkDown(NS_COM::PayloadClient*, Stage stage, uint32_t status, const std::string& reason)
{
    // Any stage other than Up counts as a refusal and leads to EXIT_REFUSED, while Up leads to
    // EXIT_LOST, unless a drain was already under way.
    const bool refused = stage != Stage::Up;
    const char* phase = NS_COM::PayloadClientOwner::stageName(stage);
    JsonLine l = line("link_down");
    l.add("reason", reason).add("status", status).add("phase", phase).addBool("refused", refused);
    d_reporter.event(l, std::string("link down (") + phase + "): " + reason);
    if (d_stopping) {
        // The time was up while the link was: the run ended as asked.
        if (!d_inDrainTick) d_drainTimer.stop();
        finish(EXIT_DONE, d_stopReason);
    } else if (stage == Stage::Connect) {
        d_failureLine = "cannot connect to " + d_options.host + ":" + std::to_string(d_options.port) + ": " + reason;
        finish(EXIT_REFUSED, "link down");
    } else if (refused) {
        // A service that does not accept the key simply closes the connection
        // during the handshake: say what to check.
        const bool closed = status == static_cast<uint32_t>(NS_COMIF::StatusCode::LINK_DOWN);
        std::string when = stage == Stage::Prefix ? "at the mode prefix" : "during the handshake";
        // The hint needs all three: the handshake stage, a plain close as status, and encrypted
        // mode, the only one for which runConnect loads a key.
        if (stage == Stage::Handshake && closed && d_options.mode == PrefixMode::Encrypted)
            when += " (is this key's fingerprint the service's vms_fingerprint?)";
        d_failureLine = "the service refused the link " + when + ": " + reason;
        finish(EXIT_REFUSED, "link down");
    } else {
        d_failureLine = "the link was lost: " + reason;
        finish(EXIT_LOST, "link down");
    }
}

int runConnect(const Options& options)
{
    std::string error;
    NS_CRYPT::RSAWrapper key;
    if (options.mode == PrefixMode::Encrypted && !loadKeyFile(options.keyFile, key, error)) {
        std::fprintf(stderr, "vmspeer: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    std::string password;
    if (options.hasUser) {
        // parseOptions let through exactly one source, so an empty passwordEnv means that the file
        // is the one given.
        const bool ok = options.passwordEnv.empty() ? passwordFromFile(options.passwordFile, password, error)
                                                    : passwordFromEnv(options.passwordEnv, password, error);
        // Both texts are checked before any connection is made, and a password that fails is wiped
        // before leaving.
        if (!ok || !checkCredentialText(options.user, "the user name", error) ||
            !checkCredentialText(password, "the password", error)) {
            wipe(password);
            std::fprintf(stderr, "vmspeer: %s\n", error.c_str());
            return EXIT_USAGE;
        }
    }

    // The kernel sees none of the tool's options.
    char name[] = "vmspeer";
    char* argv[] = {name, nullptr};
    NS_KERN::StdKernel kernel(1, argv);
    Reporter reporter(stdout, options.json);
    int exitCode = EXIT_USAGE;
    std::string endReason;
    std::string failure;
    {
        // The order of declaration matters: deadline holds a reference to session and is destroyed
        // before it, and both go before the kernel they run in.
        Session session(options, reporter, std::move(key), std::move(password));
        session.d_onFinished = [&kernel]() { kernel.setStillRunning(false); };
        NS_KERN::SingleShotTimer deadline("vmspeer:seconds");
        deadline.d_callback = [&session]() { session.stop("seconds", true); };
        if (!session.start(error)) {
            std::fprintf(stderr, "vmspeer: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        // Adding 0.5 rounds to the nearest millisecond: 0.0016 s gives 2.1 and so 2 ms. A negative
        // value means no deadline, while 0 still arms the timer.
        if (options.seconds >= 0) deadline.start(static_cast<uint32_t>(options.seconds * 1000.0 + 0.5));
        kernel.run();
        // The loop also stops for Ctrl-C and the termination signals.
        if (!session.finished()) session.stop("signal");
        deadline.stop();
        // Copied out now because the Session ends with this block, and the end line and the return
        // value need them.
        exitCode = session.exitCode();
        endReason = session.endReason();
        failure = session.failureLine();
    }
    JsonLine l("end");
    l.add("ms", elapsedMs()).add("reason", endReason).add("exit_code", exitCode);
    reporter.event(l, "end (" + endReason + "), exit code " + std::to_string(exitCode));
    if (!failure.empty()) std::fprintf(stderr, "vmspeer: %s\n", failure.c_str());
    return exitCode;
}

} // namespace NS_VMSPEER

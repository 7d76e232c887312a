#pragma once
// Session: one link to the service as the video-management server runs it,
// on the calling thread's kernel. It reports every event of the link through
// the Reporter, sends the login once the link is up and the commands once
// the service has answered "Server login succeeded", and decides the exit
// code from how the link ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "com_payloadclient.h"
#include "crypt_rsawrapper.h"
#include "kern_repeattimer.h"
#include "vmspeer_options.h"
#include "vmspeer_reporter.h"

namespace NS_VMSPEER {

class Session : public NS_COM::PayloadClientOwner {
public:
    // key: the server's private key (Encrypted mode); password: used only for
    // the login document and wiped when the session ends.
    Session(const Options& options, Reporter& reporter, NS_CRYPT::RSAWrapper&& key, std::string&& password);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts connecting; false with a reason in error for a local failure.
    [[nodiscard]] bool start(std::string& error);
    // Ends the run from outside (the time is up, a signal): the link is
    // closed without a link-down event. reason: "seconds" or "signal". With
    // drain, a link that is up is closed only once what was sent has left
    // (at most DRAIN_MAX_MS later), so that a command sent just before the
    // end still reaches the service.
    void stop(const char* reason, bool drain = false);

    static constexpr uint32_t DRAIN_TICK_MS = 10;
    static constexpr uint32_t DRAIN_MAX_MS = 1000;

    // Called once the link has ended (from inside the link's callback).
    std::function<void()> d_onFinished;

    bool finished() const { return d_finished; }
    bool wasUp() const { return d_wasUp; }
    int exitCode() const { return d_exitCode; }
    // Why the run ended: "seconds", "signal" or "link down".
    const std::string& endReason() const { return d_endReason; }
    // The line for standard error when the run failed; empty otherwise.
    const std::string& failureLine() const { return d_failureLine; }

    // Link events.
    void handleConnected(NS_COM::PayloadClient* client) override;
    void handlePrefix(NS_COM::PayloadClient* client, NS_COMIF::EncryptionPolicy::Mode mode) override;
    void handleLinkUp(NS_COM::PayloadClient* client, uint32_t peerVersion, const std::string& peerAddress) override;
    void handlePayload(NS_COM::PayloadClient* client, const NS_COM::Payload& payload) override;
    void handleHeartbeatSent(NS_COM::PayloadClient* client) override;
    void handleHeartbeatReceived(NS_COM::PayloadClient* client) override;
    void handleLinkDown(NS_COM::PayloadClient* client, Stage stage, uint32_t status,
                        const std::string& reason) override;

private:
    JsonLine line(const char* event) const;
    void sendLogin();
    void sendCommands();
    // A status text or an event line as it came; returns the text.
    std::string showText(const NS_COM::Payload& payload, const char* kind);
    void showDevice(const NS_COM::Payload& payload);
    void finish(int exitCode, const std::string& reason);
    void closeNow(const std::string& reason);
    bool drainTick();

    const Options& d_options;
    Reporter& d_reporter;
    NS_CRYPT::RSAWrapper d_key;
    std::string d_password;
    std::unique_ptr<NS_COM::PayloadClient> d_client;
    bool d_wasUp = false;
    bool d_commandsSent = false;
    bool d_finished = false;
    bool d_stopping = false;
    bool d_inDrainTick = false;
    std::string d_stopReason;
    uint32_t d_drainTicks = 0;
    uint32_t d_quietTicks = 0;
    NS_KERN::RepeatTimer d_drainTimer{"vmspeer:drain"};
    int d_exitCode = EXIT_NOT_UP;
    std::string d_endReason;
    std::string d_failureLine;
};

// Runs connect with the options; the result is the exit code.
int runConnect(const Options& options);

// Milliseconds since the process started (the "ms" field of the JSON lines).
int64_t elapsedMs();

} // namespace NS_VMSPEER

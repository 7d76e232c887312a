#pragma once
// TestEndpoint: the accepting side of the link, built from the link library
// as the service builds it (a listener and one payload connection per
// accepted socket), on a kernel thread of its own, listening on an ephemeral
// port of 127.0.0.1. It plays a small script: on link up it sends
// "Tcp Connection Successfull."; on a login it answers with a status text,
// the device documents and the event lines of the script; it records every
// message it receives so that a test can check what the peer sent.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comif_encryptionpolicy.h"
#include "crypt_rsawrapper.h"
#include "plat_socket.h"

namespace NS_VMSPEER_TEST {

struct Script {
    NS_COMIF::EncryptionPolicy::Mode mode = NS_COMIF::EncryptionPolicy::Mode::Encrypted;
    // The fingerprint expected of the peer's key (Encrypted mode).
    std::string peerFingerprint;
    // Closes the link when the login arrives: the peer, which sends it once
    // its own link is up, then loses a link that was up.
    bool closeOnLogin = false;
    // Answers a login with this status text, then the devices and the events.
    std::string loginAnswer = "Server login succeeded";
    std::vector<std::string> devices;
    std::vector<std::string> events;
    // Further messages after the events: type and first part.
    std::vector<std::pair<uint8_t, std::string>> more;
    // The endpoint's own heartbeat period.
    uint32_t heartbeatPeriod = 20000;
};

struct Received {
    uint32_t type;
    std::string data1;
};

class TestEndpoint {
public:
    explicit TestEndpoint(Script script);
    ~TestEndpoint();
    TestEndpoint(const TestEndpoint&) = delete;
    TestEndpoint& operator=(const TestEndpoint&) = delete;

    uint16_t port() const { return d_port; }
    const std::string& serviceFingerprint() const { return d_serviceFingerprint; }

    int accepted() const;
    int linkUps() const;
    int linkDowns() const;
    std::vector<Received> received() const;
    // Waits until the condition holds or the deadline passes (seconds).
    bool waitFor(const std::function<bool()>& condition, double seconds = 10) const;

    // A device document as the service writes it.
    static std::string deviceDocument(const std::string& name, int id, int type, int status);

private:
    class Owner;
    void run();

    Script d_script;
    std::string d_serviceFingerprint;
    std::thread d_thread;
    std::atomic<bool> d_stop{false};
    uint16_t d_port = 0;
    mutable std::mutex d_mutex;
    mutable std::condition_variable d_changed;
    bool d_ready = false;
    int d_accepted = 0;
    int d_linkUps = 0;
    int d_linkDowns = 0;
    std::vector<Received> d_received;
};

} // namespace NS_VMSPEER_TEST

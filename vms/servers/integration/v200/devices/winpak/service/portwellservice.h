#pragma once
// PortwellService: the service's one working object, on the kernel thread.
// It listens on TCP port 34500 for the video-management server, keeps at
// most one link to it, takes the server's WinPak credentials from the link,
// logs in to WinPak through a VelWinPakWrapper (retried every 5 s), sends the
// device list, forwards WinPak's event lines, carries out door and output
// commands, and ends and renews the WinPak login when WinPak restarts or the
// link goes down.
//
// Message types of the link and the status texts: comif_servicemessages.h
// (in: login, command; out: status text, WinPak event line, device). Other
// types from the server are ignored.
//
// Only a link that is up counts: an accepted connection is pending until its
// key is checked and the hellos are exchanged. Pending connections hold no
// slot; one that is not up within 10 s is closed, and at most 8 are pending
// at once (the oldest makes room for a newcomer). While a link is up, a
// connection from another address is closed at once, and one from the same
// address replaces the link only once it is up itself.
//
// States of the service, and what runs in each:
//
//   state       link  WinPak login      event poll  login retry  restart wait
//   idle        none  none              off         off          off (1)
//   linked      up    none              off         off          off
//   retrying    up    none              off         on           off
//   logged in   up    made (wrapper)    on          on (2)       off
//   restarting  up    none              off         off          on
//
//   (1) a restart wait that ran when the link went down goes on; a link that
//       comes up meanwhile is restarting.
//   (2) its ticks do nothing while the wrapper exists.
//
// What moves between them:
//   idle        -> linked      a connection comes up (key checked, hellos exchanged)
//   linked      -> logged in   login message; wStart succeeds and the device list
//                              is sent whole
//   linked      -> retrying    login message; wStart fails, or the device list is
//                              empty or shows the Communication Server offline
//   retrying    -> logged in   a retry tick logs in the same way
//   logged in   -> restarting  a poll finds WinPak's three servers offline
//                              ("Reset Wrapper" is sent)
//   restarting  -> retrying    the restart wait ends; the next tick logs in
//   any up      -> linked      the same server's new link comes up (restarting
//                              stays restarting: its wait goes on); the event
//                              poll is left on, its ticks doing nothing without
//                              a wrapper until the next login
//   any         -> idle        the link goes down
// A login message while restarting only stores the credentials. One with an
// empty user name leaves an unstarted wrapper: the ticks do nothing until
// the link goes down.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "com_payloadconnection.h"
#include "core_gconstbuf.h"
#include "kern_deletelater.h"
#include "kern_repeattimer.h"
#include "kutl_tcplisten.h"
#include "plat_socket.h"
#include "core_sitename.h"
#include "velwinpakwrapper.h"

class PortwellService : public NS_KUTL::TcpListenOwner, public NS_COM::PayloadConnectionOwner {
public:
    static constexpr uint32_t PORT = 34500;
    static constexpr uint32_t HELLO_MAGIC = 0xBEEFFEED;
    static constexpr uint32_t HELLO_VERSION = 1;
    static constexpr uint32_t HELLO_MIN_VERSION = 0;

    static constexpr int64_t POLL_PERIOD_MS = 250;
    static constexpr int64_t LOGIN_RETRY_MS = 5000;
    static constexpr int64_t RESTART_WAIT_MS = 60000;
    static constexpr int64_t PENDING_TIMEOUT_MS = 10000;
    static constexpr size_t MAX_PENDING = 8;

    PortwellService();
    ~PortwellService() override;
    PortwellService(const PortwellService&) = delete;
    PortwellService& operator=(const PortwellService&) = delete;

    // Listens on TCP port 34500 (all IPv4 interfaces), retrying with back-off.
    void start();

    // NS_KUTL::TcpListenOwner
    void handleSocketAvailable(NS_KUTL::TcpListen* listener, NS_KERN::SOCKET socket, const sockaddr* peer,
                               int peerLength) override;

    // NS_COM::PayloadConnectionOwner
    void handlePayload(NS_COM::PayloadConnection* connection, const NS_COM::Payload& payload) override;
    void handleLinkUp(NS_COM::PayloadConnection* connection, uint32_t peerVersion) override;
    void handleLinkDown(NS_COM::PayloadConnection* connection) override;
    void handleSendReady(NS_COM::PayloadConnection*) override {}
    void handleSendQueueLow(NS_COM::PayloadConnection*, uint32_t) override {}

    // Makes the accepted socket a pending connection that becomes the link
    // once its hello exchange completes.
    void connect(NS_KERN::SOCKET socket, const sockaddr_in* peer);

    // One login attempt at WinPak, if none is made.
    void startApi();
    // Clears the three offline flags and stops the restart wait.
    void resetRestartParameters();
    // The restart wait is over.
    void handleRestartTimer();
    // True when all three offline flags are set.
    bool isWinpakRestarting() const;

    // Sends WinPak's device list; called after a successful login.
    void parseDeviceList();
    // The poll timer's callback: forwards new event lines and runs the
    // restart sequence.
    void pollLog();
    // Reads one event line for the offline flags.
    void parseRestartDetection(std::string_view line);
    // Carries out one command message.
    void processCommand(const GConstBuf& data);

    // --- State, for tests and diagnostics ----------------------------------
    bool hasLink() const { return d_connection != nullptr; }
    size_t pendingCount() const { return d_pending.size(); }
    bool hasWrapper() const { return d_wrapper != nullptr; }
    const std::string& clientAddress() const { return d_clientAddress; }
    const std::string& username() const { return d_username; }
    bool communicationServerOffline() const { return d_communicationServerOffline; }
    bool guardTourServerOffline() const { return d_guardTourServerOffline; }
    bool scheduleServerOffline() const { return d_scheduleServerOffline; }
    const NS_KERN::RepeatTimer& pollTimer() const { return d_pollTimer; }
    const NS_KERN::RepeatTimer& loginTimer() const { return d_loginTimer; }
    const NS_KERN::RepeatTimer& restartTimer() const { return d_restartTimer; }
    const NS_KUTL::TcpListen* listener() const { return d_listener.get(); }

    // Settings that tests lower or move; the service keeps the defaults.
    void setPort(uint32_t port, uint32_t address = INADDR_ANY)
    {
        d_port = port;
        d_address = address;
    }
    void setRestartWait(int64_t ms) { d_restartWaitMs = ms; }
    void setLoginRetry(int64_t ms) { d_loginRetryMs = ms; }
    void setPendingTimeout(int64_t ms) { d_pendingTimeoutMs = ms; }

protected:
    // Called with each message of the link before it is handled; nothing
    // here. A test derives from the service to make handling fail.
    virtual void inspectPayload(const NS_COM::Payload&) {}

private:
    struct Pending {
        std::unique_ptr<NS_COM::PayloadConnection> connection;
        std::string address;
        uint64_t acceptedMs = 0;
    };

    // Sends one message whose first part holds bytes; false without a link.
    bool send(uint8_t type, std::string_view bytes);
    bool send(uint8_t type, GConstBuf&& data);
    // Runs one call into the bridge library and returns its result.
    template <typename Call>
    auto callBridge(Call&& call) -> decltype(call());
    // Ends the WinPak login, if any.
    void destroyWrapper();
    // Stops the event poll and ends the WinPak login.
    void endLogin();
    // The link-down handling of the current link.
    void dropLink();
    // Closes pending connections that have waited too long.
    void checkPending();
    // Removes a pending connection from the list; null when it is not pending.
    std::unique_ptr<NS_COM::PayloadConnection> takePending(NS_COM::PayloadConnection* connection,
                                                           std::string* address = nullptr);
    // Closes a connection that is not (or no longer) the link, on a later pass.
    void discard(std::unique_ptr<NS_COM::PayloadConnection>&& connection);

    std::unique_ptr<NS_COM::PayloadConnection> d_connection;
    std::unique_ptr<NS_KUTL::TcpListen> d_listener;
    NS_KERN::RepeatTimer d_pollTimer{PW_SITE_LINE};
    NS_KERN::RepeatTimer d_loginTimer{PW_SITE_LINE};
    NS_KERN::RepeatTimer d_restartTimer{PW_SITE_LINE};
    std::unique_ptr<VelWinPakWrapper> d_wrapper;
    NS_KERN::DeleteLater d_deleteLater;
    std::string d_clientAddress;
    std::string d_username;
    std::string d_password;
    bool d_communicationServerOffline = false;
    bool d_guardTourServerOffline = false;
    bool d_scheduleServerOffline = false;

    // Connections accepted and not yet up, oldest first.
    std::deque<Pending> d_pending;
    NS_KERN::RepeatTimer d_pendingTimer{PW_SITE_LINE};

    uint32_t d_port = PORT;
    uint32_t d_address = INADDR_ANY;
    int64_t d_restartWaitMs = RESTART_WAIT_MS;
    int64_t d_loginRetryMs = LOGIN_RETRY_MS;
    int64_t d_pendingTimeoutMs = PENDING_TIMEOUT_MS;
};

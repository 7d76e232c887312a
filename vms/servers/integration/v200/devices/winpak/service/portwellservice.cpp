#include "portwellservice.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "comif_servicemessages.h"
#include "core_assert.h"
#include "core_string.h"
#include "core_v2masterlogger.h"
#include "core_varargs.h"
#include "kern_dispatchguard_inline.h"
#include "plat_process.h"
#include "xml_xnode.h"

namespace ServiceMessage = NS_COMIF::ServiceMessage;
namespace ServiceStatus = NS_COMIF::ServiceStatus;
using NS_CORE::INFO;
using NS_CORE::WARN;

namespace {

// Rate-limit policies: one line with the same text per 60 s, per 900 s.
constexpr NS_CORE::LogRPolicy PER_MINUTE = 6;
constexpr NS_CORE::LogRPolicy PER_QUARTER_HOUR = 8;

// Gives an empty text for a null peer, so callers can log the result before they have checked the
// address.
std::string dotted(const sockaddr_in* peer)
{
    char ip[INET_ADDRSTRLEN] = "";
    if (peer == nullptr || ::inet_ntop(AF_INET, &peer->sin_addr, ip, sizeof ip) == nullptr) return std::string();
    return ip;
}

bool isOfflineState(std::string_view status)
{
    // Searches the text, so a code counts with other words around it. parseDeviceList tests the
    // same two codes as numbers.
    return status.find("801") != std::string_view::npos || status.find("701") != std::string_view::npos;
}

} // namespace

PortwellService::PortwellService()
{
    // The callbacks are set here, but each timer is started later, by the step that needs it.
    d_pollTimer.d_callback = [this] {
        pollLog();
        return true;
    };
    d_loginTimer.d_callback = [this] {
        startApi();
        return true;
    };
    d_restartTimer.d_callback = [this] {
        handleRestartTimer();
        return true;
    };
    d_pendingTimer.d_callback = [this] {
        checkPending();
        // Ends the timer once nothing is waiting; connect() starts it again for the next
        // connection.
        return !d_pending.empty();
    };
    LOG(INFO, "");
}

PortwellService::~PortwellService()
{
    // Pending connections go first; the members then go in reverse order of
    // declaration: the login (its wrapper ends it), the timers, the listener
    // and the link.
    d_pendingTimer.stop();
    d_pending.clear();
}

void PortwellService::start()
{
    GASSERT(d_connection == nullptr);
    d_listener = std::make_unique<NS_KUTL::TcpListen>(this);
    d_listener->listen(d_port, d_address);
}

// --- Connections ---------------------------------------------------------------

void PortwellService::handleSocketAvailable(NS_KUTL::TcpListen*, NS_KERN::SOCKET socket, const sockaddr* peer,
                                            int peerLength)
{
    const sockaddr_in* in =
        peerLength >= static_cast<int>(sizeof(sockaddr_in)) && peer != nullptr && peer->sa_family == AF_INET
            ? reinterpret_cast<const sockaddr_in*>(peer)
            : nullptr;
    const std::string address = dotted(in);
    LOGF(INFO, "Incomming connection from: %s", address);
    if (in == nullptr) {
        LOG(WARN, "not an IPv4 peer - closing the connection");
        NS_PLAT::closesocket(socket);
        return;
    }
    // While a link is up, only its own address may connect again.
    if (d_connection && address != d_clientAddress) {
        NS_PLAT::closesocket(socket);
        return;
    }
    connect(socket, in);
}

void PortwellService::connect(NS_KERN::SOCKET socket, const sockaddr_in* peer)
{
    const std::string address = dotted(peer);
    LOGF(INFO, "Opening connection with client: %s", address);
    // New entries go to the back, so the front is the oldest. Dropping it before the push keeps
    // the queue within MAX_PENDING.
    if (d_pending.size() >= MAX_PENDING) {
        Pending oldest = std::move(d_pending.front());
        d_pending.pop_front();
        LOGF(INFO, "closing the connection from %s, still not up, to make room for a new one", oldest.address);
        discard(std::move(oldest.connection));
    }
    auto connection = std::make_unique<NS_COM::PayloadConnection>(this, HELLO_MAGIC, HELLO_VERSION, HELLO_MIN_VERSION);
    // The move below empties connection, hence the raw pointer. The entry is queued before
    // setConnection because link events are matched to their entry by this pointer.
    NS_COM::PayloadConnection* raw = connection.get();
    d_pending.push_back(Pending{std::move(connection), address, NS_PLAT::tickCountMs()});
    // A timeout of 200 ms is checked every 200 ms; one of 30000 ms is checked every second, so a
    // connection may outlive it by up to a second.
    if (!d_pendingTimer.isRunning()) d_pendingTimer.start(std::min<int64_t>(1000, d_pendingTimeoutMs));
    // Starts the mode prefix, the cipher channel and the hello. A socket the
    // link cannot take is reported as a link down on a later pass.
    raw->setConnection(socket, peer);
}

void PortwellService::checkPending()
{
    const uint64_t now = NS_PLAT::tickCountMs();
    while (!d_pending.empty() && now - d_pending.front().acceptedMs >= static_cast<uint64_t>(d_pendingTimeoutMs)) {
        Pending expired = std::move(d_pending.front());
        d_pending.pop_front();
        LOGF(INFO, "closing the connection from %s: not up within %d ms", expired.address, d_pendingTimeoutMs);
        discard(std::move(expired.connection));
    }
}

// Moves a connection out of the waiting list and hands its ownership to the caller. Null means it
// was not waiting, which is how the link handlers tell a new link from the current one.
std::unique_ptr<NS_COM::PayloadConnection> PortwellService::takePending(NS_COM::PayloadConnection* connection,
                                                                        std::string* address)
{
    for (auto it = d_pending.begin(); it != d_pending.end(); ++it) {
        if (it->connection.get() != connection) continue;
        std::unique_ptr<NS_COM::PayloadConnection> taken = std::move(it->connection);
        if (address) *address = std::move(it->address);
        d_pending.erase(it);
        if (d_pending.empty()) d_pendingTimer.stop();
        return taken;
    }
    return nullptr;
}

// Closes a connection but leaves its deletion to d_deleteLater: handleLinkUp calls this for the
// very connection whose callback is still running, and destroying it there would pull the object
// from under its own call.
void PortwellService::discard(std::unique_ptr<NS_COM::PayloadConnection>&& connection)
{
    if (!connection) return;
    connection->disconnect();
    d_deleteLater.add(std::move(connection));
}

void PortwellService::handleLinkUp(NS_COM::PayloadConnection* connection, uint32_t)
{
    LOG(INFO, "");
    std::string address;
    std::unique_ptr<NS_COM::PayloadConnection> up = takePending(connection, &address);
    if (!up) {
        CHECKF(connection == d_connection.get());
        return;
    }
    if (d_connection) {
        if (address != d_clientAddress) {
            LOGF(INFO, "closing the connection from %s: %s is linked", address, d_clientAddress);
            discard(std::move(up));
            return;
        }
        // The same server reconnected: its new link replaces the old one.
        LOGF(INFO, "connection from %s replaces the current link", address);
        destroyWrapper();
        d_loginTimer.stop();
        discard(std::move(d_connection));
    }
    d_connection = std::move(up);
    d_clientAddress = address;
    send(ServiceMessage::STATUS, ServiceStatus::LINK_UP);
}

void PortwellService::handleLinkDown(NS_COM::PayloadConnection* connection)
{
    LOG(INFO, "");
    // A connection that goes down while still waiting leaves the current link and the WinPak
    // session alone.
    if (std::unique_ptr<NS_COM::PayloadConnection> pending = takePending(connection)) {
        d_deleteLater.add(std::move(pending));
        return;
    }
    // A link that was replaced or discarded earlier matches neither case, so its late event is
    // ignored.
    if (connection == nullptr || connection != d_connection.get()) return;
    dropLink();
}

void PortwellService::dropLink()
{
    if (d_connection) d_deleteLater.add(std::move(d_connection));
    d_loginTimer.stop();
    if (d_wrapper) {
        resetRestartParameters();
        endLogin();
    }
}

template <typename Call>
auto PortwellService::callBridge(Call&& call) -> decltype(call())
{
    // The bridge library writes its own lines to standard output: flushing
    // on both sides of the call keeps them in order with the service's.
    struct FlushAfter {
        ~FlushAfter() { std::fflush(stdout); }
    };
    std::fflush(stdout);
    const FlushAfter after{};
    return call();
}

void PortwellService::destroyWrapper()
{
    if (!d_wrapper) return;
    callBridge([this] { d_wrapper.reset(); });
}

void PortwellService::endLogin()
{
    d_pollTimer.stop();
    destroyWrapper();
}

bool PortwellService::send(uint8_t type, std::string_view bytes)
{
    return send(type, GConstBuf(bytes.data(), bytes.size()));
}

bool PortwellService::send(uint8_t type, GConstBuf&& data)
{
    // The callers here ignore the result, so a status or event sent without a link is simply
    // dropped.
    if (!d_connection) return false;
    GConstBuf none2;
    GConstBuf none3;
    return d_connection->sendPayload(type, data, none2, none3);
}

// --- Messages ------------------------------------------------------------------

void PortwellService::handlePayload(NS_COM::PayloadConnection* connection, const NS_COM::Payload& payload)
{
    if (connection == nullptr || connection != d_connection.get()) {
        CHECKF(false);
        if (connection) connection->disconnect();
        return;
    }
    // The login's lines carry this method's name.
    const auto login = [this](const NS_COM::Payload& payload) {
        const std::string text(reinterpret_cast<const char*>(payload.data1.data()), payload.data1.size());
        NS_XML::XNode root("");
        if (!root.load(GBufView(text))) {
            LOGR(PER_QUARTER_HOUR, WARN, "Failed to load CONNECTION xml");
            return;
        }
        const NS_XML::XNode::Counters before = NS_XML::XNode::counters();
        d_username = root.child("username").text();
        d_password = root.child("password").text();
        if (NS_XML::XNode::missedSince(before) || NS_XML::XNode::conversionFailedSince(before)) {
            LOGR(PER_QUARTER_HOUR, WARN, "Recieved xml for login details is missing critical data.");
            root.dumpElided(INFO, {"username"});
            CHECKF(false);
            return;
        }
        LOGF(INFO, "Received Login details for user: %s", d_username);
        if (isWinpakRestarting()) {
            LOG(WARN, "Waiting for Winpak restart timer.");
            return;
        }
        startApi();
        if (d_connection && !d_loginTimer.isRunning()) d_loginTimer.start(d_loginRetryMs);
    };
    PW_LOG_FN_CACHED(pw_fn_);
    const bool handled = NS_KERN::dispatchGuarded(
        NS_KERN::CaughtException::WARN_AND_END, pw_fn_,
        [&] {
            inspectPayload(payload);
            if (payload.type == ServiceMessage::COMMAND) {
                processCommand(GConstBuf(payload.data1));
            } else if (payload.type == ServiceMessage::LOGIN) {
                login(payload);
            }
        },
        [&](const char* what) {
            return NS_CORE::VarArgs::format("(%s) - %s while handling a message of type %u - closing the link",
                                            d_clientAddress, what ? what : "unknown exception", payload.type);
        });
    if (handled) return;
    if (d_connection && d_connection.get() == connection) {
        d_connection->disconnect();
        dropLink();
    }
}

void PortwellService::startApi()
{
    if (d_wrapper) return;
    LOG(INFO, "Connecting to API");
    d_wrapper = std::make_unique<VelWinPakWrapper>();
    if (!CHECKF(!d_username.empty())) return;
    const bool connected = callBridge([this] { return d_wrapper->wStart(d_username, d_password); });
    if (connected) {
        LOG(INFO, "Login succeeded");
        send(ServiceMessage::STATUS, ServiceStatus::LOGIN_SUCCEEDED);
        parseDeviceList();
        return;
    }
    LOGRF(PER_MINUTE, WARN, "Server failed to connect for user \"%s\", restarting wrapper.", d_username);
    send(ServiceMessage::STATUS, ServiceStatus::LOGIN_FAILED);
    destroyWrapper();
}

void PortwellService::resetRestartParameters()
{
    LOG(INFO, "");
    d_communicationServerOffline = false;
    d_guardTourServerOffline = false;
    d_scheduleServerOffline = false;
    d_restartTimer.stop();
}

// Runs when the wait for WinPak is over. The flags have to be cleared here, since no log is polled
// during the wait and no online line could clear them. The login itself follows at the login
// timer's next tick; without a link, it waits for the server's next login message.
void PortwellService::handleRestartTimer()
{
    resetRestartParameters();
    if (d_connection && !d_loginTimer.isRunning()) d_loginTimer.start(d_loginRetryMs);
}

bool PortwellService::isWinpakRestarting() const
{
    // One or two servers offline are not taken for a restart, and the session goes on.
    return d_communicationServerOffline && d_guardTourServerOffline && d_scheduleServerOffline;
}

// --- Devices, events and commands ----------------------------------------------

void PortwellService::parseDeviceList()
{
    if (!CHECKF(d_wrapper != nullptr && d_connection != nullptr)) return;
    const std::vector<VelWinPakWrapper::Device_Data> devices =
        callBridge([this] { return d_wrapper->wGetDeviceList(); });
    if (devices.empty()) {
        LOG(WARN, "Device list empty restaring wrapper.");
        endLogin();
        return;
    }
    LOGF(INFO, "Received Device List of size %d", devices.size());
    for (const VelWinPakWrapper::Device_Data& device : devices) {
        NS_XML::XNode doc("");
        doc.addChild("Name", device.name);
        doc.addChild("Id", static_cast<int32_t>(device.id));
        doc.addChild("Type", static_cast<int32_t>(device.type));
        doc.addChild("Status", static_cast<int32_t>(device.status));
        if (device.name.find("Communication Server") != std::string::npos &&
            (device.status == 801 || device.status == 701)) {
            LOGF(WARN, "Device %s, has state %d - restarting Wrapper", device.name, device.status);
            endLogin();
            return;
        }
        LOGRF(PER_MINUTE, INFO, "Sending Device list of size %d", devices.size());
        send(ServiceMessage::DEVICE, GConstBuf(doc.save()));
    }
    if (!d_pollTimer.isRunning()) d_pollTimer.start(POLL_PERIOD_MS);
}

void PortwellService::pollLog()
{
    if (!d_wrapper) return;
    const std::vector<std::string> lines = callBridge([this] {
        d_wrapper->wUpdateLog();
        return d_wrapper->wGetLog();
    });
    // Sent as WinPak hands them out, newest first ...
    for (const std::string& line : lines) send(ServiceMessage::EVENT, line);
    // ... but read in the order they happened, so that an offline and an
    // online line of one server within a poll end in the later state.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) parseRestartDetection(*it);
    if (!isWinpakRestarting()) return;
    LOGR(PER_MINUTE, WARN, "Winpak software is restarting");
    if (!d_restartTimer.isRunning()) d_restartTimer.start(d_restartWaitMs);
    d_loginTimer.stop();
    send(ServiceMessage::STATUS, ServiceStatus::RESET);
    endLogin();
}

// Keeps the three offline flags up to date from one log line. The latest line about a server
// decides: an online state clears its flag, so a server that returns before all three are down
// averts the restart handling. Lines about other devices change nothing.
void PortwellService::parseRestartDetection(std::string_view line)
{
    // A cheap text test that spares other lines the XML parsing.
    if (line.find("ADV_Hid") == std::string_view::npos) return;
    NS_XML::XNode root("");
    if (!root.load(GBufView(line))) {
        LOGR(PER_QUARTER_HOUR, WARN, "Failed to load root xml");
        return;
    }
    const NS_XML::XNode::Counters before = NS_XML::XNode::counters();
    const std::string status = root.child("ADV_Status").text();
    const std::string name = root.child("ADV_DeviceName").text();
    if (NS_XML::XNode::missedSince(before) || NS_XML::XNode::conversionFailedSince(before)) {
        LOGR(PER_QUARTER_HOUR, WARN, "Recieved xml of type DeviceMessage is missing critical data.");
        root.dump(INFO);
        CHECKF(false);
        return;
    }
    const bool offline = isOfflineState(status);
    if (name.find("Communication Server") != std::string::npos) {
        if (offline) {
            LOG(INFO, "Communication Server Offline");
        } else {
            LOGF(INFO, "Communication Server %s", status);
        }
        d_communicationServerOffline = offline;
    } else if (name.find("GuardTour Server") != std::string::npos) {
        if (offline) LOG(INFO, "GuardTour Server Offline");
        d_guardTourServerOffline = offline;
    } else if (name.find("Schedule Server") != std::string::npos) {
        if (offline) LOG(INFO, "Schedule Server Offline");
        d_scheduleServerOffline = offline;
    }
}

void PortwellService::processCommand(const GConstBuf& data)
{
    if (!d_wrapper || isWinpakRestarting()) return;
    LOG(INFO, "");
    NS_XML::XNode root("");
    if (!root.load(data.view())) {
        LOGR(PER_QUARTER_HOUR, WARN, "Failed to load COMMAND xml");
        return;
    }
    // Each number is a whole decimal integer or the command is refused: a
    // text that only starts with one ("12abc") or is one in another notation
    // ("0x10") must not reach a device the server never named. A missing
    // element reads as an empty text, a number that does not fit 32 bits is
    // refused too, and a negative time is no time at all. Negative ids are
    // device numbers of 2^31 and above, as the device list sends them.
    const auto number = [&root](std::string_view name, int& out) {
        return NS_CORE::String::toIntStrict(root.child(name).text(), out);
    };
    int id = 0;
    int command = 0;
    int time = 0;
    const bool numbers =
        number("id", id) && number("command", command) && (!root.hasChild("time") || number("time", time));
    if (!numbers || time < 0) {
        LOGR(PER_QUARTER_HOUR, WARN, "Recieved xml for COMMAND is missing critical data.");
        root.dumpElided(INFO, {"username"});
        CHECKF(false);
        return;
    }
    const auto device = static_cast<unsigned int>(id);
    callBridge([&] {
        switch (command) {
        case 1: d_wrapper->wShunt(device); break;
        case 2: d_wrapper->wUnshunt(device); break;
        case 3: d_wrapper->wEnergize(device); break;
        case 4: d_wrapper->wDeEnergize(device); break;
        case 5: d_wrapper->wLock(device); break;
        case 6: d_wrapper->wUnlock(device); break;
        case 7: d_wrapper->wPulse(device); break;
        case 8: d_wrapper->wPulseForSeconds(device, static_cast<unsigned int>(time)); break;
        default: break;
        }
    });
}

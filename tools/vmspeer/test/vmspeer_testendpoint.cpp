#include "vmspeer_testendpoint.h"

#include "plat_socket.h"

#include <chrono>
#include <memory>
#include <unistd.h>

#include "com_payloadconnection.h"
#include "crypt_fingerprintpolicy.h"
#include "kern_deletelater.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "kutl_tcplisten.h"
#include "xml_xnode.h"

namespace NS_VMSPEER_TEST {

using NS_COM::PayloadConnection;

class TestEndpoint::Owner : public NS_KUTL::TcpListenOwner, public NS_COM::PayloadConnectionOwner {
public:
    explicit Owner(TestEndpoint& endpoint) : d_endpoint(endpoint) {}

    void handleSocketAvailable(NS_KUTL::TcpListen*, NS_KERN::SOCKET socket, const sockaddr* peer, int) override
    {
        auto connection = std::make_unique<PayloadConnection>(this, 0xBEEFFEED, 1, 0);
        connection->setHeartbeatPeriod(d_endpoint.d_script.heartbeatPeriod);
        connection->setConnection(socket, reinterpret_cast<const sockaddr_in*>(peer));
        d_connections.push_back(std::move(connection));
        std::lock_guard<std::mutex> lock(d_endpoint.d_mutex);
        ++d_endpoint.d_accepted;
        d_endpoint.d_changed.notify_all();
    }

    void handleLinkUp(PayloadConnection* connection, uint32_t) override
    {
        {
            // The lock ends with this block, before send. The mutex is not recursive, so a handler
            // called on this thread while it was held would block forever.
            std::lock_guard<std::mutex> lock(d_endpoint.d_mutex);
            ++d_endpoint.d_linkUps;
            d_endpoint.d_changed.notify_all();
        }
        send(connection, 1, "Tcp Connection Successfull.");
    }

    void handlePayload(PayloadConnection* connection, const NS_COM::Payload& payload) override
    {
        {
            std::lock_guard<std::mutex> lock(d_endpoint.d_mutex);
            // Recorded before the type is looked at, so commands are kept as well as logins. Only
            // the first of the payload's parts is stored.
            d_endpoint.d_received.push_back(
                {payload.type, std::string(reinterpret_cast<const char*>(payload.data1.data()), payload.data1.size())});
            d_endpoint.d_changed.notify_all();
        }
        if (payload.type != 1) return;
        const Script& script = d_endpoint.d_script;
        if (script.closeOnLogin) {
            connection->disconnect();
            release(connection);
            return;
        }
        // The order is fixed: answer, devices, events, then the rest. Tests use the last message
        // as the sign that the earlier ones were sent.
        send(connection, 1, script.loginAnswer);
        for (const std::string& device : script.devices) send(connection, 3, device);
        for (const std::string& event : script.events) send(connection, 2, event);
        for (const auto& [type, data] : script.more) send(connection, type, data);
    }

    void handleLinkDown(PayloadConnection* connection) override
    {
        {
            std::lock_guard<std::mutex> lock(d_endpoint.d_mutex);
            ++d_endpoint.d_linkDowns;
            d_endpoint.d_changed.notify_all();
        }
        release(connection);
    }

    void stopAll()
    {
        for (auto& c : d_connections) c->disconnect();
        d_connections.clear();
    }

private:
    static void send(PayloadConnection* connection, uint8_t type, const std::string& text)
    {
        GConstBuf d1(text.data(), text.size()), d2, d3;
        (void)connection->sendPayload(type, d1, d2, d3);
    }

    // Hands the connection to deferred deletion: it may be inside its own callback.
    void release(PayloadConnection* connection)
    {
        for (auto it = d_connections.begin(); it != d_connections.end(); ++it) {
            if (it->get() != connection) continue;
            // Ownership must move out before the erase, which would otherwise destroy the
            // connection on the spot. The erase invalidates the iterator, hence the immediate
            // return.
            d_deleteLater.add(std::move(*it));
            d_connections.erase(it);
            return;
        }
    }

    TestEndpoint& d_endpoint;
    std::vector<std::unique_ptr<PayloadConnection>> d_connections;
    NS_KERN::DeleteLater d_deleteLater;
};

TestEndpoint::TestEndpoint(Script script) : d_script(std::move(script))
{
    NS_CRYPT::RSAWrapper key;
    key.generateKeys();
    d_serviceFingerprint = key.fingerprint();
    NS_COMIF::EncryptionPolicy policy(key);
    policy.setMode(NS_COMIF::EncryptionPolicy::SECURE_KIND, d_script.mode);
    policy.setPeerFingerprintPolicy(NS_CRYPT::FingerprintPolicy(d_script.peerFingerprint));
    // The policy is set through a static function and not per connection, so it has to be in place
    // before the thread starts to accept.
    NS_COMIF::EncryptionPolicy::setPolicy(std::move(policy));

    d_thread = std::thread([this]() { run(); });
    std::unique_lock<std::mutex> lock(d_mutex);
    // Checking d_ready under the lock also covers a thread that was ready before the wait began.
    d_changed.wait(lock, [this]() { return d_ready; });
}

TestEndpoint::~TestEndpoint()
{
    d_stop = true;
    if (d_thread.joinable()) d_thread.join();
}

void TestEndpoint::run()
{
    char name[] = "endpoint";
    char* argv[] = {name, nullptr};
    NS_KERN::StdKernel kernel(1, argv);
    kernel.setCatchSignals(false);
    {
        // The inner block destroys the timer, the listener and the owner while the kernel they run
        // on still exists.
        Owner owner(*this);
        NS_KUTL::TcpListen listener(&owner);
        // Port 0 lets the system pick a free one, which is read back below; the loopback address
        // keeps other machines out.
        listener.listen(0, htonl(INADDR_LOOPBACK));
        NS_KERN::RepeatTimer poll("endpoint:stop");
        poll.d_callback = [this, &kernel]() {
            if (d_stop) kernel.setStillRunning(false);
            return true;
        };
        poll.start(10);
        {
            std::lock_guard<std::mutex> lock(d_mutex);
            d_port = static_cast<uint16_t>(listener.boundPort());
            d_ready = true;
            d_changed.notify_all();
        }
        kernel.run();
        poll.stop();
        // The loop has ended, so no handler can change the list of connections while it is being
        // closed.
        owner.stopAll();
    }
}

int TestEndpoint::accepted() const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_accepted;
}

int TestEndpoint::linkUps() const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_linkUps;
}

int TestEndpoint::linkDowns() const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_linkDowns;
}

std::vector<Received> TestEndpoint::received() const
{
    std::lock_guard<std::mutex> lock(d_mutex);
    return d_received;
}

bool TestEndpoint::waitFor(const std::function<bool()>& condition, double seconds) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition runs without the lock, because it calls accessors that take it themselves. It
    // is tested before the deadline, so it gets at least one try even with zero seconds.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string TestEndpoint::deviceDocument(const std::string& name, int id, int type, int status)
{
    NS_XML::XNode doc("");
    doc.addChild("Name", name);
    doc.addChild("Id", id);
    doc.addChild("Type", type);
    doc.addChild("Status", status);
    const GUniqueBuf xml = doc.save();
    return std::string(xml.view().toStringView());
}

} // namespace NS_VMSPEER_TEST

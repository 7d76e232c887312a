#pragma once
// StreamConnection: a byte stream that belongs to an owner.
//
// Reading follows a wait-for model: the owner asks for one buffer of up to
// `count` bytes with a minimum (waitFor) and receives exactly one
// handleStreamData per request, as soon as the minimum has arrived. Sending
// is queued: send counts the bytes as queued until the concrete stream
// reports them written (handleSent); the owner hears handleSendLowWater when
// the queue falls to or below the low-water mark.
//
// States run Connecting -> Up -> Down or Connecting -> Down; Down is final and
// the owner hears of it once, through handleStreamDown with a status code and
// a reason. Misuse (sending on a Down stream, a second waitFor, ...) is a
// failed check and does nothing. Every upward call goes through a guard, so an
// owner that calls back into the stream from a callback, or destroys it there,
// is reported instead of corrupting memory: owners hand streams they drop to
// the kernel's deferred deletion.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "core_assert.h"
#include "core_gconstbuf.h"
#include "core_guniquebuf.h"
#include "core_owner_inline.h"
#include "core_v2masterlogger.h"
#include "kern_detachable.h"

namespace NS_COM2 {

class StreamConnection : public NS_KERN::Detachable {
public:
    enum class State : uint32_t { Connecting = 0, Up = 1, Down = 2 };

    class Owner {
    public:
        virtual ~Owner() = default;
        virtual void handleStreamUp(StreamConnection* stream) = 0;
        // status is a code of NS_COMIF::Status; the last call the owner gets.
        virtual void handleStreamDown(StreamConnection* stream, uint32_t status, const std::string& reason) = 0;
        virtual void handleSendLowWater(StreamConnection* stream) = 0;
        // The owner may move the buffer away; what it leaves is freed after the call.
        virtual void handleStreamData(StreamConnection* stream, GUniqueBuf& data) = 0;
    };

    StreamConnection(Owner* owner, State initial);
    ~StreamConnection() override;
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // "tcp" or "crypt".
    virtual const char* typeName() const = 0;
    // Checks the stream's invariants; each broken one is a failed check.
    virtual bool isConsistent() const = 0;
    // The peer description ("ip:port" for TCP).
    virtual std::string name() const = 0;
    // One line "COM2::StreamConnection::print - <name()>" when type is enabled.
    virtual void print(NS_CORE::LogType type) const;
    // A property of the stream ("tcp/port", "crypt/type", ...); empty when unknown.
    virtual std::string property(const std::string& key) const = 0;
    virtual std::set<std::string> propertyNames() const = 0;

    // Queues the bytes for sending; Connecting and Up streams accept data.
    void send(GConstBuf&& data);
    // Asks for one delivery of between minimum and count bytes; a minimum of
    // 0 or above count asks for exactly count bytes.
    void waitFor(size_t count, size_t minimum);
    void waitFor(GUniqueBuf&& buffer, size_t minimum);

    // "stream/type" answers typeName(); every other key goes to property().
    std::string streamProperty(const std::string& key) const;
    // propertyNames() plus "stream/type".
    std::set<std::string> streamPropertyNames() const;

    void setLowWaterMark(int64_t mark) { d_lowWaterMark = mark; }
    int64_t lowWaterMark() const { return d_lowWaterMark; }

    // Gives the stream its owner (a stream may be made without one and
    // adopted later by the layer above).
    void setOwner(Owner* owner) { d_owner.setOwner(owner); }
    // Detaches the owner for good: later notifications reach nobody.
    void clearOwner();
    bool hasOwner() const { return d_owner.owner() != nullptr; }

    // The instance name in the stream's log lines (empty unless set).
    void setName(const std::string& name) { d_name = name; }
    const std::string& instanceName() const { return d_name; }

    State state() const { return d_state; }
    bool isConnecting() const { return d_state == State::Connecting; }
    bool isUp() const { return d_state == State::Up; }
    bool isDown() const { return d_state == State::Down; }
    bool isPaused() const { return d_paused; }
    // Bytes accepted by send and not yet reported written.
    int64_t queuedBytes() const { return d_queuedBytes; }
    size_t pendingCount() const { return d_pendingCount; }
    size_t pendingMinimum() const { return d_pendingMinimum; }
    bool isReceivePending() const { return d_pendingCount != 0; }
    uint64_t bytesSent() const { return d_bytesSent; }
    uint64_t bytesReceived() const { return d_bytesReceived; }

    static const char* stateName(State state);

protected:
    // Hands queued bytes to the transport.
    virtual void handleSend(GConstBuf&& data) = 0;
    // Takes the buffer of a new waitFor.
    virtual void setReceiveBuffer(GUniqueBuf&& buffer, size_t minimum) = 0;
    virtual void handlePause() = 0;
    virtual void handleUnpause() = 0;

    // Completes the pending receive with data (between minimum and count bytes).
    void deliver(GUniqueBuf&& data);
    // The transport wrote n of the queued bytes.
    void handleSent(size_t n);
    // Connecting -> Up tells the owner handleStreamUp; -> Down tells it
    // handleStreamDown once and never calls it again.
    void changeState(State state, uint32_t status, const std::string& reason);
    // The concrete streams count what they receive.
    void addReceived(uint64_t n) { d_bytesReceived += n; }

    bool d_paused = false;

private:
    NS_CORE::Owner<Owner> d_owner;
    State d_state;
    int64_t d_queuedBytes = 0;
    int64_t d_lowWaterMark = 0;
    size_t d_pendingCount = 0;
    size_t d_pendingMinimum = 0;
    uint64_t d_bytesSent = 0;
    uint64_t d_bytesReceived = 0;
    std::string d_name;
    bool d_ownerCleared = false;
};

} // namespace NS_COM2

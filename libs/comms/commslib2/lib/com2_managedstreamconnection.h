#pragma once
// ManagedStreamConnection: the transport-independent half of a transport
// stream. It keeps the send queue (buffers as handed to send, oldest first,
// never copied or joined) and the single receive buffer of the pending
// waitFor, collects received bytes in that buffer until the request's minimum
// is reached, and drops both when the stream goes down.
//
// The transport moves bytes between these structures and the wire:
//   writing: nextSendData()/nextSendSize() name the oldest buffer; after a
//            write of n bytes it calls consumeSent(n);
//   reading: receiveData()/receiveSpace() name the free part of the receive
//            buffer; after a read of n bytes it calls handleReceived(n);
//   failure: setDown(status, reason), once.
// The class asks the transport to watch for writability (wantWrite) when the
// send queue stops being empty, and for readability (wantRead) when a new
// receive buffer arrives. A read never needs more than receiveSpace(), so no
// byte of a later request is taken early.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "com2_streamconnection.h"

namespace NS_COM2 {

class ManagedStreamConnection : public StreamConnection {
public:
    explicit ManagedStreamConnection(Owner* owner);
    ~ManagedStreamConnection() override;

    bool isConsistent() const override;

    size_t sendQueueBuffers() const { return d_sendQueue.size(); }
    bool hasReceiveBuffer() const { return !d_receiveBuffer.empty(); }
    size_t filled() const { return d_filled; }
    size_t minimum() const { return d_minimum; }

protected:
    void handleSend(GConstBuf&& data) override;
    void setReceiveBuffer(GUniqueBuf&& buffer, size_t minimum) override;

    // The transport should start watching for write (read) readiness; no
    // effect when it already does.
    virtual void wantWrite() = 0;
    virtual void wantRead() = 0;

    // Size and start of the oldest queued buffer; 0 and null when none.
    size_t nextSendSize() const;
    const uint8_t* nextSendData() const;
    // Free bytes left in the receive buffer, and where they start.
    size_t receiveSpace() const;
    uint8_t* receiveData();
    // n bytes were read into receiveData(); delivers once the minimum is reached.
    void handleReceived(size_t n);
    // n queued bytes were written: removes them from the front of the queue.
    void consumeSent(size_t n);
    // Drops both queues and takes the stream Down with status and reason.
    void setDown(uint32_t status, const std::string& reason);

private:
    std::deque<GConstBuf> d_sendQueue;
    GUniqueBuf d_receiveBuffer;
    size_t d_filled = 0;
    size_t d_minimum = 0;
};

} // namespace NS_COM2

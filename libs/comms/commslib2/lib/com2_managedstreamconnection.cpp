#include "com2_managedstreamconnection.h"

#include "rest_types.h"

namespace NS_COM2 {

using NS_CORE::LibraryLogTypes;

ManagedStreamConnection::ManagedStreamConnection(Owner* owner) : StreamConnection(owner, State::Up) {}

ManagedStreamConnection::~ManagedStreamConnection() = default;

void ManagedStreamConnection::handleSend(GConstBuf&& data)
{
    LOGF(LibraryLogTypes::COM2_STRM, "(%u bytes)", data.size());
    // Noted before the push, since wantWrite is called only when the queue goes from empty to
    // filled.
    const bool wasEmpty = d_sendQueue.empty();
    d_sendQueue.push_back(std::move(data));
    if (wasEmpty && isUp() && !isPaused()) wantWrite();
    LOGWF(LibraryLogTypes::COM2_STRM, " - %d bytes in send queue (%d buffers)", queuedBytes(), d_sendQueue.size());
}

void ManagedStreamConnection::setReceiveBuffer(GUniqueBuf&& buffer, size_t minimum)
{
    d_receiveBuffer = std::move(buffer);
    d_filled = 0;
    d_minimum = minimum;
    if (isUp() && !isPaused()) wantRead();
}

size_t ManagedStreamConnection::nextSendSize() const
{
    // Offers the front buffer alone, though consumeSent also accepts a count that spans several
    // buffers.
    return d_sendQueue.empty() ? 0 : d_sendQueue.front().size();
}

const uint8_t* ManagedStreamConnection::nextSendData() const
{
    return d_sendQueue.empty() ? nullptr : d_sendQueue.front().data();
}

size_t ManagedStreamConnection::receiveSpace() const
{
    return d_receiveBuffer.size() - d_filled;
}

uint8_t* ManagedStreamConnection::receiveData()
{
    return d_receiveBuffer.empty() ? nullptr : d_receiveBuffer.data() + d_filled;
}

void ManagedStreamConnection::handleReceived(size_t n)
{
    const size_t length = d_receiveBuffer.size();
    // Comparing with the remaining space avoids the overflow that d_filled + n could have.
    if (!CHECKF(length != 0 && n <= length - d_filled, "%d+%d>%d", d_filled, n, length)) return;
    d_filled += n;
    addReceived(n);
    if (d_filled < d_minimum) return;
    GUniqueBuf data(std::move(d_receiveBuffer));
    // Cuts the unused tail: 30 of 100 bytes filled gives -70. The casts keep the difference
    // signed, as size_t would wrap around.
    data.adjust(0, static_cast<ptrdiff_t>(d_filled) - static_cast<ptrdiff_t>(length));
    // Cleared before deliver, so a new request made by the owner from its callback is not wiped
    // out.
    d_receiveBuffer.reset();
    d_filled = 0;
    d_minimum = 0;
    deliver(std::move(data));
}

void ManagedStreamConnection::consumeSent(size_t n)
{
    // A count the base refuses (beyond the queue, or the stream not Up) must
    // leave the queue as it is, so that it keeps matching the queued bytes.
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(queuedBytes()) || !isUp() || isPaused()) {
        handleSent(n);
        return;
    }
    // Clearing also removes zero-length buffers, which the loop below would leave behind once left
    // reaches 0; a queue that never looks empty would keep handleSend from asking for output.
    if (static_cast<uint64_t>(n) == static_cast<uint64_t>(queuedBytes())) {
        d_sendQueue.clear();
    } else if (n != 0) {
        size_t left = n;
        // With buffers of 10 and 20 bytes and n = 15, the first is removed, left becomes 5, and
        // the second is narrowed to its last 15 bytes.
        while (left > 0 && !d_sendQueue.empty()) {
            GConstBuf& front = d_sendQueue.front();
            if (front.size() <= left) {
                left -= front.size();
                d_sendQueue.pop_front();
            } else {
                front.segmented(left, static_cast<ptrdiff_t>(front.size() - left));
                left = 0;
            }
        }
    }
    handleSent(n);
}

void ManagedStreamConnection::setDown(uint32_t status, const std::string& reason)
{
    LOGINST(NS_CORE::NORM, "COM2::ManagedStreamConnection", name(), "setDown",
            NS_CORE::VarArgs::format("status=%s, reason='%s'", NS_COMIF::statusText(static_cast<int>(status)), reason));
    d_sendQueue.clear();
    d_receiveBuffer.reset();
    d_filled = 0;
    d_minimum = 0;
    changeState(State::Down, status, reason);
}

bool ManagedStreamConnection::isConsistent() const
{
    if (isDown()) {
        return CHECKF(!isPaused()) && CHECKF(d_sendQueue.empty()) && CHECKF(queuedBytes() == 0) &&
               CHECKF(d_receiveBuffer.size() == 0) && CHECKF(d_filled == 0 && d_minimum == 0);
    }
    uint64_t sum = 0;
    for (const auto& b : d_sendQueue) sum += b.size();
    if (!CHECKF(sum == static_cast<uint64_t>(queuedBytes()))) return false;
    if (pendingCount() == 0) return CHECKF(d_receiveBuffer.size() == 0) && CHECKF(d_filled == 0 && d_minimum == 0);
    if (!CHECKF(!d_receiveBuffer.empty())) return false;
    return CHECKF(d_filled < d_receiveBuffer.size() && d_filled < d_minimum, "sz=%d,o=%d,min=%d",
                  d_receiveBuffer.size(), d_filled, d_minimum);
}

} // namespace NS_COM2

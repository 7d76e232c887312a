#include "com2_streamconnection.h"

#include "rest_types.h"

namespace NS_COM2 {

using NS_CORE::LibraryLogTypes;

namespace {
constexpr const char* CLASS_NAME = "COM2::StreamConnection";
} // namespace

StreamConnection::StreamConnection(Owner* owner, State initial) : d_owner(owner), d_state(initial) {}

StreamConnection::~StreamConnection() = default;

const char* StreamConnection::stateName(State state)
{
    switch (state) {
    case State::Connecting: return "Connecting";
    case State::Up: return "Up";
    case State::Down: return "Down";
    }
    return "?";
}

void StreamConnection::print(NS_CORE::LogType type) const
{
    if (!NS_CORE::MasterLogger::isEnabled(type)) return;
    NS_CORE::ThreadLogger::get().log(type, "COM2::StreamConnection::print", name());
}

void StreamConnection::clearOwner()
{
    // The flag is what deliver, handleSent and changeState test before they notify; the guard
    // below keeps a repeated clearOwner from finalising twice.
    d_ownerCleared = true;
    if (d_owner.hasBeenSet() && !d_owner.isFinalised()) d_owner.finalise();
}

void StreamConnection::send(GConstBuf&& data)
{
    LOGINST(LibraryLogTypes::COM2_STRM, CLASS_NAME, d_name, "send",
            NS_CORE::VarArgs::format("(%u bytes)", data.size()));
    if (!CHECKF(!data.empty())) return;
    if (!CHECKF(d_state != State::Down)) return;
    // Counted before handleSend, so a transport that reports bytes written from inside that call
    // already finds them in the count.
    d_queuedBytes += static_cast<int64_t>(data.size());
    handleSend(std::move(data));
}

void StreamConnection::waitFor(size_t count, size_t minimum)
{
    if (!CHECKF(count != 0)) return;
    waitFor(GUniqueBuf(count), minimum);
}

void StreamConnection::waitFor(GUniqueBuf&& buffer, size_t minimum)
{
    LOGINST(LibraryLogTypes::COM2_STRM, CLASS_NAME, d_name, "waitFor",
            NS_CORE::VarArgs::format("(%d,min=%d)", buffer.size(), minimum));
    if (!CHECKF(!buffer.empty())) return;
    if (!CHECKF(d_pendingCount == 0)) return;
    if (!CHECKF(d_state != State::Down)) return;
    const size_t count = buffer.size();
    d_pendingCount = count;
    // For a count of 100, a minimum of 1 is kept, while 0 or 101 becomes 100.
    d_pendingMinimum = (minimum > 0 && minimum <= count) ? minimum : count;
    setReceiveBuffer(std::move(buffer), d_pendingMinimum);
}

std::string StreamConnection::streamProperty(const std::string& key) const
{
    // Answered before property() is asked, because a stream layered over another may pass this key
    // on and get the inner stream's type.
    if (key == "stream/type") return typeName();
    return property(key);
}

std::set<std::string> StreamConnection::streamPropertyNames() const
{
    std::set<std::string> names = propertyNames();
    names.insert("stream/type");
    return names;
}

void StreamConnection::deliver(GUniqueBuf&& data)
{
    if (!CHECKF(d_state == State::Up && !d_paused)) return;
    if (!CHECKF(data.size() >= d_pendingMinimum && data.size() <= d_pendingCount, "%d (%d-%d)", data.size(),
                d_pendingMinimum, d_pendingCount))
        return;
    // Cleared before the owner is called, since waitFor refuses a request while one is pending and
    // the owner may ask again from handleStreamData.
    d_pendingCount = 0;
    d_pendingMinimum = 0;
    GUniqueBuf buffer(std::move(data));
    if (!d_ownerCleared) d_owner.call(&Owner::handleStreamData, this, buffer);
}

void StreamConnection::handleSent(size_t n)
{
    if (!CHECKF(d_state == State::Up && !d_paused)) return;
    // Compared in 64 bits: a count beyond the queue is refused, never wrapped.
    if (!CHECKF(static_cast<uint64_t>(n) <= static_cast<uint64_t>(d_queuedBytes), "%d,%d", n, d_queuedBytes)) return;
    const int64_t before = d_queuedBytes;
    d_queuedBytes -= static_cast<int64_t>(n);
    d_bytesSent += n;
    if (before > d_lowWaterMark && d_queuedBytes <= d_lowWaterMark && !d_ownerCleared)
        d_owner.call(&Owner::handleSendLowWater, this);
}

void StreamConnection::changeState(State state, uint32_t status, const std::string& reason)
{
    switch (state) {
    case State::Connecting: CHECKF(false); return;
    case State::Up:
        LOGINST(LibraryLogTypes::COM2_STRM, CLASS_NAME, d_name, "changeState", "(Up)");
        if (!CHECKF(d_state == State::Connecting)) return;
        d_state = State::Up;
        if (!d_ownerCleared) d_owner.call(&Owner::handleStreamUp, this);
        return;
    case State::Down:
        LOGINST(LibraryLogTypes::COM2_STRM, CLASS_NAME, d_name, "changeState",
                NS_CORE::VarArgs::format("(Down) - %s (%s)", NS_COMIF::statusText(static_cast<int>(status)), reason));
        if (!CHECKF(d_state != State::Down)) return;
        d_state = State::Down;
        d_queuedBytes = 0;
        d_pendingCount = 0;
        d_pendingMinimum = 0;
        if (d_ownerCleared) return;
        d_owner.callAndFinalise(&Owner::handleStreamDown, this, status, reason);
        return;
    }
    CHECKF(false);
}

} // namespace NS_COM2

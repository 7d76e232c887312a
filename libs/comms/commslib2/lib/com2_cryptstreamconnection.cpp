#include "com2_cryptstreamconnection.h"

#include "rest_types.h"

namespace NS_COM2 {

using NS_CRYPT::CipherChannel;
namespace Code = NS_COMIF::StatusCode;

CryptStreamConnection::CryptStreamConnection(StreamConnection::Owner* owner, std::unique_ptr<StreamConnection>&& inner,
                                             CipherChannel::Config&& config)
    : StreamConnection(owner, State::Connecting), d_stream(std::move(inner)), d_channel(std::move(config))
{
    d_flush_timer.d_callback = [this]() { flush(); };
    // The empty buffer means no new ciphertext: process then reports a broken channel, answers
    // from plaintext already held, or asks for more.
    d_process_timer.d_callback = [this]() { process(GUniqueBuf()); };
    // Without an inner stream the object stays Connecting, which is why the other methods test
    // d_stream before using it.
    if (!CHECKF(d_stream != nullptr)) return;
    d_stream->setOwner(this);

    if (CHECKF(d_channel.state() != CipherChannel::State::Down)) {
        GUniqueBuf first;
        size_t plaintext = 0;
        // Nothing has been sent by the owner yet, so the plaintext count of this first piece is
        // not needed.
        d_channel.pullCipherText(first, plaintext);
        if (!first.empty()) d_stream->send(GConstBuf(std::move(first)));
    }
    askInner();
}

CryptStreamConnection::~CryptStreamConnection()
{
    // Both lambdas capture this, so they are removed before the members they use are destroyed.
    d_flush_timer.d_callback = nullptr;
    d_process_timer.d_callback = nullptr;
}

std::string CryptStreamConnection::name() const
{
    return "CryptStream:" + (d_stream ? d_stream->name() : std::string());
}

std::string CryptStreamConnection::property(const std::string& key) const
{
    if (key == "crypt/type") return CipherChannel::cipherName(d_channel.selectedCipher());
    if (key == "crypt/fingerprint") return d_channel.peerFingerprint();
    if (!d_stream) return std::string();
    // Answered here and not forwarded, since an inner stream that is itself a wrapper would name
    // the type below it instead of its own.
    if (key == "stream/type") return d_stream->typeName();
    return d_stream->property(key);
}

std::set<std::string> CryptStreamConnection::propertyNames() const
{
    std::set<std::string> names;
    if (d_stream) names = d_stream->propertyNames();
    // Names the inner stream already lists are not doubled, because the set keeps one of each.
    names.insert({"stream/type", "crypt/type", "crypt/fingerprint"});
    return names;
}

uint32_t CryptStreamConnection::statusFor(CipherChannel::FailReason reason)
{
    switch (reason) {
    case CipherChannel::FailReason::none: return Code::OK;
    case CipherChannel::FailReason::corrupt: return Code::CORRUPT;
    case CipherChannel::FailReason::unsupported: return Code::BAD_REQUEST;
    case CipherChannel::FailReason::signature: return Code::BAD_REQUEST;
    case CipherChannel::FailReason::fingerprint: return Code::CERTIFICATE_ERROR;
    }
    // Reached by a value outside the listed reasons. The caller still needs a status to go down
    // with, so it gets a failure code.
    CHECKF(false);
    return Code::BAD_REQUEST;
}

void CryptStreamConnection::startSoon(NS_KERN::TSingleShotTimer& timer)
{
    // A pending timer already runs the work on the next pass; restarting it
    // would only take its entry out of the timer list and put it back.
    if (!timer.isRunning()) timer.start(0);
}

void CryptStreamConnection::handleSend(GConstBuf&& data)
{
    if (!d_channel.pushPlainText(data.view())) {
        CHECKF(false);
        // The channel cannot encipher any more: the link would carry nothing
        // further. End it on the next pass, outside the owner's send.
        if (!isDown()) startSoon(d_process_timer);
        return;
    }
    if (isUp() && d_stream && d_stream->queuedBytes() == 0) startSoon(d_flush_timer);
}

void CryptStreamConnection::setReceiveBuffer(GUniqueBuf&& buffer, size_t minimum)
{
    d_receiveBuffer = std::move(buffer);
    d_minimum = minimum;
    if (isUp() && d_stream && !d_stream->isReceivePending()) startSoon(d_process_timer);
}

// Pausing an encrypted stream is not supported: reported, nothing changes.
void CryptStreamConnection::handlePause()
{
    NS_CORE::Assert::failed("STILLTODO", PW_SITE_FILE, __LINE__, 0, std::string());
}

void CryptStreamConnection::handleUnpause()
{
    NS_CORE::Assert::failed("STILLTODO", PW_SITE_FILE, __LINE__, 0, std::string());
}

void CryptStreamConnection::detachImpl()
{
    // The inner stream and the two timers are what call into this object, so they are detached
    // together; attachImpl brings back the same three.
    if (d_stream) d_stream->detach();
    d_flush_timer.detach();
    d_process_timer.detach();
}

void CryptStreamConnection::attachImpl()
{
    if (d_stream) d_stream->attach();
    d_flush_timer.attach();
    d_process_timer.attach();
}

// Nothing to do: this stream comes Up when the channel does, which process decides.
void CryptStreamConnection::handleStreamUp(StreamConnection*) {}

void CryptStreamConnection::handleStreamDown(StreamConnection* con, uint32_t status, const std::string& reason)
{
    GASSERT(isConnecting() || isUp());
    GASSERT(con == d_stream.get());
    if (isDown()) return;
    setDown(status, reason);
}

void CryptStreamConnection::handleSendLowWater(StreamConnection*)
{
    flush();
}

void CryptStreamConnection::handleStreamData(StreamConnection*, GUniqueBuf& data)
{
    process(std::move(data));
}

void CryptStreamConnection::askInner()
{
    // One read at a time. The minimum of 1 lets a short handshake message through at once instead
    // of waiting for 65536 bytes.
    if (d_stream && !d_stream->isDown() && !d_stream->isReceivePending()) d_stream->waitFor(READ_SIZE, 1);
}

void CryptStreamConnection::process(GUniqueBuf&& ciphertext)
{
    if (isDown()) return;
    if (d_channel.state() == CipherChannel::State::Down) {
        // Only an enciphering failure in handleSend leaves the channel Down
        // while the stream is not.
        setDown(statusFor(d_channel.failReason()), "failed encrypting (" + d_channel.failText() + ")");
        return;
    }
    if (isConnecting()) {
        size_t plaintext = 0;
        if (!d_channel.pushCipherText(GConstBuf(std::move(ciphertext)), plaintext)) {
            setDown(statusFor(d_channel.failReason()), "failed negotiating crypt (" + d_channel.failText() + ")");
            return;
        }
        if (d_channel.hasCipherText() && d_stream && d_stream->queuedBytes() == 0) startSoon(d_flush_timer);
        addReceived(plaintext);
        if (d_channel.state() != CipherChannel::State::Up) {
            askInner();
            return;
        }
        if (!d_receiveBuffer.empty()) startSoon(d_process_timer);
        changeState(State::Up, Code::OK, std::string());
        return;
    }

    if (!ciphertext.empty()) {
        size_t plaintext = 0;
        if (!d_channel.pushCipherText(GConstBuf(std::move(ciphertext)), plaintext)) {
            const std::string text = d_channel.failText();
            CHECKF(false, text);
            setDown(statusFor(d_channel.failReason()), "failed decrypting (" + text + ")");
            return;
        }
        addReceived(plaintext);
    }
    if (d_receiveBuffer.empty()) return;
    if (d_channel.readable() >= d_minimum && d_channel.readable() > 0) {
        GUniqueBuf buffer(std::move(d_receiveBuffer));
        d_receiveBuffer.reset();
        d_minimum = 0;
        d_channel.pullPlainText(buffer);
        deliver(std::move(buffer));
        return;
    }
    askInner();
}

void CryptStreamConnection::flush()
{
    if (isDown() || !d_stream || d_channel.state() == CipherChannel::State::Down) return;
    if (!d_channel.hasCipherText()) return;
    GUniqueBuf piece;
    size_t plaintext = 0;
    d_channel.pullCipherText(piece, plaintext);
    if (!piece.empty()) d_stream->send(GConstBuf(std::move(piece)));
    // A piece made of handshake bytes alone yields 0 and is not reported as sent.
    if (plaintext != 0) handleSent(plaintext);
}

void CryptStreamConnection::setDown(uint32_t status, const std::string& reason)
{
    // The order matters: timers and inner callbacks are cut off and the pending request dropped
    // first, so nothing is left to fire once Down is announced. The inner stream object is kept,
    // so name and property still work afterwards.
    d_flush_timer.stop();
    d_process_timer.stop();
    if (d_stream) d_stream->clearOwner();
    d_receiveBuffer.reset();
    d_minimum = 0;
    changeState(State::Down, status, reason);
}

} // namespace NS_COM2

#pragma once
// CryptStreamConnection: a stream that carries its owner's bytes encrypted
// over an inner stream (a TCP stream), through a cipher channel.
//
// It first exchanges the channel's handshake over the inner stream and comes
// Up (status 200) when the channel is up. Then plaintext handed to send is
// enciphered into cipher blocks that go out over the inner stream one piece
// at a time (at most one piece queued there), and ciphertext read from the
// inner stream (up to 65536 bytes per read, minimum 1) is deciphered into the
// owner's pending waitFor buffer. Work that follows an owner's call (flushing
// after send, answering a waitFor from bytes already deciphered) runs from
// 0 ms timers on the next kernel pass, so no owner callback is ever made from
// inside the owner's own send or waitFor.
//
// Only plaintext counts as sent and received: handshake bytes and block
// overhead do not.
//
// Failures: a handshake refused by the channel goes Down with
// "failed negotiating crypt (<reason>:<text>)", a block that fails to decrypt
// after Up with "failed decrypting (<reason>:<text>)"; the status comes from
// the channel's failure reason (corrupt 902, fingerprint 495, others 400). An
// inner stream that goes down passes its own status and reason on.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "com2_streamconnection.h"
#include "crypt_cipherchannel.h"
#include "kern_tsingleshottimer.h"

namespace NS_COM2 {

class CryptStreamConnection : public StreamConnection, private StreamConnection::Owner {
public:
    // Ciphertext is read from the inner stream in pieces of up to this size.
    static constexpr size_t READ_SIZE = 65536;

    // Takes the inner stream, becomes its owner, sends the channel's Init and
    // asks the inner stream for ciphertext.
    CryptStreamConnection(StreamConnection::Owner* owner, std::unique_ptr<StreamConnection>&& inner,
                          NS_CRYPT::CipherChannel::Config&& config);
    ~CryptStreamConnection() override;

    const char* typeName() const override { return "crypt"; }
    // "CryptStream:<inner name>".
    std::string name() const override;
    // "crypt/type" (selected cipher), "crypt/fingerprint" (peer key),
    // "stream/type" (the inner stream's type); else the inner stream's.
    std::string property(const std::string& key) const override;
    std::set<std::string> propertyNames() const override;
    bool isConsistent() const override { return true; }

    // The status code for a cipher channel failure reason.
    static uint32_t statusFor(NS_CRYPT::CipherChannel::FailReason reason);

    const NS_CRYPT::CipherChannel& channel() const { return d_channel; }
    const StreamConnection* inner() const { return d_stream.get(); }
    bool isFlushPending() const { return d_flush_timer.isRunning(); }
    bool isProcessPending() const { return d_process_timer.isRunning(); }

protected:
    void handleSend(GConstBuf&& data) override;
    void setReceiveBuffer(GUniqueBuf&& buffer, size_t minimum) override;
    void handlePause() override;
    void handleUnpause() override;
    void detachImpl() override;
    void attachImpl() override;

private:
    // The inner stream's owner side.
    void handleStreamUp(StreamConnection* stream) override;
    void handleStreamDown(StreamConnection* stream, uint32_t status, const std::string& reason) override;
    void handleSendLowWater(StreamConnection* stream) override;
    void handleStreamData(StreamConnection* stream, GUniqueBuf& data) override;

    // Feeds ciphertext (possibly none) to the channel and answers a pending
    // request from the plaintext it holds.
    void process(GUniqueBuf&& ciphertext);
    // Sends the channel's next ciphertext piece on the inner stream.
    void flush();
    void setDown(uint32_t status, const std::string& reason);
    void askInner();
    // Starts the 0 ms timer unless it is pending already: however many calls
    // ask for the work before the next pass, it runs once.
    static void startSoon(NS_KERN::TSingleShotTimer& timer);

    std::unique_ptr<StreamConnection> d_stream;
    NS_CRYPT::CipherChannel d_channel;
    GUniqueBuf d_receiveBuffer;
    size_t d_minimum = 0;
    NS_KERN::TSingleShotTimer d_flush_timer{PW_SITE_LINE};
    NS_KERN::TSingleShotTimer d_process_timer{PW_SITE_LINE};
};

} // namespace NS_COM2

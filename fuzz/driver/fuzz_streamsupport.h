#pragma once
// Shared parts of the stream fuzz targets: a transport stream without a
// socket, and the kernel the targets run their streams on.

#include "com2_managedstreamconnection.h"
#include "kern_stdkernel.h"

namespace fuzzsupport {

// A transport stream whose reads and writes the target makes itself: asking
// for them, pausing and attaching do nothing.
class SocketlessStream : public NS_COM2::ManagedStreamConnection {
public:
    explicit SocketlessStream(Owner* owner) : ManagedStreamConnection(owner) {}

protected:
    void wantWrite() override {}
    void wantRead() override {}
    void handlePause() override {}
    void handleUnpause() override {}
    void detachImpl() override {}
    void attachImpl() override {}
};

// The kernel of the thread that first asks for it, made once, without
// signal handling.
inline NS_KERN::StdKernel& kernel()
{
    static NS_KERN::StdKernel* k = [] {
        auto* kern = new NS_KERN::StdKernel(0, nullptr);
        kern->setCatchSignals(false);
        return kern;
    }();
    return *k;
}

} // namespace fuzzsupport

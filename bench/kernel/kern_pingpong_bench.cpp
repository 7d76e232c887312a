// One byte bounced between the two ends of a socket pair through the kernel
// (both ends are descriptor handlers of one StdKernel), beside a bare ppoll
// loop doing the same work where the system has ppoll
// (kern_pingpong_ppoll_bench.cpp). Figure: round trips per second, and the
// ratio.

#include "kern_pingpong_bench.h"

#include <benchmark/benchmark.h>

#include "kern_descriptorinterface.h"
#include "kern_stdkernel.h"
#include "plat_socket.h"

namespace {

using pingpong::ROUND_TRIPS;

struct End : NS_KERN::DescriptorInterface {
    NS_PLAT::SOCKET fd = INVALID_SOCKET;
    bool initiator = false;
    int* trips = nullptr;
    int limit = 0;
    void handleDescriptor(NS_KERN::SOCKET, uint32_t) override
    {
        char c;
        if (NS_PLAT::recvSocket(fd, &c, 1, 0) != 1) return;
        if (initiator && ++*trips >= limit) {
            NS_KERN::Kernel::singleton()->setStillRunning(false);
            return;
        }
        (void)!NS_PLAT::sendSocket(fd, &c, 1, 0);
    }
};

void BM_KernelPingPong(benchmark::State& state)
{
    NS_PLAT::SOCKET sv[2];
    if (NS_PLAT::socketPair(sv) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    NS_KERN::StdKernel kernel(0, nullptr);
    kernel.setCatchSignals(false);
    int trips = 0;
    End a, b;
    a.fd = sv[0];
    a.initiator = true;
    a.trips = &trips;
    a.limit = ROUND_TRIPS;
    b.fd = sv[1];
    a.addReadDescriptor(sv[0]);
    b.addReadDescriptor(sv[1]);
    for (auto _ : state) {
        trips = 0;
        (void)!NS_PLAT::sendSocket(sv[0], "x", 1, 0);
        kernel.run();
    }
    state.SetItemsProcessed(state.iterations() * ROUND_TRIPS);
    a.removeReadDescriptor(sv[0]);
    b.removeReadDescriptor(sv[1]);
    NS_PLAT::closesocket(sv[0]);
    NS_PLAT::closesocket(sv[1]);
}

} // namespace

BENCHMARK(BM_KernelPingPong)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

// One byte bounced between the two ends of a socket pair: through the kernel
// (both ends are descriptor handlers of one StdKernel) against a bare ppoll
// loop doing the same work. Figure: round trips per second, and the ratio.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kern_descriptorinterface.h"
#include "kern_stdkernel.h"

namespace {

// Compares event dispatch through the kernel with a hand-written poll loop. In both, one end of a
// socket pair starts with a byte, the other echoes it, and the starter counts returns until the
// limit. The starter does not answer the last byte, so nothing is in flight when the next
// iteration begins.
constexpr int ROUND_TRIPS = 10000;

struct End : NS_KERN::DescriptorInterface {
    int fd = -1;
    bool initiator = false;
    int* trips = nullptr;
    int limit = 0;
    void handleDescriptor(NS_KERN::SOCKET, uint32_t) override
    {
        char c;
        if (::read(fd, &c, 1) != 1) return;
        // The test on initiator comes first because only that end has trips set; for the echoing
        // end it is null.
        if (initiator && ++*trips >= limit) {
            NS_KERN::Kernel::singleton()->setStillRunning(false);
            return;
        }
        (void)!::write(fd, &c, 1);
    }
};

void BM_KernelPingPong(benchmark::State& state)
{
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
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
        (void)!::write(sv[0], "x", 1);
        kernel.run();
    }
    state.SetItemsProcessed(state.iterations() * ROUND_TRIPS);
    // Descriptors are deregistered before they are closed, so the kernel is not left watching a
    // closed one.
    a.removeReadDescriptor(sv[0]);
    b.removeReadDescriptor(sv[1]);
    ::close(sv[0]);
    ::close(sv[1]);
}

void BM_PpollPingPong(benchmark::State& state)
{
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    for (auto _ : state) {
        int trips = 0;
        (void)!::write(sv[0], "x", 1);
        while (trips < ROUND_TRIPS) {
            pollfd p[2] = {{sv[0], POLLIN, 0}, {sv[1], POLLIN, 0}};
            const timespec ts{1, 0};
            // A timeout after one second or an interrupted call just polls again.
            if (::ppoll(p, 2, &ts, nullptr) <= 0) continue;
            char c;
            // Both revents come from the same ppoll, so the byte echoed here is picked up by the
            // starter in the next pass. A round trip takes two polls.
            if ((p[1].revents & POLLIN) && ::read(sv[1], &c, 1) == 1) (void)!::write(sv[1], &c, 1);
            if ((p[0].revents & POLLIN) && ::read(sv[0], &c, 1) == 1 && ++trips < ROUND_TRIPS)
                (void)!::write(sv[0], &c, 1);
        }
    }
    state.SetItemsProcessed(state.iterations() * ROUND_TRIPS);
    ::close(sv[0]);
    ::close(sv[1]);
}

} // namespace

BENCHMARK(BM_KernelPingPong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PpollPingPong)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

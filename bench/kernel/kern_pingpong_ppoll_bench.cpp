// The ping-pong's reference: a bare ppoll loop doing the kernel's work over a
// socket pair. Built where the system has ppoll.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kern_pingpong_bench.h"

namespace {

using pingpong::ROUND_TRIPS;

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
            if (::ppoll(p, 2, &ts, nullptr) <= 0) continue;
            char c;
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

BENCHMARK(BM_PpollPingPong)->Unit(benchmark::kMillisecond);

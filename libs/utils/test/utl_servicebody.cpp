// A tiny program on the service runner for the runner's tests: its body logs,
// polls an atomic flag that the stop function clears, and returns the exit
// code named by PW_BODY_EXIT (0 when unset).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core_v2masterlogger.h"
#include "utl_service.h"

namespace {
std::atomic<bool> g_running{true};
}

int main(int argc, char** argv)
{
    NS_CORE::DefaultGlobals globals;
    NS_UTL::Service service(
        "vel_portwell", "Velmora Portwell", "work/logs", "service.log",
        [](int, char**) {
            LOG(NS_CORE::INFO, "body running");
            while (g_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            LOG(NS_CORE::INFO, "body returning");
            const char* code = std::getenv("PW_BODY_EXIT");
            return code != nullptr ? std::atoi(code) : 0;
        },
        [] { g_running.store(false); }, "bin");
    return service.run(argc, argv);
}

#pragma once
// Helpers of the tests that run the bridge against the WinPak simulator
// linked into the test program: registering both servers in a private
// registry and reading the simulator's journal back.

#include "latchkit_testsupport.h"

#include "wpsim_controller.h"

#include <algorithm>
#include <string>
#include <vector>

namespace latchkit_test {

// The simulator library this program is linked with, as the build names it,
// so that the server objects COM creates and the controller are one and the
// same simulator (programs of other folders that do not name it find the
// Linux build's file in the stage folder).
inline std::string simulatorPath()
{
#if defined(WPSIM_LIBRARY_PATH)
    return WPSIM_LIBRARY_PATH;
#else
    return kStageBin + "/libwpsim.so";
#endif
}

// A private registry with the simulator and the bridge registered in it;
// true when both registrations succeeded.
inline bool registerSimulatorAndBridge()
{
    useTemporaryRegistry();
    auto simRegister = entryPoint<PFN_DllRegisterServer>(simulatorPath(), "DllRegisterServer");
    auto latchkitRegister = entryPoint<PFN_DllRegisterServer>(kLatchkitPath, "DllRegisterServer");
    return simRegister && latchkitRegister && simRegister() == S_OK && latchkitRegister() == S_OK;
}

// The journal's texts (without time and thread) from index `from` on.
inline std::vector<std::string> journalSince(size_t from)
{
    std::vector<std::string> out;
    const std::vector<std::string> all = NS_WPSIM::Controller::instance().journal();
    for (size_t i = from; i < all.size(); ++i) {
        const std::string& line = all[i];
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        out.push_back(second == std::string::npos ? line : line.substr(second + 1));
    }
    return out;
}

inline size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

} // namespace latchkit_test

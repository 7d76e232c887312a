#pragma once
// Helpers shared by the bridge library's tests: a private registry file, the
// entry points of a loaded module, standard-output capture and running a
// part of a test on a thread of its own (each thread is its own apartment).
// They build on both systems; on Windows the registry is the system's, and
// the private registry file is set but unused.

#include "core_tempdir.h"
#include "plat_com_registry.h"
#include "plat_com_runtime.h"
#include "plat_com_types.h"
#include "plat_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

namespace latchkit_test {

inline const std::string kStageBin = std::string(PORTWELL_STAGE_DIR) + "/bin";
// The library under test, as the build names it (programs of other folders
// that do not name it find the Linux build's file in the stage folder).
#if defined(LATCHKIT_LIBRARY_PATH)
inline const std::string kLatchkitPath = LATCHKIT_LIBRARY_PATH;
#else
inline const std::string kLatchkitPath = kStageBin + "/libLatchkit.so";
#endif

// Points PORTWELL_REGISTRY at a new, empty registry file in a private
// temporary folder; called once per test program.
inline std::string useTemporaryRegistry()
{
    const std::string folder = coretest::makeTempDir("/tmp/latchkit-test-");
    if (folder.empty()) return std::string();
    const std::string path = folder + "/registry.reg";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "; Portwell registry 1\n";
    NS_PLAT::setEnvironment("PORTWELL_REGISTRY", path);
    return path;
}

// An entry point of a shared library, looked up in that library itself (every
// COM server exports the same names).
template <class Fn>
Fn entryPoint(const std::string& library, const char* name)
{
    return reinterpret_cast<Fn>(NS_PLAT::comLibraryEntryPoint(library, name));
}

inline std::string registryDump()
{
    std::string out;
    NS_PLAT::ComRegistry::dump(out);
    return out;
}

// Captures what is written to standard output (std::printf and friends, of
// the test program and of the libraries it loaded), through GoogleTest's
// capture of the descriptor. One capture at a time.
class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() { finish(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture and answers everything written meanwhile.
    std::string finish()
    {
        if (d_open) {
            d_open = false;
            d_text = testing::internal::GetCapturedStdout();
        }
        return d_text;
    }

private:
    bool d_open = true;
    std::string d_text;
};

// Runs fn on a new thread and waits for it: a thread of its own gives the
// part a fresh COM apartment.
inline void onThread(const std::function<void()>& fn)
{
    std::thread t(fn);
    t.join();
}

inline std::string lines(std::initializer_list<const char*> texts)
{
    std::string out;
    for (const char* t : texts) {
        out += t;
        out += '\n';
    }
    return out;
}

} // namespace latchkit_test

#pragma once
// Helpers shared by the bridge library's tests: a private registry file, the
// entry points of a loaded module, standard-output capture and running a
// part of a test on a thread of its own (each thread is its own apartment).

#include "core_tempdir.h"
#include "plat_com_registry.h"
#include "plat_com_runtime.h"
#include "plat_com_types.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace latchkit_test {

inline const std::string kStageBin = std::string(PORTWELL_STAGE_DIR) + "/bin";
inline const std::string kLatchkitPath = kStageBin + "/libLatchkit.so";

// Points PORTWELL_REGISTRY at a new, empty registry file (mode 0600) in a
// private temporary folder; called once per test program.
inline std::string useTemporaryRegistry()
{
    const std::string folder = coretest::makeTempDir("/tmp/latchkit-test-");
    if (folder.empty()) return std::string();
    const std::string path = folder + "/registry.reg";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const char header[] = "; Portwell registry 1\n";
        (void)!::write(fd, header, sizeof header - 1);
        ::close(fd);
    }
    setenv("PORTWELL_REGISTRY", path.c_str(), 1);
    return path;
}

// An entry point of a shared library, looked up in that library itself (every
// COM server exports the same names).
template <class Fn>
Fn entryPoint(const std::string& library, const char* name)
{
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

inline std::string registryDump()
{
    std::string out;
    NS_PLAT::ComRegistry::dump(out);
    return out;
}

// Captures what is written to file descriptor 1 (std::printf and friends).
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        d_saved = ::dup(1);
        std::FILE* file = std::tmpfile();
        d_file = file;
        ::dup2(::fileno(file), 1);
    }
    ~StdoutCapture() { finish(); }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture and answers everything written meanwhile.
    std::string finish()
    {
        if (d_saved < 0) return d_text;
        std::fflush(stdout);
        ::dup2(d_saved, 1);
        ::close(d_saved);
        d_saved = -1;
        std::rewind(d_file);
        std::ostringstream os;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, d_file)) > 0) os.write(buf, static_cast<std::streamsize>(n));
        std::fclose(d_file);
        d_text = os.str();
        return d_text;
    }

private:
    int d_saved = -1;
    std::FILE* d_file = nullptr;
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

#include "core_stacktrace.h"

#include <cstdlib>
#include <cxxabi.h>
#include <mutex>

#include "core_assert.h"
#include "plat_process.h"
#include "plat_stacktrace.h"

namespace NS_CORE {

namespace {

std::mutex s_sourceMutex;
StackTrace::FrameSource s_source;

// Returns a copy, so that the source runs without the mutex held and a concurrent setFrameSource
// cannot destroy it in the middle of a call.
StackTrace::FrameSource currentSource()
{
    std::lock_guard<std::mutex> lock(s_sourceMutex);
    return s_source;
}

// The result points into s, so it is valid only while s lives unchanged; a path without a
// separator comes back whole.
const char* afterLastSlash(const std::string& s)
{
    const size_t pos = s.find_last_of("/\\");
    return pos == std::string::npos ? s.c_str() : s.c_str() + pos + 1;
}

bool endsWith(const std::string& s, std::string_view tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void moduleVisit(void* context, const char* image, uint64_t base, uint32_t size)
{
    auto* trace = static_cast<StackTrace*>(context);
    const std::string path = image ? image : "";
    trace->loadModule(path, afterLastSlash(path), base, size);
}

} // namespace

void StackTrace::setFrameSource(FrameSource source)
{
    std::lock_guard<std::mutex> lock(s_sourceMutex);
    s_source = std::move(source);
}

StackTrace::StackTrace() : d_processId(NS_PLAT::processId()) {}

void StackTrace::loadModules()
{
    if (d_modulesLoaded) return;
    d_modules = 0;
    NS_PLAT::forEachModule(&moduleVisit, this);
    d_modulesLoaded = true;
}

void StackTrace::loadModule(const std::string&, const std::string&, uint64_t, uint32_t)
{
    // The dynamic loader already knows every module's symbols; only count them.
    ++d_modules;
}

std::string StackTrace::nameOnly(const std::string& demangled)
{
    std::string s = demangled;
    const size_t clone = s.find(" [clone ");
    if (clone != std::string::npos) s.erase(clone);
    for (bool again = true; again;) {
        again = false;
        for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"})
            if (endsWith(s, q)) {
                s.erase(s.size() - q.size());
                again = true;
            }
    }
    if (!s.empty() && s.back() == ')') {
        int depth = 0;
        for (size_t i = s.size(); i-- > 0;) {
            if (s[i] == ')')
                ++depth;
            else if (s[i] == '(' && --depth == 0) {
                s.erase(i);
                break;
            }
        }
    }
    // A template function's name carries its return type in front.
    int depth = 0;
    for (size_t i = s.size(); i-- > 0;) {
        const char c = s[i];
        if (c == '>' || c == ')')
            ++depth;
        else if ((c == '<' || c == '(') && depth > 0)
            --depth;
        else if (c == ' ' && depth == 0) {
            s.erase(0, i + 1);
            break;
        }
    }
    return s;
}

bool StackTrace::resolve(void* address, Frame& frame)
{
    // A return address points after the call; the call itself belongs to the
    // function we want.
    const void* at = static_cast<const char*>(address) - 1;
    std::string symbol;
    std::string image;
    if (!NS_PLAT::describeAddress(at, symbol, image)) {
        LOGWF(NORM, "failed to get symbol from addr %d : %d", reinterpret_cast<uint64_t>(address), 0);
        LOGW(NORM, "failed to get module info");
        return false;
    }
    if (!symbol.empty()) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
        if (status == 0 && demangled) {
            frame.function = nameOnly(demangled);
            if (frame.function.empty()) frame.function = demangled;
        } else {
            frame.function = symbol;
        }
        std::free(demangled);
        frame.function += "()";
    } else {
        LOGWF(NORM, "failed to get symbol from addr %d : %d", reinterpret_cast<uint64_t>(address), 0);
    }
    if (!image.empty()) {
        frame.image = image;
        frame.symbols = image;
    } else {
        LOGW(NORM, "failed to get module info");
    }
    return true;
}

__attribute__((noinline)) bool StackTrace::getStack(std::vector<Frame>& frames, size_t maxFrames)
{
    if (FrameSource source = currentSource()) {
        if (!source(frames, maxFrames)) {
            LOGAT();
            return false;
        }
        return true;
    }
    loadModules();

    // The unwinder may add frames of its own above this one (a sanitizer's
    // wrapper of backtrace, for one): they are found through this function's
    // return address and dropped, so that the trace starts at getStack.
    constexpr int k_extra = 8;
    void* addresses[MaxFrames + 1 + k_extra];
    const size_t want = maxFrames < MaxFrames + 1 ? maxFrames : MaxFrames + 1;
    int n = NS_PLAT::captureStack(addresses, static_cast<int>(want) + k_extra);
    void* const returnAddress = __builtin_return_address(0);
    int first = 0;
    for (int i = 1; i < n && i <= k_extra; ++i)
        if (addresses[i] == returnAddress) {
            first = i - 1;
            break;
        }
    if (n - first > static_cast<int>(want)) n = first + static_cast<int>(want);
    for (int i = first; i < n; ++i) {
        if (addresses[i] == nullptr) {
            LOGW(WARN, "offset==0");
            break;
        }
        Frame frame;
        resolve(addresses[i], frame);
        frames.push_back(std::move(frame));
    }
    return true;
}

__attribute__((noinline)) void StackTrace::print(LogType type)
{
    std::vector<Frame> frames;
    if (!getStack(frames, MaxFrames)) {
        LOGW(type, "Failed to get stack");
        return;
    }
    const size_t total = frames.size();
    if (total <= MachineryFrames) {
        LOGWF(type, "Stack with 0 frames (discarded %d)", static_cast<int>(MachineryFrames));
        return;
    }

    // A run of unnamed frames shows its first frame; when it held more than
    // one, its last position (counted over all frames) follows before the next
    // named frame, or at the end of the trace.
    size_t runStart = 0;
    bool inRun = false;
    for (size_t i = MachineryFrames; i < total; ++i) {
        const Frame& f = frames[i];
        const bool unnamed = f.function.empty();
        if (unnamed && inRun) continue;
        if (!unnamed && inRun) {
            if (i - 1 > runStart) LOGWF(type, "#%02d in ?", static_cast<int>(i)); // position of i-1, from 1
            inRun = false;
        }
        if (unnamed) {
            inRun = true;
            runStart = i;
        }
        std::string line = VarArgs::format("#%02d in %s", static_cast<int>(i + 1 - MachineryFrames),
                                           unnamed ? std::string("?") : f.function);
        if (!f.file.empty()) line += VarArgs::format(" at %s:%d", afterLastSlash(f.file), static_cast<int>(f.line));
        if (!f.image.empty()) line += VarArgs::format(" (%s)", afterLastSlash(f.image));
        LOGW(type, line);
    }
    if (inRun && total - 1 > runStart) LOGWF(type, "#%02d in ?", static_cast<int>(total));
}

// This function is print's caller here, the third of the discarded frames, so the first line shown
// is toString's own caller.
__attribute__((noinline)) void StackTrace::toString(std::string& out)
{
    Log2String capture;
    print(LOG2STRING);
    out = capture.text();
}

} // namespace NS_CORE

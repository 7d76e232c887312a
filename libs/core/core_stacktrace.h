#pragma once
// Stack trace of the calling thread, one log line per frame:
//
//     #01 in NS_KERN::Kernel::mainLoop() (vel_portwell)
//
// Frames come from the unwinder (backtrace); names from the dynamic symbol
// table (dladdr, so executables link with -rdynamic), demangled to the
// qualified name without arguments. Source file and line stay unknown.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core_v2masterlogger.h"

namespace NS_CORE {

class StackTrace {
public:
    struct Frame {
        std::string image;    // file of the module holding the address
        std::string symbols;  // file the symbols came from
        std::string function; // "name()", empty when no symbol was found
        std::string file;     // source file, empty when unknown
        uint32_t line = 0;    // source line, 0 when unknown
    };

    // The frames of the trace machinery (getStack, print and its caller) at
    // the innermost end, which print leaves out.
    static constexpr size_t MachineryFrames = 3;
    static constexpr size_t MaxFrames = 63;

    // Replaces where frames come from (tests); false from the source reads as
    // a symbol lookup that could not be set up. An empty source restores the
    // calling thread's own stack.
    using FrameSource = std::function<bool(std::vector<Frame>& frames, size_t maxFrames)>;
    static void setFrameSource(FrameSource source);

    StackTrace();
    ~StackTrace() = default;
    StackTrace(const StackTrace&) = delete;
    StackTrace& operator=(const StackTrace&) = delete;

    // Appends the calling thread's frames, innermost first (getStack's own frame first).
    bool getStack(std::vector<Frame>& frames, size_t maxFrames);
    // Writes the trace as plain lines of the given log type.
    void print(LogType type);
    // The trace as text, captured from print(0).
    void toString(std::string& out);

    // The list of loaded modules is read once per trace.
    void loadModules();
    void loadModule(const std::string& image, const std::string& module, uint64_t base, uint32_t size);

    // "ns::f(int) const" -> "ns::f": the demangled name without its argument list.
    static std::string nameOnly(const std::string& demangled);

private:
    bool resolve(void* address, Frame& frame);

    uint32_t d_processId = 0;
    bool d_modulesLoaded = false;
    size_t d_modules = 0;
};

} // namespace NS_CORE

// Stack traces: a real chain of frames, and the line rules fed through an
// injected frame source.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_checkcapture.h"
#include "core_dir.h"
#include "core_stacktrace.h"
#include "plat_stacktrace.h"

namespace pwtest_stack {

// External linkage so that the names are in the dynamic symbol table.
__attribute__((noinline)) void level3(std::string& out)
{
    NS_CORE::StackTrace trace;
    trace.toString(out);
    // An empty statement the compiler must keep after the call. Without something left to do, the
    // call could become a jump that drops this function's frame from the trace.
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void level2(std::string& out)
{
    level3(out);
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void level1(std::string& out)
{
    level2(out);
    asm volatile("" ::: "memory");
}

// A depth of n puts n + 1 frames of this function on the stack, and the innermost one collects
// them. The result is held in n and returned after the barrier, so the recursion cannot be turned
// into a loop.
__attribute__((noinline)) size_t recurse(int depth, std::vector<NS_CORE::StackTrace::Frame>& frames)
{
    if (depth == 0) {
        NS_CORE::StackTrace trace;
        trace.getStack(frames, NS_CORE::StackTrace::MaxFrames);
        return frames.size();
    }
    const size_t n = recurse(depth - 1, frames);
    asm volatile("" ::: "memory");
    return n;
}

} // namespace pwtest_stack

namespace {

using Frame = NS_CORE::StackTrace::Frame;

// Splits at each newline and yields at least one entry: an empty text gives one empty line, and a
// closing newline gives an empty last one.
std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t nl = s.find('\n', start);
        out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Looks up one exported function as a probe. Success alone is not enough, because the image can be
// found while the symbol stays empty.
bool namesResolve()
{
    std::string symbol, image;
    return NS_PLAT::describeAddress(reinterpret_cast<const void*>(&pwtest_stack::level1), symbol, image) &&
           !symbol.empty();
}

std::string programName()
{
    std::string symbol, image;
    NS_PLAT::describeAddress(reinterpret_cast<const void*>(&pwtest_stack::level1), symbol, image);
    return std::string(NS_CORE::Dir::fileName(image));
}

TEST(StackTrace, ChainOfFunctionsInOrder)
{
    if (!namesResolve())
        GTEST_SKIP() << "the symbol lookup names no function of this program: linked without exported symbols "
                        "(-rdynamic), or DbgHelp, which reads no debug information of a mingw build";
    std::string text;
    pwtest_stack::level1(text);
    const std::vector<std::string> l = lines(text);
    // Guards the indexing below. The fourth line belongs to whatever called level1, so just its
    // number is checked.
    ASSERT_GE(l.size(), 4u) << text;
    const std::string image = " (" + programName() + ")";
    EXPECT_EQ(l[0], "#01 in pwtest_stack::level3()" + image) << text;
    EXPECT_EQ(l[1], "#02 in pwtest_stack::level2()" + image) << text;
    EXPECT_EQ(l[2], "#03 in pwtest_stack::level1()" + image) << text;
    EXPECT_EQ(l[3].rfind("#04 in ", 0), 0u) << text;
}

TEST(StackTrace, DeepStackGivesTheInnermost63)
{
    std::vector<Frame> frames;
    // 101 recursion frames are available, but the list stops at 63: getStack itself at index 0,
    // then the innermost 62 calls of recurse at 1 to 62.
    EXPECT_EQ(pwtest_stack::recurse(100, frames), 63u);
    // Every frame of the recursion lies in this program's module, named or not.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(NS_CORE::Dir::fileName(frames[i].image), programName()) << i;
    if (namesResolve()) {
        EXPECT_EQ(frames[0].function, "NS_CORE::StackTrace::getStack()");
        EXPECT_EQ(frames[1].function, "pwtest_stack::recurse()");
        EXPECT_EQ(frames[62].function, "pwtest_stack::recurse()");
    }
}

TEST(StackTrace, NameOnly)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"NS_CORE::StackTrace::print(unsigned int)", "NS_CORE::StackTrace::print"},
        {"ns::A::get() const", "ns::A::get"},
        {"void ns::f<int>(int)", "ns::f<int>"},
        {"std::vector<int, std::allocator<int> >::push_back(int const&)",
         "std::vector<int, std::allocator<int> >::push_back"},
        {"(anonymous namespace)::helper(int) [clone .constprop.0]", "(anonymous namespace)::helper"},
        {"ns::f()::{lambda()#1}::operator()() const", "ns::f()::{lambda()#1}::operator()"},
        {"main", "main"},
    };
    // The argument list, a leading return type and trailing qualifiers go, but spaces and brackets
    // that belong to the name stay. So operator()() const keeps its first pair of parentheses, and
    // the opening (anonymous namespace) is not taken for arguments.
    for (const auto& c : cases) EXPECT_EQ(NS_CORE::StackTrace::nameOnly(c.in), c.out) << c.in;
}

// Builds a frame with an image and a function name but no file, and adds the parentheses that
// resolved names carry.
Frame named(const char* name)
{
    return Frame{"/opt/x/bin/prog", "", std::string(name) + "()", "", 0};
}
Frame unnamed()
{
    return Frame{"/opt/x/lib/libz.so", "", "", "", 0};
}

class StackTraceSource : public pwtest::CheckCapture {
protected:
    void TearDown() override
    {
        // The frame source is set for the whole class, not one trace, so it would feed made-up
        // frames to later tests if it stayed.
        NS_CORE::StackTrace::setFrameSource({});
        CheckCapture::TearDown();
    }
    static std::string traceOf(std::vector<Frame> frames, bool ok = true)
    {
        // The frames are captured by value because the source stays installed after this function
        // returns, until it is replaced or removed.
        NS_CORE::StackTrace::setFrameSource([frames, ok](std::vector<Frame>& out, size_t max) {
            for (size_t i = 0; i < frames.size() && i < max; ++i) out.push_back(frames[i]);
            return ok;
        });
        std::string text;
        NS_CORE::StackTrace().toString(text);
        return text;
    }
};

TEST_F(StackTraceSource, LineRules)
{
    const Frame m = named("machinery");
    Frame withFile = named("C::withFile");
    // Only the part after the last backslash is expected in the output. The image is emptied so
    // that the line ends with the position alone.
    withFile.file = "C:\\src\\core_thing.cpp";
    withFile.line = 42;
    withFile.image = "";
    // The first three frames are dropped and numbering starts after them. In a run of unnamed
    // frames the first is printed and the rest share one line, numbered by the run's end in the
    // full list. With A, three unnamed and B, the run ends at 3 + 4 = 7, so #07 stands between #02
    // and #05. A single unnamed frame gets no such line.
    const struct {
        const char* what;
        std::vector<Frame> frames;
        std::string expected;
    } cases[] = {
        {"empty", {}, "Stack with 0 frames (discarded 3)"},
        {"three", {m, m, m}, "Stack with 0 frames (discarded 3)"},
        {"one", {m, m, m, named("A")}, "#01 in A() (prog)"},
        {"file", {m, m, m, withFile}, "#01 in C::withFile() at core_thing.cpp:42"},
        {"run between named",
         {m, m, m, named("A"), unnamed(), unnamed(), unnamed(), named("B")},
         "#01 in A() (prog)\n#02 in ? (libz.so)\n#07 in ?\n#05 in B() (prog)"},
        {"single unnamed",
         {m, m, m, named("A"), unnamed(), named("B")},
         "#01 in A() (prog)\n#02 in ? (libz.so)\n#03 in B() (prog)"},
        {"ends in a run",
         {m, m, m, named("A"), unnamed(), unnamed()},
         "#01 in A() (prog)\n#02 in ? (libz.so)\n#06 in ?"},
        {"starts with a run",
         {m, m, m, unnamed(), unnamed(), named("A")},
         "#01 in ? (libz.so)\n#05 in ?\n#03 in A() (prog)"},
    };
    for (const auto& c : cases) EXPECT_EQ(traceOf(c.frames), c.expected) << c.what;
}

TEST_F(StackTraceSource, FailedSetUpPrintsOneLine)
{
    // Four frames are supplied, enough for one line about D, but the source answers false, so they
    // are ignored.
    EXPECT_EQ(traceOf({named("A"), named("B"), named("C"), named("D")}, false), "Failed to get stack");
    // The soft report of the failed lookup.
    ASSERT_FALSE(pwtest::logLines().empty());
    EXPECT_NE(pwtest::logLines()[0].find("Log at core_stacktrace:"), std::string::npos) << pwtest::logLines()[0];
}

TEST_F(StackTraceSource, PrintWritesTheGivenType)
{
    NS_CORE::StackTrace::setFrameSource([](std::vector<Frame>& out, size_t) {
        // Three of the four frames are discarded, which leaves one line to log under the requested
        // level.
        out.assign(4, named("A"));
        return true;
    });
    NS_CORE::StackTrace().print(NS_CORE::WARN);
    ASSERT_EQ(pwtest::logLines().size(), 1u);
    EXPECT_EQ(pwtest::logLines()[0], "[WARN] #01 in A() (prog)");
}

} // namespace

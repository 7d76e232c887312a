/*
 * Checks a printf-like formatter that knows the types of its arguments, by its returned text and
 * by the assertion reports it raises. The fixture installs a handler that stores reports in
 * g_reports, so a test formats first and then reads the list, clearing it between cases. Tables
 * cover the places where the formatter departs from C, the text it substitutes for a mismatched
 * argument, and pointer output. A randomised run then compares it with snprintf, leaving out the
 * combinations where the two differ on purpose.
 */
#include "core_varargs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core_assert.h"

using NS_CORE::Assert;
using NS_CORE::PointerText;
using NS_CORE::VarArgs;

namespace {

struct Report {
    std::string condition, file, message;
    int line, level;
};
// Global because the handler is a plain function pointer and can carry no state of its own.
std::vector<Report> g_reports;

bool captureHandler(const char* condition, const char* file, int line, int level, const std::string& message)
{
    // A std::string must not be built from a null pointer, so nulls become empty texts. The values
    // follow the field order of Report, which differs from the parameter order.
    g_reports.push_back(Report{condition ? condition : "", file ? file : "", message, line, level});
    // After this result the formatter carries on, which lets tests read the text it returns after
    // a report.
    return false;
}

// Handler and level are global settings, so they are saved before each test and put back
// afterwards, even when a test stops at a failed ASSERT. Level 1 lets the softer report of a
// narrow %S through.
class VarArgsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_reports.clear();
        d_saved = Assert::failureHandler();
        d_level = Assert::assertLevel();
        Assert::setFailureHandler(&captureHandler);
        Assert::setAssertLevel(1);
    }
    void TearDown() override
    {
        Assert::setFailureHandler(d_saved);
        Assert::setAssertLevel(d_level);
    }
    Assert::FailureHandler d_saved = nullptr;
    int d_level = 1;
};

const std::string k20 = "abcdefghijklmnopqrst";

TEST_F(VarArgsTest, TableOfExamples)
{
    struct Row {
        const char* what;
        // Formatting is deferred to a call because the argument types differ from row to row and
        // the reports must be counted per row.
        std::function<std::string()> make;
        std::string expected;
        size_t reports;
    };
    // Typed as const char*, so it tests a null text and not the nullptr literal, which is
    // formatted as a pointer.
    const char* nullText = nullptr;
    // Several rows differ from C. "%.0s" prints the whole text, "%-05d" lets the zero win over the
    // minus (00042), "% +d" lets the blank win over the plus, "%+d" gives 0 no sign, "%8.3d" drops
    // the width, and "%08.3f" pads with blanks. %S shortens a long text with dots: at width 8,
    // five letters and "..." remain, while a text that fits is not padded.
    const Row rows[] = {
        {"%5s", [] { return VarArgs::format("%5s", "ab"); }, "   ab", 0},
        {"%-5s", [] { return VarArgs::format("%-5s", "ab"); }, "ab   ", 0},
        {"%.1s", [] { return VarArgs::format("%.1s", "ab"); }, "a", 0},
        {"%.0s", [] { return VarArgs::format("%.0s", "ab"); }, "ab", 0},
        {"%8S long", [] { return VarArgs::format("%8S", k20); }, "abcde...", 0},
        {"%8S short", [] { return VarArgs::format("%8S", std::string("abcdef")); }, "abcdef", 0},
        {"%3S", [] { return VarArgs::format("%3S", k20); }, "abc", 1},
        {"%05d", [] { return VarArgs::format("%05d", -42); }, "-0042", 0},
        {"%-05d", [] { return VarArgs::format("%-05d", 42); }, "00042", 0},
        {"% +d", [] { return VarArgs::format("% +d", 5); }, " 5", 0},
        {"%+d", [] { return VarArgs::format("%+d", 0); }, "0", 0},
        {"%8.3d", [] { return VarArgs::format("%8.3d", 7); }, "007", 0},
        {"%x 32", [] { return VarArgs::format("%x", int32_t(-1)); }, "ffffffff", 0},
        {"%x 64", [] { return VarArgs::format("%x", int64_t(-1)); }, "ffffffffffffffff", 0},
        {"%X", [] { return VarArgs::format("%X", 255); }, "FF", 0},
        {"%o", [] { return VarArgs::format("%o", 8); }, "10", 0},
        {"%p null", [] { return VarArgs::format("%p", static_cast<void*>(nullptr)); }, "(nil)", 0},
        {"%10p", [] { return VarArgs::format("%10p", reinterpret_cast<void*>(0x1234)); }, "0x    1234", 0},
        {"%b", [] { return VarArgs::format("%b", true); }, "true", 0},
        {"%y", [] { return VarArgs::format("%y", false); }, "no", 0},
        {"%d bool", [] { return VarArgs::format("%d", true); }, "1", 0},
        {"%c nul", [] { return VarArgs::format("%c", '\0'); }, "", 0},
        {"%3c", [] { return VarArgs::format("%3c", 'a'); }, "  a", 0},
        {"%s null", [nullText] { return VarArgs::format("%s", nullText); }, "(null)", 0},
        {"%s int", [] { return VarArgs::format("%s", 5); }, "", 1},
        {"%08.3f", [] { return VarArgs::format("%08.3f", 3.14159); }, "   3.142", 0},
    };
    for (const Row& row : rows) {
        // Must come before make(), or the count would include the rows before.
        g_reports.clear();
        EXPECT_EQ(row.make(), row.expected) << row.what;
        EXPECT_EQ(g_reports.size(), row.reports) << row.what;
    }
}

TEST_F(VarArgsTest, NarrowSWidthIsSoftAssertion)
{
    // Three dots would fill the whole field at width 3, so the text is simply cut to three letters
    // and the width is reported as a level 1 assertion.
    EXPECT_EQ(VarArgs::format("%3S", k20), "abc");
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0].condition, "false");
    EXPECT_EQ(g_reports[0].file, "core_varargs");
    EXPECT_EQ(g_reports[0].level, 1);
    EXPECT_EQ(g_reports[0].message, "");

    g_reports.clear();
    // At level 0 the level 1 report is suppressed, but the text is cut in the same way.
    Assert::setAssertLevel(0);
    EXPECT_EQ(VarArgs::format("%2S", k20), "ab");
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(VarArgsTest, MismatchReportsAndSubstitutes)
{
    struct Row {
        std::function<std::string()> make;
        std::string expected;
        std::vector<std::string> messages;
    };
    // The number in a message follows the kind of the argument, not the conversion: 332 for an
    // int, 261 for a string, 327 for a pointer, 367 for a char, 430 for a bool, 500 for a double
    // and 540 for an absent argument. The substitutes are an empty text, 0, 0.000000, "?" or
    // "(nil)", depending on the conversion. With %S, %n and * a second report names just the
    // letter. "%*d" takes * as the conversion, so the d remains as plain text.
    const Row rows[] = {
        {[] { return VarArgs::format("<%s>", 5); }, "<>", {"core_varargs:332: ch=s format='<%s>'"}},
        {[] { return VarArgs::format("<%d>", std::string("x")); }, "<0>", {"core_varargs:261: ch=d format='<%d>'"}},
        {[] { return VarArgs::format("<%f>", 1); }, "<0.000000>", {"core_varargs:332: ch=f format='<%f>'"}},
        {[] { return VarArgs::format("<%c>", 1.5); }, "<?>", {"core_varargs:500: ch=c format='<%c>'"}},
        {[] { return VarArgs::format("<%p>", 7); }, "<(nil)>", {"core_varargs:332: ch=p format='<%p>'"}},
        {[] { return VarArgs::format("<%d>", static_cast<const void*>("")); },
         "<0>",
         {"core_varargs:327: ch=d format='<%d>'"}},
        {[] { return VarArgs::format("<%s>", 'c'); }, "<>", {"core_varargs:367: ch=s format='<%s>'"}},
        {[] { return VarArgs::format("<%s>", true); }, "<>", {"core_varargs:430: ch=s format='<%s>'"}},
        {[] { return VarArgs::format("<%S>", 3); }, "<>", {"core_varargs:332: ch=S format='<%S>'", "S"}},
        {[] { return VarArgs::format("<%n>", 3); }, "<>", {"core_varargs:332: ch=n format='<%n>'", "n"}},
        {[] { return VarArgs::format("<%*d>", 3); }, "<d>", {"core_varargs:332: ch=* format='<%*d>'", "*"}},
        {[] { return VarArgs::format("%d %d!", 5); },
         "5 0!",
         {"core_varargs:540: ch=d format='%d %d!'",
          "format='%d %d!' args_in_format_string=2 args_in_parameter_pack=1"}},
        {[] { return VarArgs::format("%d!", 5, 6); },
         "5!",
         {"format='%d!' args_in_format_string=1 args_in_parameter_pack=2"}},
    };
    for (const Row& row : rows) {
        g_reports.clear();
        EXPECT_EQ(row.make(), row.expected);
        // Stops the test when the counts differ, since the loop below indexes both lists.
        ASSERT_EQ(g_reports.size(), row.messages.size()) << row.expected;
        for (size_t i = 0; i < row.messages.size(); ++i) {
            EXPECT_EQ(g_reports[i].message, row.messages[i]);
            // Mismatches are reported by CHECKF at level 0, unlike the soft level 1 report of a
            // narrow %S.
            EXPECT_EQ(g_reports[i].condition, "CHECKF");
            EXPECT_EQ(g_reports[i].file, "core_varargs");
            EXPECT_EQ(g_reports[i].level, 0);
        }
    }
}

TEST_F(VarArgsTest, PercentSignsAndOddFormats)
{
    EXPECT_EQ(VarArgs::format("100%% sure"), "100% sure");
    // A lone % at the end is kept as text and raises no report.
    EXPECT_EQ(VarArgs::format("ends in %"), "ends in %");
    EXPECT_EQ(VarArgs::format(nullptr), "");
    // Length modifiers are accepted whatever the size, because the type of the argument decides
    // how it is read.
    EXPECT_EQ(VarArgs::format("%lld %zu %hhd %hd %ld", int64_t(1), size_t(2), int8_t(3), int16_t(4), long(5)),
              "1 2 3 4 5");
    EXPECT_TRUE(g_reports.empty());
    // A null format consumes nothing, so the argument is left over and the mismatch in counts is
    // reported.
    EXPECT_EQ(VarArgs::format(nullptr, 1), "");
    EXPECT_EQ(g_reports.size(), 1u);
}

TEST_F(VarArgsTest, KindsAndEdgeValues)
{
    EXPECT_EQ(VarArgs::format("%d %d", INT32_MIN, INT64_MIN), "-2147483648 -9223372036854775808");
    // An int16_t keeps its own 16 bits in hex and gives ffff; C would promote it to int and print
    // ffffffff.
    EXPECT_EQ(VarArgs::format("%u %x", uint64_t(UINT64_MAX), int16_t(-1)), "18446744073709551615 ffff");
    // Characters and integers stand in for each other without a report: 'A' prints as 65 or 41,
    // and 66 prints as B.
    EXPECT_EQ(VarArgs::format("%d %c %x", 'A', 66, 'A'), "65 B 41");
    EXPECT_EQ(VarArgs::format("%-3c|", 'z'), "z  |");
    // Words for booleans take width and precision like texts: "yes" is padded to four places and
    // "true" is cut to "tr".
    EXPECT_EQ(VarArgs::format("%5b|%-4y|%.2b", false, true, true), "false|yes |tr");
    // A default string_view has a null data pointer and is treated like a null const char*.
    EXPECT_EQ(VarArgs::format("%s", std::string_view()), "(null)");
    EXPECT_EQ(VarArgs::format("%s|%5s", std::string_view("ab", 2), std::string("x")), "ab|    x");
    EXPECT_EQ(VarArgs::format("%-10p|", reinterpret_cast<void*>(0xabc)), "0xabc     |");
    // The zeros go between the prefix and the digits: two characters of "0x" and eight digits fill
    // the ten places.
    EXPECT_EQ(VarArgs::format("%010p", reinterpret_cast<void*>(0xabc)), "0x00000abc");
    EXPECT_EQ(VarArgs::format("%p", "x").substr(0, 2), "0x");
    EXPECT_EQ(VarArgs::format("%8p", nullptr), "   (nil)");
    // The length of the string counts, so the NUL byte and the letter after it survive.
    EXPECT_EQ(VarArgs::format("%s", std::string("a\0b", 3)), std::string("a\0b", 3));
    enum class Colour : uint8_t { Red = 3 };
    // An enum prints its underlying value; here that is a uint8_t, which must come out as a number
    // and not as a character.
    EXPECT_EQ(VarArgs::format("%d", Colour::Red), "3");
    EXPECT_TRUE(g_reports.empty());
}

// Pointers print as the Linux C library prints them ("0x", lower-case hex
// digits, no leading zeros; "(nil)" for null), on every system.
TEST_F(VarArgsTest, PointerTextIsTheSameOnEverySystem)
{
    struct Case {
        uintptr_t address;
        const char* text;
    };
    // The longer addresses and the 16 digits for UINTPTR_MAX assume 64-bit pointers.
    const Case cases[] = {
        {0, "(nil)"},
        {0x1, "0x1"},
        {0xabc, "0xabc"},
        {0x55d0c0a1b2c0, "0x55d0c0a1b2c0"},
        {0x7ffd4a3c0010, "0x7ffd4a3c0010"},
        {UINTPTR_MAX, "0xffffffffffffffff"},
    };
    for (const Case& c : cases) {
        const void* p = reinterpret_cast<const void*>(c.address);
        EXPECT_EQ(PointerText(p), c.text);
        EXPECT_EQ(VarArgs::format("%p", p), c.text);
    }
    // The address of a local is not known beforehand, so its form is checked: prefix, lower-case
    // digits, no leading zero, and the same value when read back as hex.
    int local = 0;
    const std::string text = PointerText(&local);
    // rfind from position 0 can match nowhere but at the start, which makes it a test for the
    // prefix.
    EXPECT_EQ(text.rfind("0x", 0), 0u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 2), std::string::npos);
    EXPECT_NE(text[2], '0');
    EXPECT_EQ(std::stoull(text.substr(2), nullptr, 16), reinterpret_cast<uintptr_t>(&local));
    EXPECT_TRUE(g_reports.empty());
}

// "Long" refers to the text, not to the type long double: the values are plain doubles whose
// output is far longer than a usual number.
TEST_F(VarArgsTest, LongDoublesArePrintedWhole)
{
    // 1e300 needs 301 digits before the point and seven characters after them, so 512 leaves room.
    char expected[512];
    std::snprintf(expected, sizeof(expected), "%f", 1e300);
    ASSERT_GT(std::strlen(expected), 24u);
    EXPECT_EQ(VarArgs::format("%f", 1e300), expected);
    std::snprintf(expected, sizeof(expected), "%.40f", 1.0 / 3);
    EXPECT_EQ(VarArgs::format("%.40f", 1.0 / 3), expected);
    // 2.25 is exact in binary and lies halfway, so it rounds to the even digit, 2.2. Three
    // characters and 37 blanks make the width of 40.
    EXPECT_EQ(VarArgs::format("%40.1f|", 2.25), std::string(37, ' ') + "2.2|");
}

// Against the C library on the conversions where both are meant to agree.
TEST_F(VarArgsTest, DifferentialAgainstSnprintf)
{
    // The fixed seed gives the same cases in each run, so a failure can be repeated. Adding or
    // moving a draw changes the cases that follow it.
    std::mt19937_64 rng(12345);
    // Gives 0 to n - 1; n must be above zero because of the remainder.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    auto randomText = [&]() {
        // Letters alone, so the text around the conversion cannot bring in another %.
        std::string s;
        const int n = pick(12);
        for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + pick(26)));
        return s;
    };
    for (int iter = 0; iter < 20000; ++iter) {
        const int kind = pick(6);
        std::string flags;
        const int width = pick(3) == 0 ? 0 : pick(25);
        std::string spec;
        std::string ours, theirs(1024, '\0');
        int n = 0;
        const std::string prefix = randomText(), suffix = randomText();
        // A width of 0 is left out, because the digit would be read as the zero flag.
        auto widthText = [&]() { return width ? std::to_string(width) : std::string(); };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        if (kind == 0) { // signed decimal
            const bool wide = pick(2);
            // The random shift spreads the magnitudes, so short numbers come up as well as ones
            // that use the full range.
            const int64_t v = wide ? static_cast<int64_t>(rng()) >> pick(64) : static_cast<int32_t>(rng() >> pick(64));
            // '-' is not mixed with '0', nor '+' with a blank, because the formatter ranks those
            // pairs differently from C.
            const bool left = pick(2), zero = !left && pick(2), plus = pick(3) == 0, blank = !plus && pick(3) == 0;
            if (left) flags += '-';
            if (zero) flags += '0';
            // Signs are left out for zero, which the formatter prints as plain 0 where C would
            // print +0.
            if (v != 0 && plus) flags += '+';
            if (v != 0 && blank) flags += ' ';
            const char conv = pick(2) ? 'd' : 'i';
            // "ll" is there for snprintf, which must be told the size. No precision is used, since
            // the formatter then drops the width.
            spec = prefix + "%" + flags + widthText() + (wide ? "ll" : "") + conv + suffix;
            if (wide) {
                ours = VarArgs::format(spec.c_str(), v);
                n = std::snprintf(theirs.data(), theirs.size(), spec.c_str(), static_cast<long long>(v));
            } else {
                ours = VarArgs::format(spec.c_str(), static_cast<int32_t>(v));
                n = std::snprintf(theirs.data(), theirs.size(), spec.c_str(), static_cast<int>(v));
            }
        } else if (kind == 1) { // unsigned, octal, hex
            const bool wide = pick(2);
            const uint64_t v = wide ? rng() >> pick(64) : static_cast<uint32_t>(rng() >> pick(64));
            const bool left = pick(2), zero = !left && pick(2);
            if (left) flags += '-';
            if (zero) flags += '0';
            const char conv = "uoxX"[pick(4)];
            spec = prefix + "%" + flags + widthText() + (wide ? "ll" : "") + conv + suffix;
            if (wide) {
                ours = VarArgs::format(spec.c_str(), v);
                n = std::snprintf(theirs.data(), theirs.size(), spec.c_str(), static_cast<unsigned long long>(v));
            } else {
                ours = VarArgs::format(spec.c_str(), static_cast<uint32_t>(v));
                n = std::snprintf(theirs.data(), theirs.size(), spec.c_str(), static_cast<unsigned>(v));
            }
        } else if (kind == 2) { // texts
            const std::string v = randomText();
            if (pick(2)) flags += '-';
            // Starts at 1 because "%.0s" prints the whole text here and nothing in C; -1 stands
            // for no precision.
            const int precision = pick(2) ? 1 + pick(10) : -1;
            spec = prefix + "%" + flags + widthText() + (precision > 0 ? "." + std::to_string(precision) : "") + "s" +
                   suffix;
            // Takes the std::string and the const char* argument in turn at random, as both must
            // give the same text.
            ours = pick(2) ? VarArgs::format(spec.c_str(), v) : VarArgs::format(spec.c_str(), v.c_str());
            n = std::snprintf(theirs.data(), theirs.size(), spec.c_str(), v.c_str());
        } else if (kind == 3) { // characters
            // The range 1 to 126 leaves out NUL, for which the formatter gives an empty text while
            // snprintf writes the byte.
            const char v = static_cast<char>(1 + pick(126));
            if (pick(2)) flags += '-';
            spec = prefix + "%" + flags + widthText() + "c" + suffix;
            ours = VarArgs::format(spec.c_str(), v);
            n = std::snprintf(theirs.data(), theirs.size(), spec.c_str(), v);
        } else { // floating point
            // The quotient lies roughly between -1 and 1 and is scaled by a power of two from -60
            // to 59, which keeps %f output well inside the 1024-byte buffer.
            double v = std::ldexp(static_cast<double>(static_cast<int64_t>(rng())) / 9.2e18, pick(120) - 60);
            if (pick(20) == 0) v = 0.0;
            // The zero flag is not tried, because the formatter pads floating-point numbers with
            // blanks.
            if (pick(2)) flags += '-';
            const int precision = pick(2) ? pick(12) : -1;
            const char conv = "aAeEfFgG"[pick(8)];
            spec = prefix + "%" + flags + widthText() + (precision >= 0 ? "." + std::to_string(precision) : "") + conv +
                   suffix;
            ours = VarArgs::format(spec.c_str(), v);
            n = std::snprintf(theirs.data(), theirs.size(), spec.c_str(), v);
        }
#pragma GCC diagnostic pop
        // A negative result means snprintf failed; converted to size_t below, it would ask for an
        // enormous string.
        ASSERT_GE(n, 0);
        theirs.resize(static_cast<size_t>(n));
        ASSERT_EQ(ours, theirs) << "format: " << spec;
    }
    EXPECT_TRUE(g_reports.empty());
}

} // namespace

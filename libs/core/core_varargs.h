#pragma once
// Typed printf-style formatting: the arguments travel as a typed list, each
// conversion is checked against its argument's type, and a mismatch is reported
// through the check facility with a substitute value instead of undefined output.
// Extra conversions: 'S' (text cut to the width with "..."), 'b' (true/false),
// 'y' (yes/no), 'p' (any pointer, "(nil)" for null).

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace NS_CORE {

class VarArgs {
public:
    struct Spec {
        const char* format = nullptr;
        char conversion = 0;
        uint32_t flags = 0; // 1 '-', 2 '0', 4 '+', 8 ' '
        int32_t width = 0;
        // -1 stands apart from an explicit precision of 0.
        int32_t precision = -1;
    };
    enum : uint32_t { F_LEFT = 1, F_ZERO = 2, F_PLUS = 4, F_BLANK = 8 };

    // A null format acts as an empty one, so passing arguments with it ends in a count mismatch.
    // The string built so far is still returned after that report.
    template <typename... Args>
    static std::string format(const char* format, const Args&... args)
    {
        std::string out;
        // Only a hint to save reallocations; the string grows as usual if the estimate is short.
        // This runs on the raw format, so reserveFor has its own null test.
        out.reserve(reserveFor(format, args...));
        int specCount = 0;
        const char* fmt = format ? format : "";
        // The same pointer goes in twice: the first stays at the start of the format throughout
        // the walk, the second is the position that moves.
        formatArgs(out, specCount, fmt, fmt, args...);
        if (specCount != static_cast<int>(sizeof...(Args)))
            argCountMismatch(fmt, specCount, static_cast<int>(sizeof...(Args)));
        return out;
    }

    // One step of the walk; false when the format ended before the arguments.
    template <typename T, typename... Rest>
    static bool formatArgs(std::string& out, int& specCount, const char* format, const char* pos, const T& arg,
                           const Rest&... rest)
    {
        Spec spec;
        const char* next = nullptr;
        if (!nextSpec(out, specCount, format, pos, spec, next)) return false;
        append(out, spec, arg);
        return formatArgs(out, specCount, format, next, rest...);
    }
    static bool formatArgs(std::string& out, int& specCount, const char* format, const char* pos);

    static bool nextSpec(std::string& out, int& specCount, const char* format, const char* pos, Spec& spec,
                         const char*& next);

    static void appendString(std::string& out, const Spec& spec, std::string_view s);
    // Kept apart from appendString because a C string arrives as a bare pointer, without a length
    // and possibly null.
    static void appendCString(std::string& out, const Spec& spec, const char* s);
    static void appendChar(std::string& out, const Spec& spec, char c);
    static void appendBool(std::string& out, const Spec& spec, bool b);
    // The integer overloads preserve the argument's width and signedness, so an int16_t of -1 does
    // not arrive as 65535 or as a 64-bit value.
    static void appendInt(std::string& out, const Spec& spec, int16_t v);
    static void appendInt(std::string& out, const Spec& spec, uint16_t v);
    static void appendInt(std::string& out, const Spec& spec, int32_t v);
    static void appendInt(std::string& out, const Spec& spec, uint32_t v);
    static void appendInt(std::string& out, const Spec& spec, int64_t v);
    static void appendInt(std::string& out, const Spec& spec, uint64_t v);
    static void appendDouble(std::string& out, const Spec& spec, double d);
    static void appendPointer(std::string& out, const Spec& spec, const void* p);

    static void handleMismatch(std::string& out, const Spec& spec, int headerLine);
    static void argCountMismatch(const char* format, int argsInFormatString, int argsInParameterPack);

private:
    // Dispatch of one argument to the append operation of its kind.
    static void append(std::string& out, const Spec& s, const std::string& v) { appendString(out, s, v); }
    static void append(std::string& out, const Spec& s, std::string_view v) { appendString(out, s, v); }
    static void append(std::string& out, const Spec& s, const char* v) { appendCString(out, s, v); }
    static void append(std::string& out, const Spec& s, char* v) { appendCString(out, s, v); }
    static void append(std::string& out, const Spec& s, char v) { appendChar(out, s, v); }
    static void append(std::string& out, const Spec& s, bool v) { appendBool(out, s, v); }
    static void append(std::string& out, const Spec& s, float v) { appendDouble(out, s, v); }
    static void append(std::string& out, const Spec& s, double v) { appendDouble(out, s, v); }
    static void append(std::string& out, const Spec& s, long double v) { appendDouble(out, s, static_cast<double>(v)); }
    template <size_t N>
    static void append(std::string& out, const Spec& s, const char (&v)[N])
    {
        appendCString(out, s, v);
    }
    template <typename T>
    static void append(std::string& out, const Spec& s, const T& v)
    {
        if constexpr (std::is_enum_v<T>) {
            append(out, s, static_cast<std::underlying_type_t<T>>(v));
        } else if constexpr (std::is_integral_v<T>) {
            if constexpr (sizeof(T) == 1)
                appendInt(out, s, static_cast<std::conditional_t<std::is_signed_v<T>, int16_t, uint16_t>>(v));
            else if constexpr (sizeof(T) == 2)
                appendInt(out, s, static_cast<std::conditional_t<std::is_signed_v<T>, int16_t, uint16_t>>(v));
            else if constexpr (sizeof(T) == 4)
                appendInt(out, s, static_cast<std::conditional_t<std::is_signed_v<T>, int32_t, uint32_t>>(v));
            else
                appendInt(out, s, static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
        } else if constexpr (std::is_pointer_v<T>) {
            appendPointer(out, s, static_cast<const void*>(v));
        } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
            appendPointer(out, s, nullptr);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            appendString(out, s, std::string_view(v));
        } else {
            static_assert(sizeof(T) == 0, "VarArgs: unsupported argument type");
        }
    }

    // Reserve allowance per argument kind.
    static size_t allowance(const std::string& v) { return v.size(); }
    static size_t allowance(std::string_view v) { return v.size(); }
    static size_t allowance(const char* v);
    static size_t allowance(char* v) { return allowance(static_cast<const char*>(v)); }
    template <size_t N>
    static size_t allowance(const char (&v)[N])
    {
        return allowance(static_cast<const char*>(v));
    }
    template <typename T>
    static size_t allowance(const T&)
    {
        if constexpr (std::is_same_v<T, char>)
            return 3;
        else if constexpr (std::is_same_v<T, bool>)
            return 5;
        else if constexpr (std::is_floating_point_v<T>)
            return 24;
        else if constexpr (std::is_pointer_v<T> || std::is_same_v<T, std::nullptr_t>)
            return 18;
        else
            return 16;
    }
    template <typename... Args>
    static size_t reserveFor(const char* format, const Args&... args)
    {
        size_t n = format ? std::char_traits<char>::length(format) : 0;
        ((n += allowance(args)), ...);
        return n * 11 / 10;
    }
};

// A pointer as every text of the system prints it: "0x" and lower-case hex
// digits without leading zeros, "(nil)" for null; the same on every system,
// whatever the C runtime's own %p writes. The 'p' conversion prints it so.
std::string PointerText(const void* p);

} // namespace NS_CORE

#include "core_wrapper.h"

#include <atomic>
#include <cerrno>
#include <codecvt>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <locale>
#include <random>

#include "core_assert.h"
#include "core_dir.h"
#include "core_v2masterlogger.h"
#include "core_widetext_inline.h"
#include "plat_file.h"
#include "plat_process.h"

namespace NS_CORE {

bool Wrapper::fromUtf8(const std::string& s, std::wstring& out)
{
    // The standard converter reads the code points (the same on every system,
    // char32_t having 32 bits everywhere); they then become the units of this
    // system's wchar_t. An encoded surrogate becomes U+FFFD, so that two of
    // them never pass for a pair.
    std::u32string points;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    try {
        std::wstring_convert<std::codecvt_utf8<char32_t>, char32_t> converter;
        points = converter.from_bytes(s);
    } catch (const std::exception& e) {
        std::cout << "fromUtf8 conversion failed " << e.what() << std::flush;
        return false;
    }
#pragma GCC diagnostic pop
    out = WideText::fromCodePoints<wchar_t>(points);
    return true;
}

std::string Wrapper::toUtf8(std::wstring_view s)
{
    return WideText::toUtf8<wchar_t>(s);
}

FILE* Wrapper::fopen(const char* path, const char* mode)
{
    if (!CHECKF(path != nullptr, "(null path)")) return nullptr;
    if (!CHECKF(mode != nullptr, std::string(path))) return nullptr;
    // The stream is not inherited by child processes.
    return NS_PLAT::openStream(path, mode);
}

int Wrapper::open(const char* path, int flags, int mode)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return NS_PLAT::openFile(path, flags, mode);
}

int Wrapper::unlink(const char* path)
{
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int rc = NS_PLAT::removeFile(path);
    if (rc == 0 || errno != EACCES) return rc;
    const int firstErrno = errno;
    int result = rc;
    if (NS_PLAT::makeWritable(path) == 0) {
        result = NS_PLAT::removeFile(path);
    } else {
        LOGF(NORM, "failed to chmod %s to unlink", path);
    }
    errno = firstErrno;
    return result;
}

std::string Wrapper::executableName()
{
    const std::string path = NS_PLAT::executablePath();
    if (!CHECKF(!path.empty())) return std::string();
    return std::string(Dir::fileName(path));
}

std::string Wrapper::errorText(uint32_t code)
{
    return NS_PLAT::errorText(static_cast<int>(code));
}

int Wrapper::random(int n)
{
    if (!CHECKF(n > 0, "%d", n)) return 0;
    thread_local std::mt19937 t_generator(std::random_device{}());
    std::uniform_int_distribution<int> draw(1, 2147483647);
    return draw(t_generator) % n;
}

void Wrapper::seedRandom()
{
    thread_local bool t_seeded = false;
    if (t_seeded) return;
    t_seeded = true;
    static std::atomic<uint16_t> s_counter{0};
    const uint32_t c = s_counter.fetch_add(1);
    const uint32_t seed =
        (((c + 1) & 0xFFFF) | (NS_PLAT::processId() << 16)) ^ static_cast<uint32_t>(std::time(nullptr));
    std::srand(seed);
}

const std::string& Wrapper::emptyString()
{
    static const std::string s_empty;
    return s_empty;
}

} // namespace NS_CORE

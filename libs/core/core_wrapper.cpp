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
#include "core_v2masterlogger.h"
#include "plat_file.h"
#include "plat_process.h"

namespace NS_CORE {

bool Wrapper::fromUtf8(const std::string& s, std::wstring& out)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    try {
        // wchar_t holds UTF-16 where it has 16 bits (characters beyond the
        // first plane become surrogate pairs), UTF-32 where it has 32.
        if constexpr (sizeof(wchar_t) == 2) {
            std::wstring_convert<std::codecvt_utf8_utf16<wchar_t>> converter;
            out = converter.from_bytes(s);
        } else {
            std::wstring_convert<std::codecvt_utf8<wchar_t>> converter;
            out = converter.from_bytes(s);
        }
        return true;
    } catch (const std::exception& e) {
        std::cout << "fromUtf8 conversion failed " << e.what() << std::flush;
        return false;
    }
#pragma GCC diagnostic pop
}

FILE* Wrapper::fopen(const char* path, const char* mode)
{
    if (!CHECKF(path != nullptr, "(null path)"))
        return nullptr;
    if (!CHECKF(mode != nullptr, std::string(path)))
        return nullptr;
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
    if (rc == 0 || errno != EACCES)
        return rc;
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
    if (!CHECKF(!path.empty()))
        return std::string();
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Wrapper::errorText(uint32_t code)
{
    return NS_PLAT::errorText(static_cast<int>(code));
}

int Wrapper::random(int n)
{
    if (!CHECKF(n > 0, "%d", n))
        return 0;
    thread_local std::mt19937 t_generator(std::random_device{}());
    std::uniform_int_distribution<int> draw(1, 2147483647);
    return draw(t_generator) % n;
}

void Wrapper::seedRandom()
{
    thread_local bool t_seeded = false;
    if (t_seeded)
        return;
    t_seeded = true;
    static std::atomic<uint16_t> s_counter{0};
    const uint32_t c = s_counter.fetch_add(1);
    const uint32_t seed = (((c + 1) & 0xFFFF) | (NS_PLAT::processId() << 16)) ^
                          static_cast<uint32_t>(std::time(nullptr));
    std::srand(seed);
}

const std::string& Wrapper::emptyString()
{
    static const std::string s_empty;
    return s_empty;
}

} // namespace NS_CORE

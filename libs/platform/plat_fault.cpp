/*
 * Turns fatal signals into a call of one stored handler and writes plain text dumps of the process
 * from fixed buffers. installFaultHandler keeps the handler and exit code in statics and sets the
 * signal actions; a fault then enters onFault, where one thread claims the fault, passes a
 * FaultInfo to the handler and leaves through _exit. The dump is separate from that path:
 * createDumpFile gives the descriptor and writeDumpReport fills it, with or without a fault. Text
 * gathers in a RawOut, which has to be flushed before anything else writes to the same descriptor.
 */
#include "plat_fault.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {

namespace {

// Setting the actions, building the blocked mask and restoring the defaults all loop over this
// list, so a signal added here is covered in all three; its name in the dump needs a case in
// signalName.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

FaultHandler s_handler = nullptr;
int s_exitCode = 0;
// 0 until a thread claims the fault by swapping in its id. It is not set back, since the claiming
// thread ends the process.
std::atomic<long> s_faultingThread{0};

// The alternate stack is generous: the handler formats and logs after the dump.
alignas(64) char s_altStack[256 * 1024];

// Buffered output to a descriptor with raw writes only.
class RawOut {
public:
    explicit RawOut(int fd) : d_fd(fd) {}
    ~RawOut() { flush(); }
    RawOut(const RawOut&) = delete;
    RawOut& operator=(const RawOut&) = delete;

    bool ok() const { return d_ok; }

    // Text longer than the buffer passes through in pieces: 2500 bytes into an empty buffer go out
    // as two full blocks of 1024, and 452 bytes stay for the next flush.
    void put(const char* s, size_t n)
    {
        while (n > 0) {
            if (d_len == sizeof(d_buf)) flush();
            size_t k = sizeof(d_buf) - d_len;
            if (k > n) k = n;
            std::memcpy(d_buf + d_len, s, k);
            d_len += k;
            s += k;
            n -= k;
        }
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    void dec(long long v)
    {
        // Negated as unsigned, because the lowest long long has no positive counterpart and
        // negating it as signed would overflow.
        unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        if (v < 0) put("-", 1);
        udec(u);
    }
    // Digits are filled in from the end of tmp, then zeros up to width: 7 with width 2 gives "07".
    // The do loop makes 0 print as one digit.
    void udec(unsigned long long u, int width = 0)
    {
        char tmp[24];
        int i = sizeof(tmp);
        do {
            tmp[--i] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0 && i > 0);
        while (static_cast<int>(sizeof(tmp)) - i < width && i > 0) tmp[--i] = '0';
        put(tmp + i, sizeof(tmp) - static_cast<size_t>(i));
    }
    void hex(unsigned long long u)
    {
        char tmp[18];
        tmp[0] = '0';
        tmp[1] = 'x';
        for (int i = 17; i >= 2; --i) {
            tmp[i] = "0123456789abcdef"[u & 0xF];
            u >>= 4;
        }
        put(tmp, sizeof(tmp));
    }
    // Retries interrupted and partial writes. After a failure d_ok stays false for good.
    void flush()
    {
        size_t done = 0;
        while (done < d_len) {
            const ssize_t n = ::write(d_fd, d_buf + done, d_len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                d_ok = false;
                break;
            }
            done += static_cast<size_t>(n);
        }
        // Emptied after a failed write too: put relies on a flush to make room and would otherwise
        // loop forever on a full buffer.
        d_len = 0;
    }

private:
    int d_fd;
    bool d_ok = true;
    size_t d_len = 0;
    char d_buf[1024];
};

const char* signalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// UTC calendar fields of t without the C library's time-zone lock.
void utcFields(long long t, long long& y, unsigned& m, unsigned& d, unsigned& hh, unsigned& mm, unsigned& ss)
{
    long long days = t / 86400;
    long long rem = t % 86400;
    // Division truncates towards zero, so a time before 1970 needs a correction: t = -1 gives day
    // 0 and rest -1, which becomes day -1 and 86399, or 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    hh = static_cast<unsigned>(rem / 3600);
    mm = static_cast<unsigned>(rem % 3600 / 60);
    ss = static_cast<unsigned>(rem % 60);
    // Counts days from 1 March of year 0, so that a leap day is the last day of its year. Example:
    // 2000-02-29 is day 11016, shifted 730484; era 4, doe 146096, yoe 399, doy 365, mp 11, hence d
    // 29, m 2 and y 399 + 1600 + 1 = 2000.
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// Reads until the end instead of asking for a size, as files under /proc report none. One that
// cannot be opened leaves a note and the dump goes on.
void copyFile(RawOut& out, const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.put("(cannot be read)\n");
        return;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.put(buf, static_cast<size_t>(n));
    }
    ::close(fd);
}

// context must be the non-null ucontext_t of the signal; the caller checks for null.
void writeRegisters(RawOut& out, const void* context)
{
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    static const struct {
        const char* name;
        int index;
    } regs[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP},    {"rax", REG_RAX}, {"rbx", REG_RBX},
                {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},    {"rdi", REG_RDI}, {"r8", REG_R8},
                {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},    {"r12", REG_R12}, {"r13", REG_R13},
                {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
    int col = 0;
    for (const auto& r : regs) {
        out.put(col == 0 ? "  " : "  ");
        out.put(r.name);
        out.put(" ");
        out.hex(static_cast<unsigned long long>(g[r.index]));
        if (++col == 4) {
            out.put("\n");
            col = 0;
        }
    }
    if (col != 0) out.put("\n");
#else
    (void)context;
    out.put("  (not known on this machine)\n");
#endif
}

void onFault(int sig, siginfo_t* si, void* context)
{
    const long self = ::syscall(SYS_gettid);
    long expected = 0;
    // Only the swap from 0 succeeds, so of several threads faulting together one goes on to the
    // handler.
    if (!s_faultingThread.compare_exchange_strong(expected, self)) {
        // Another thread is writing the dump and ends the process. (A fault
        // inside the handler itself cannot get here: the fault signals are
        // blocked while it runs, so the system ends the process.)
        for (;;) ::pause();
    }
    ::alarm(30);
    FaultInfo info;
    info.signal = sig;
    info.code = si ? si->si_code : 0;
    info.address = si ? si->si_addr : nullptr;
    info.context = context;
    if (s_handler) s_handler(info);
    ::_exit(s_exitCode);
}

// The text dump; true when every write succeeded.
bool writeDumpText(int fd, const FaultInfo* info, const char* buildTag);

} // namespace

bool installFaultHandler(FaultHandler handler, int exitCode)
{
    // The first backtrace loads the unwinder, which allocates: do it now, not in the handler.
    void* frames[4];
    (void)::backtrace(frames, 4);

    // Stored before the signal actions are set, so a fault right after sigaction already finds its
    // handler and exit code.
    s_handler = handler;
    s_exitCode = exitCode;

    stack_t ss{};
    ss.ss_sp = s_altStack;
    ss.ss_size = sizeof(s_altStack);
    ss.ss_flags = 0;
    // Comes before the actions that ask for SA_ONSTACK; on failure no signal action has been
    // changed.
    if (::sigaltstack(&ss, nullptr) != 0) return false;

    struct sigaction sa {};
    sa.sa_sigaction = &onFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    for (int s : kFaultSignals) ::sigaddset(&sa.sa_mask, s);
    bool ok = true;
    // A signal that fails does not stop the loop: the others are still caught although the result
    // is false.
    for (int s : kFaultSignals)
        if (::sigaction(s, &sa, nullptr) != 0) ok = false;
    return ok;
}

const FaultInfo* uncaughtExceptionFault()
{
    return nullptr;
}

bool setInvalidParameterHandler(InvalidParameterHandler)
{
    return false;
}

void removeFaultHandler()
{
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    ::sigemptyset(&sa.sa_mask);
    // The default actions return before the handler is cleared, so a signal still caught during
    // the loop finds it.
    for (int s : kFaultSignals) ::sigaction(s, &sa, nullptr);
    s_handler = nullptr;
}

size_t executablePathRaw(char* out, size_t size)
{
    if (size == 0) return 0;
    // readlink adds no terminator, so one byte is held back for the zero written below.
    const ssize_t n = ::readlink("/proc/self/exe", out, size - 1);
    if (n <= 0) {
        out[0] = 0;
        return 0;
    }
    out[n] = 0;
    return static_cast<size_t>(n);
}

int createDumpFile(const char* folder, const char* path, int& error)
{
    error = 0;
    if (::mkdir(folder, 0700) != 0 && errno != EEXIST) {
        error = errno;
        return -1;
    }
    int fd;
    do {
        // O_NOFOLLOW makes the open fail when path itself is a symbolic link, so O_TRUNC cannot
        // empty the link's target.
        fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    ::fchmod(fd, 0600); // an older dump may have had other bits
    return fd;
}

int writeDumpReport(int fd, const FaultInfo* info, const char* buildTag)
{
    errno = 0;
    const bool written = writeDumpText(fd, info, buildTag);
    // A write that returns 0 sets no errno; EIO then keeps the failure from being reported as 0.
    int error = written ? 0 : (errno ? errno : EIO);
    // Tried even after a failed write, so that what did get out reaches the disk; the first error
    // is the one returned.
    if (::fsync(fd) != 0 && error == 0) error = errno;
    return error;
}

namespace {

bool writeDumpText(int fd, const FaultInfo* info, const char* buildTag)
{
    RawOut out(fd);
    out.put("Text dump of a process (plain text; no debugger loads this file)\n");
    out.put("pid: ");
    out.dec(::getpid());
    out.put("\nthread: ");
    out.dec(::syscall(SYS_gettid));
    char exe[4096];
    executablePathRaw(exe, sizeof(exe));
    out.put("\nexecutable: ");
    out.put(exe);
    out.put("\nbuild tag: ");
    out.put(buildTag ? buildTag : "");
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long y;
    unsigned mo, d, hh, mi, ss;
    utcFields(now.tv_sec, y, mo, d, hh, mi, ss);
    out.put("\ntime: ");
    out.dec(y);
    out.put("-");
    out.udec(mo, 2);
    out.put("-");
    out.udec(d, 2);
    out.put(" ");
    out.udec(hh, 2);
    out.put(":");
    out.udec(mi, 2);
    out.put(":");
    out.udec(ss, 2);
    out.put(" UTC\n");

    if (info) {
        out.put("signal: ");
        out.dec(info->signal);
        out.put(" (");
        out.put(signalName(info->signal));
        out.put(") code: ");
        out.dec(info->code);
        out.put(" address: ");
        out.hex(reinterpret_cast<uintptr_t>(info->address));
        out.put("\nregisters:\n");
        if (info->context)
            writeRegisters(out, info->context);
        else
            out.put("  (not known)\n");
    } else {
        out.put("signal: none (written on request)\n");
    }

    out.put("backtrace of the writing thread:\n");
    // backtrace_symbols_fd writes straight to fd: without this flush its lines would land ahead of
    // the header still in the buffer.
    out.flush();
    void* frames[128];
    const int n = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, n, fd);

    out.put("maps:\n");
    copyFile(out, "/proc/self/maps");
    out.put("status:\n");
    copyFile(out, "/proc/self/status");
    out.put("end of dump\n");
    // ok() has to count the last block as well; the destructor's flush would come after the result
    // is taken.
    out.flush();
    return out.ok();
}

} // namespace

} // namespace NS_PLAT

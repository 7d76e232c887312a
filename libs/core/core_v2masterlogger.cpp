#include "core_v2masterlogger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "core_assert.h"
#include "core_clock.h"
#include "core_defaultlogrimpl.h"

namespace NS_CORE {

// NORM marks a type that is not registered yet. The MasterLogger constructor looks for this value
// and replaces it with the registered number.
LogType LibraryLogTypes::COM_TCPCON = NORM;
LogType LibraryLogTypes::COM_PLOAD = NORM;
LogType LibraryLogTypes::COM_NWTOK = NORM;
LogType LibraryLogTypes::COM2_STRM = NORM;
LogType LibraryLogTypes::COM2_MSNGR = NORM;
LogType LibraryLogTypes::TCPIO = NORM;
LogType LibraryLogTypes::TCPPING = NORM;

std::atomic<uint8_t> MasterLogger::s_enabled[MAX_LOG_TYPES / 8] = {};

namespace {

// FL_ENABLED and FL_SINK are results that applyFlagRule derives from the severity and the other
// three flags. Whoever changes one of those inputs must run the rule again.
enum : uint8_t { FL_ENABLED = 1, FL_SINK = 2, FL_CONSOLE = 4, FL_OBSERVED = 8, FL_HISTORY = 16 };

// One record of the log-type table. Name and colour are written once, before
// the count makes the record visible; flags and severity change at run time.
struct Record {
    char name[16];
    char colour[6];
    std::atomic<uint8_t> flags;
    std::atomic<uint8_t> severity;
};

struct HistoryRecord {
    uint64_t time;
    std::string type;
    std::string text;
};

// The logger's state. Allocated once and never freed: a thread that is still
// logging while the process exits must find its mutexes and records alive.
struct State {
    // True while the LogImpl is being swapped under the mutex. implLog tests it before locking, so
    // a line logged by an implementation's own constructor or destructor goes to stdout instead of
    // locking the same mutex twice.
    std::atomic<bool> settingImpl{false};
    LogImpl* impl = nullptr;
    LogRImpl* rimpl = nullptr;
    LogImpl* consoleMirror = nullptr;
    std::unordered_set<GlobalLogObserver*> observers;
    std::deque<HistoryRecord>* history = nullptr;
    uint64_t historyLimit = 400;
    std::mutex mutex;
    // Guards rimpl. It is separate from mutex so that rimpl can pass a line on to implLog, which
    // locks mutex, while this one is held.
    std::mutex rmutex;
};

Record* s_table = nullptr;
std::atomic<uint32_t> s_count{0};
State* s_state = nullptr;
uint32_t s_nextThreadNumber = 1; // under State::mutex

thread_local bool t_loggerThread = false;
// Set while this thread is inside implLog, where it may already hold State::mutex.
thread_local bool t_inImplLog = false;
thread_local bool t_inMirror = false;
// Left by an observer's destructor for implLog on the same thread, which compares the address
// without touching the dead object.
thread_local GlobalLogObserver* t_destroyedInCallback = nullptr;

using CaptureList = std::vector<Log2String*>;

// Flushed at once, so the text has left the buffer if the process dies right after.
void writeStdout(const std::string& s)
{
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

// Writes to stdout directly instead of logging, so it also works while the logger is being built
// or a call is refused.
void errorLine(int number)
{
    std::string s = "\nERROR in core_v2masterlogger:";
    s += std::to_string(number);
    writeStdout(s);
}

// Clears the flag on leaving the scope, also by exception. It does not restore an earlier value,
// so the flag must be false on entry; both users test that first.
struct FlagGuard {
    bool& flag;
    explicit FlagGuard(bool& f) : flag(f) { flag = true; }
    ~FlagGuard() { flag = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;
};

} // namespace

// Internal access to the bitmap and the build steps.
struct MasterLoggerAccess {
    static void setBit(LogType type, bool on)
    {
        if (type == 0 || type >= MAX_LOG_TYPES) return;
        const uint8_t mask = static_cast<uint8_t>(1u << (type % 8));
        if (on)
            MasterLogger::s_enabled[type / 8].fetch_or(mask, std::memory_order_relaxed);
        else
            MasterLogger::s_enabled[type / 8].fetch_and(static_cast<uint8_t>(~mask), std::memory_order_relaxed);
    }
    static void clearBitmap()
    {
        for (auto& b : MasterLogger::s_enabled) b.store(0, std::memory_order_relaxed);
    }

    // The flag rule: bit 1 = severity or observed or history; bit 0 = bit 1 or console.
    static void applyFlagRule(LogType type)
    {
        Record& r = s_table[type];
        uint8_t f = r.flags.load(std::memory_order_relaxed);
        const uint8_t sev = r.severity.load(std::memory_order_relaxed);
        // With severity 0, flags 4 (console) become 5, so the line goes to stdout only. Flags 12
        // (console and observed) become 15, which also sends it through implLog.
        if (sev == 0 && !(f & FL_OBSERVED) && !(f & FL_HISTORY)) {
            f = static_cast<uint8_t>(f & ~(FL_SINK | FL_ENABLED));
            if (f & FL_CONSOLE) f |= FL_ENABLED;
        } else {
            f |= FL_SINK | FL_ENABLED;
        }
        // The load above and this store are two steps, and a change made between them would be
        // lost. The setters therefore get here on the logger thread only.
        r.flags.store(f, std::memory_order_relaxed);
        setBit(type, (f & FL_ENABLED) != 0);
    }

    static void fillRecord(LogType type, const char* name, const std::string& colour, uint8_t severity)
    {
        Record& r = s_table[type];
        const size_t n = std::strlen(name);
        CHECKF(n < sizeof(r.name), name);
        // Both arrays are zeroed and filled to at most one byte less than their size, so they stay
        // terminated: a name keeps 15 characters, a colour 5.
        std::memset(r.name, 0, sizeof(r.name));
        std::memcpy(r.name, name, n < sizeof(r.name) ? n : sizeof(r.name) - 1);
        std::memset(r.colour, 0, sizeof(r.colour));
        std::memcpy(r.colour, colour.data(), colour.size() < sizeof(r.colour) ? colour.size() : sizeof(r.colour) - 1);
        r.flags.store(0, std::memory_order_relaxed);
        r.severity.store(severity, std::memory_order_relaxed);
        applyFlagRule(type);
    }

    // Registration without building the logger (used while it is built).
    static LogType registerType(const char* name, const std::string& colour)
    {
        const uint32_t count = s_count.load(std::memory_order_relaxed);
        if (!s_table || count >= MAX_LOG_TYPES) {
            errorLine(240);
            return 0;
        }
        fillRecord(count, name ? name : "", colour, 0);
        // The release store pairs with the acquire loads of s_count: a thread that sees the new
        // count also sees the filled record. The old count is the new type's number, so the first
        // type registered after the library types gets 12.
        s_count.store(count + 1, std::memory_order_release);
        return count;
    }

    static void resetAtExit()
    {
        // The bitmap first: a statement racing the reset on another thread then
        // stops at its bit test instead of finding the count already at 0.
        clearBitmap();
        s_count.store(0, std::memory_order_release);
        State* st = s_state;
        if (!st) return;
        std::lock_guard<std::mutex> lock(st->mutex);
        st->settingImpl.store(true, std::memory_order_relaxed);
        LogImpl* old = st->impl;
        st->impl = new DefaultLogImpl();
        delete old;
        delete st->consoleMirror;
        st->consoleMirror = nullptr;
        st->settingImpl.store(false, std::memory_order_relaxed);
    }

    static MasterLogger* build() { return new MasterLogger(); }
};

// Runs inside the initialisation of the static in instance(), so nothing called from here may call
// instance() again.
MasterLogger::MasterLogger()
{
    State* st = new State();
    st->impl = new DefaultLogImpl();
    st->rimpl = new DefaultLogRImpl();
    s_state = st;
    t_loggerThread = true;
    MasterLoggerAccess::clearBitmap();
    // If the allocation fails, the table stays null and the count 0. Registration and lookups then
    // refuse with an error line, and write prints its lines as unknown types.
    if (!s_table) s_table = new (std::nothrow) Record[MAX_LOG_TYPES]();
    if (s_table) {
        struct BuiltIn {
            const char* name;
            const char* colour;
            uint8_t severity;
        };
        static const BuiltIn kBuiltIn[] = {
            {"LOG2STRING", "", 0}, {"CRIT", "1;31", 1}, {"WARN", "1;34", 2}, {"INFO", "1", 4}, {"NORM", "", 0},
        };
        for (LogType t = 0; t < 5; ++t)
            MasterLoggerAccess::fillRecord(t, kBuiltIn[t].name, kBuiltIn[t].colour, kBuiltIn[t].severity);
        // CRIT is the one built-in type that starts with stdout output as well as the LogImpl; its
        // flags end as 7. WARN and INFO start with the LogImpl alone, and NORM, with severity 0,
        // starts disabled.
        s_table[CRIT].flags.fetch_or(FL_CONSOLE, std::memory_order_relaxed);
        MasterLoggerAccess::applyFlagRule(CRIT);
        for (LogType t = 1; t < 5; ++t)
            MasterLoggerAccess::setBit(t, (s_table[t].flags.load(std::memory_order_relaxed) & FL_ENABLED) != 0);
        // Must be set before the library types are registered, because registerType takes the
        // count as the next free index.
        s_count.store(5, std::memory_order_release);

        // The libraries' types, always in this order, so that they get 5 to 11
        // whatever order the object files are linked and initialised in.
        struct LibraryType {
            LogType* var;
            const char* name;
        };
        const LibraryType kLibrary[] = {
            {&LibraryLogTypes::COM_TCPCON, "COM_TCPCON"}, {&LibraryLogTypes::COM_PLOAD, "COM_PLOAD"},
            {&LibraryLogTypes::COM_NWTOK, "COM_NWTOK"},   {&LibraryLogTypes::COM2_STRM, "COM2_STRM"},
            {&LibraryLogTypes::COM2_MSNGR, "COM2_MSNGR"}, {&LibraryLogTypes::TCPIO, "TCPIO"},
            {&LibraryLogTypes::TCPPING, "TCPPING"},
        };
        for (const LibraryType& lt : kLibrary)
            if (*lt.var == NORM) *lt.var = MasterLoggerAccess::registerType(lt.name, std::string());
    }
    // Exit handlers and static destructors run in reverse order, so statics completed before this
    // point are destroyed after the reset and find the default implementation in place.
    std::atexit(&MasterLoggerAccess::resetAtExit);
}

MasterLogger& MasterLogger::instance()
{
    // The language runs this initialisation once even when threads race for it, and the winner
    // becomes the logger thread. The object is never deleted, so logging during exit still finds
    // it.
    static MasterLogger* s_logger = MasterLoggerAccess::build();
    return *s_logger;
}

bool MasterLogger::onLoggerThread()
{
    return t_loggerThread;
}

LogType MasterLogger::registerLogType(const char* name, const std::string& colour)
{
    instance();
    if (!t_loggerThread) {
        errorLine(234);
        return 0;
    }
    return MasterLoggerAccess::registerType(name, colour);
}

LogType MasterLogger::findCode(const std::string& name)
{
    if (!t_loggerThread) {
        errorLine(447);
        return 0;
    }
    if (!s_table) {
        errorLine(453);
        return 0;
    }
    const uint32_t count = s_count.load(std::memory_order_acquire);
    // Starts at 1, so LOG2STRING gives 0 just like an unknown name. Registration does not look for
    // duplicates; of two equal names the lower number is found.
    for (LogType t = 1; t < count; ++t)
        if (name == s_table[t].name) return t;
    return 0;
}

LogType MasterLogger::findLogType(const char* name)
{
    instance();
    return findCode(std::string(name ? name : ""));
}

bool MasterLogger::setConsole(LogType type, bool on)
{
    instance();
    if (!t_loggerThread) {
        errorLine(258);
        return true;
    }
    if (!s_table || type == 0 || type >= s_count.load(std::memory_order_acquire)) {
        errorLine(265);
        return true;
    }
    if (on)
        s_table[type].flags.fetch_or(FL_CONSOLE, std::memory_order_relaxed);
    else
        s_table[type].flags.fetch_and(static_cast<uint8_t>(~FL_CONSOLE), std::memory_order_relaxed);
    MasterLoggerAccess::applyFlagRule(type);
    return true;
}

uint8_t MasterLogger::getSeverity(LogType type)
{
    instance();
    if (!t_loggerThread) {
        errorLine(370);
        return 0;
    }
    if (!s_table || type >= s_count.load(std::memory_order_acquire)) {
        errorLine(376);
        return 0;
    }
    return s_table[type].severity.load(std::memory_order_relaxed);
}

void MasterLogger::setSeverity(LogType type, uint8_t severity)
{
    instance();
    if (!t_loggerThread) {
        errorLine(351);
        return;
    }
    // Types 0 to 3 (LOG2STRING, CRIT, WARN, INFO) keep their built-in severities; NORM is the
    // first that can be changed.
    if (!s_table || type < 4 || type >= s_count.load(std::memory_order_acquire)) {
        errorLine(357);
        return;
    }
    s_table[type].severity.store(severity, std::memory_order_relaxed);
    MasterLoggerAccess::applyFlagRule(type);
}

// Changes the bitmap alone. The record's flags still decide where write sends a line, and the next
// applyFlagRule for the type overwrites this setting.
void MasterLogger::setEnabled(LogType type, bool on)
{
    instance();
    if (!t_loggerThread) {
        errorLine(641);
        return;
    }
    if (type < 1 || type >= MAX_LOG_TYPES) {
        errorLine(647);
        return;
    }
    MasterLoggerAccess::setBit(type, on);
}

// Takes ownership of impl in every case: a call from another thread is refused and deletes it.
// Null installs a DefaultLogImpl.
void MasterLogger::setLogImpl(LogImpl* impl)
{
    instance();
    if (!t_loggerThread) {
        errorLine(473);
        delete impl;
        return;
    }
    State* st = s_state;
    std::lock_guard<std::mutex> lock(st->mutex);
    st->settingImpl.store(true, std::memory_order_relaxed);
    // The new implementation is in place before the old one is deleted, so st->impl never points
    // to a freed object.
    LogImpl* old = st->impl;
    st->impl = impl ? impl : new DefaultLogImpl();
    delete old;
    st->settingImpl.store(false, std::memory_order_relaxed);
}

bool MasterLogger::logTypeInfo(LogType type, LogTypeRecord& out)
{
    const uint32_t count = s_count.load(std::memory_order_acquire);
    if (!s_table || type >= count) {
        errorLine(394);
        return false;
    }
    if (type == 0) return false;
    const Record& r = s_table[type];
    std::memcpy(out.name, r.name, sizeof(out.name));
    std::memcpy(out.colour, r.colour, sizeof(out.colour));
    out.flags = r.flags.load(std::memory_order_relaxed);
    out.severity = r.severity.load(std::memory_order_relaxed);
    return true;
}

void MasterLogger::logR(LogRPolicy policy, LogType type, uint32_t threadNumber, std::string_view text)
{
    State* st = s_state;
    if (!st) return;
    // A string_view need not be terminated, hence the copy for the C string. The text is its own
    // key, so repeats are recognised by equal text.
    const std::string key(text);
    std::lock_guard<std::mutex> lock(st->rmutex);
    if (!st->rimpl) return;
    st->rimpl->log(policy, type, threadNumber, key.c_str(), [&text]() { return std::string(text); });
}

void MasterLogger::implLog(LogType type, uint32_t threadNumber, const LogTypeRecord& info, std::string_view text)
{
    // The outer call on this thread may hold State::mutex, which cannot be locked twice. The
    // nested line therefore goes to stderr without touching the state.
    if (t_inImplLog) {
        std::string s = "MasterLogger:implLog - called recursively!\n  <[";
        s += info.name;
        s += "] {";
        s += std::to_string(threadNumber);
        s += "} ";
        s.append(text.data(), text.size());
        s += ">\n";
        std::fwrite(s.data(), 1, s.size(), stderr);
        std::fflush(stderr);
        return;
    }
    FlagGuard guard(t_inImplLog);
    State* st = s_state;
    if (!st) return;
    if (st->settingImpl.load(std::memory_order_relaxed)) {
        std::string s = "MasterLogger:implLog - log while setting impl\n  <[";
        s += info.name;
        s += "] {";
        s += std::to_string(threadNumber);
        s += "} ";
        s.append(text.data(), text.size());
        s += ">\n";
        writeStdout(s);
        return;
    }
    // A type that is only observed or kept in the history has severity 0 and skips the LogImpl.
    if (info.severity != 0) {
        std::lock_guard<std::mutex> lock(st->mutex);
        st->impl->log(type, threadNumber, info.name, info.severity, text);
    }
    if (info.flags & FL_OBSERVED) {
        // onLog runs with the mutex held, so it must not add or remove observers, destroy another
        // observer or set the LogImpl. A line it logs that comes back to implLog ends in the
        // recursion test above.
        std::lock_guard<std::mutex> lock(st->mutex);
        bool removed = false;
        for (auto it = st->observers.begin(); it != st->observers.end();) {
            GlobalLogObserver* obs = *it;
            if (!obs->d_types.count(type)) {
                ++it;
                continue;
            }
            if (obs->d_inCallback) {
                errorLine(817);
                ++it;
                continue;
            }
            obs->d_inCallback = true;
            obs->onLog(type, threadNumber, info.name, text);
            if (t_destroyedInCallback == obs) {
                // Destroyed inside its own callback: it must not stay registered.
                t_destroyedInCallback = nullptr;
                // Erasing needs only the pointer value. The object is gone, so its d_inCallback
                // must not be reset on this path.
                it = st->observers.erase(it);
                removed = true;
                continue;
            }
            obs->d_inCallback = false;
            ++it;
        }
        (void)removed;
    }
    if ((info.flags & FL_HISTORY) && st->history) {
        std::lock_guard<std::mutex> lock(st->mutex);
        // With the limit at 400, the 401st record pushes out the first.
        st->history->push_back(HistoryRecord{CachedClock::refresh(), info.name, std::string(text)});
        while (st->history->size() > st->historyLimit) st->history->pop_front();
    }
}

void MasterLogger::addObserver(GlobalLogObserver* observer)
{
    instance();
    if (!observer) return;
    if (!t_loggerThread) {
        errorLine(684);
        return;
    }
    {
        // The inner block releases the mutex before updateObserverFlags locks it again.
        std::lock_guard<std::mutex> lock(s_state->mutex);
        s_state->observers.insert(observer);
    }
    updateObserverFlags();
}

// The observed flags of its types stay set until updateObserverFlags runs, which the observer's
// destructor calls next.
void MasterLogger::removeObserver(GlobalLogObserver* observer)
{
    instance();
    if (!t_loggerThread) {
        errorLine(684);
        return;
    }
    std::lock_guard<std::mutex> lock(s_state->mutex);
    s_state->observers.erase(observer);
}

void MasterLogger::updateObserverFlags()
{
    instance();
    if (!t_loggerThread) {
        errorLine(700);
        return;
    }
    if (!s_table) {
        errorLine(706);
        return;
    }
    std::lock_guard<std::mutex> lock(s_state->mutex);
    std::unordered_set<uint32_t> all;
    for (GlobalLogObserver* obs : s_state->observers) all.insert(obs->d_types.begin(), obs->d_types.end());
    const uint32_t count = s_count.load(std::memory_order_acquire);
    for (LogType t = 1; t < count; ++t) {
        if (all.count(t))
            s_table[t].flags.fetch_or(FL_OBSERVED, std::memory_order_relaxed);
        else
            s_table[t].flags.fetch_and(static_cast<uint8_t>(~FL_OBSERVED), std::memory_order_relaxed);
        MasterLoggerAccess::applyFlagRule(t);
    }
}

GlobalLogObserver::~GlobalLogObserver()
{
    // Here implLog holds State::mutex on this thread, so removeObserver would lock it twice. The
    // address is left for implLog, which erases it after the callback returns.
    if (d_inCallback) {
        errorLine(800);
        t_destroyedInCallback = this;
        return;
    }
    try {
        d_types.clear();
        MasterLogger::removeObserver(this);
        MasterLogger::updateObserverFlags();
    } catch (...) {
        CHECKF(false);
    }
}

// ---- ThreadLogger ----

namespace {

// Frees a thread's capture list when the thread ends.
struct CaptureCleanup {
    ThreadLogger* owner = nullptr;
    ~CaptureCleanup();
};

} // namespace

struct ThreadLoggerAccess {
    // Null means that the thread captures nothing. A list that runs empty is deleted, so between
    // calls a non-null list has at least one entry.
    static CaptureList*& captures(ThreadLogger& tl) { return reinterpret_cast<CaptureList*&>(tl.d_captures); }
};

struct Log2StringAccess {
    static void add(Log2String& c, std::string_view text)
    {
        // Lines are joined by newlines with none at the end: a, then b, gives two lines with one
        // newline between them. An empty first line is counted but adds no newline.
        if (!c.d_text.empty()) c.d_text.push_back('\n');
        c.d_text.append(text.data(), text.size());
        ++c.d_lines;
    }
};

CaptureCleanup::~CaptureCleanup()
{
    // Frees the list only; the Log2String objects in it belong to their creators. The null stops a
    // destructor that runs later on this thread from using the freed list.
    if (!owner) return;
    CaptureList*& list = ThreadLoggerAccess::captures(*owner);
    delete list;
    list = nullptr;
}

ThreadLogger& ThreadLogger::get()
{
    static thread_local ThreadLogger t_logger;
    static thread_local bool t_numbered = false;
    if (!t_numbered) [[unlikely]] {
        // Has to come first: it creates s_state, and on the very first use it makes the calling
        // thread the logger thread. That thread gets number 0, the others 1, 2 and so on in the
        // order they first come here.
        MasterLogger::instance();
        if (t_loggerThread) {
            t_logger.d_threadNumber = 0;
        } else {
            std::lock_guard<std::mutex> lock(s_state->mutex);
            t_logger.d_threadNumber = s_nextThreadNumber++;
        }
        t_numbered = true;
    }
    return t_logger;
}

void ThreadLogger::log(LogType type, std::string_view function, std::string_view message)
{
    if (!MasterLogger::isEnabled(type)) return;
    std::string text;
    text.reserve(function.size() + 3 + message.size());
    text.append(function.data(), function.size());
    if (!message.empty()) {
        const char c = message[0];
        // Function run with message started gives "run - started", while a message (5) gives
        // "run(5)".
        if (c != '(' && c != '-' && c != ':') text.append(" - ", 3);
        text.append(message.data(), message.size());
    }
    write(type, text);
}

void ThreadLogger::logInstance(LogType type, std::string_view className, std::string_view instanceName,
                               std::string_view method, std::string_view message)
{
    if (!MasterLogger::isEnabled(type)) return;
    std::string text;
    text.reserve(className.size() + instanceName.size() + method.size() + message.size() + 8);
    text.append(className.data(), className.size());
    // Class Conn, instance a1, method open and message done give "Conn(a1)::open - done".
    text.push_back('(');
    text.append(instanceName.data(), instanceName.size());
    text.append(")::", 3);
    text.append(method.data(), method.size());
    if (!message.empty()) {
        const char c = message[0];
        if (c != '(' && c != '-' && c != ':') text.append(" - ", 3);
        text.append(message.data(), message.size());
    }
    write(type, text);
}

void ThreadLogger::write(LogType type, std::string_view text)
{
    if (type == 0) {
        CaptureList*& list = ThreadLoggerAccess::captures(*this);
        if (!list) return;
        bool full = false;
        for (Log2String* c : *list) {
            Log2StringAccess::add(*c, text);
            if (c->lines() >= c->maxLines()) full = true;
        }
        // Full captures are removed after the loop, as erasing inside it would invalidate the
        // iteration. With a limit of 2, a capture takes two lines and is then detached, but keeps
        // its text.
        if (full) {
            std::erase_if(*list, [](Log2String* c) { return c->lines() >= c->maxLines(); });
            if (list->empty()) {
                delete list;
                list = nullptr;
            }
        }
        return;
    }
    const uint32_t count = s_count.load(std::memory_order_acquire);
    if (!s_table || type >= count) {
        errorLine(394);
        std::string s(1, '[');
        s += std::to_string(type);
        s += "??] ";
        s.append(text.data(), text.size());
        s.push_back('\n');
        writeStdout(s);
        return;
    }
    // The record is copied once, so the console and implLog work with the same flags and severity
    // even if a setter changes them meanwhile.
    const Record& r = s_table[type];
    LogTypeRecord info;
    std::memcpy(info.name, r.name, sizeof(info.name));
    std::memcpy(info.colour, r.colour, sizeof(info.colour));
    info.flags = r.flags.load(std::memory_order_relaxed);
    info.severity = r.severity.load(std::memory_order_relaxed);

    if (info.flags & FL_CONSOLE) {
        const size_t nameLen = std::strlen(info.name);
        std::string line;
        line.reserve(nameLen + text.size() + 20);
        line.push_back('[');
        line.append(info.name, nameLen);
        line.append("] ", 2);
        // Thread 3 prints "[WARN] {3} text"; the logger thread has number 0 and prints no braces.
        if (d_threadNumber != 0) {
            line.push_back('{');
            line += std::to_string(d_threadNumber);
            line.append("} ", 2);
        }
        line.append(text.data(), text.size());
        line.push_back('\n');
        writeStdout(line);
        State* st = s_state;
        // A line logged by the mirror itself still goes to stdout but is not mirrored again, which
        // would recurse without end.
        if (st && st->consoleMirror && !t_inMirror) {
            FlagGuard guard(t_inMirror);
            st->consoleMirror->log(type, d_threadNumber, info.name, info.severity, text);
        }
    }
    if (info.flags & FL_SINK) MasterLogger::implLog(type, d_threadNumber, info, text);
}

void ThreadLogger::logR(LogRPolicy policy, LogType type, std::string_view text)
{
    if (!MasterLogger::isEnabled(type)) return;
    if (policy == 0 || type == 0) {
        write(type, text);
        return;
    }
    MasterLogger::logR(policy, type, d_threadNumber, text);
}

// Hands makeText over unevaluated, so a text can be withheld without being built. There is no
// isEnabled test here, unlike in logR. If makeText runs inside the call, rmutex is held, and it
// must not come back here or to logR with a non-zero policy.
void ThreadLogger::logRKeyed(LogRPolicy policy, LogType type, const char* key,
                             const std::function<std::string()>& makeText)
{
    State* st = s_state;
    if (!st) return;
    std::lock_guard<std::mutex> lock(st->rmutex);
    if (!st->rimpl) return;
    st->rimpl->log(policy, type, d_threadNumber, key ? key : "", makeText);
}

// ---- Log2String ----

Log2String::Log2String()
{
    ThreadLogger& tl = ThreadLogger::get();
    CaptureList*& list = ThreadLoggerAccess::captures(tl);
    if (!list) {
        list = new CaptureList();
        // Created at the thread's first capture, so threads that never capture carry no cleanup.
        static thread_local CaptureCleanup t_cleanup;
        t_cleanup.owner = &tl;
    }
    list->push_back(this);
}

// Must run on the thread that constructed the object: only the calling thread's list is searched,
// and an entry left in another list would dangle. A null list means that the captures were already
// full and detached, or that the thread's cleanup has run.
Log2String::~Log2String()
{
    CaptureList*& list = ThreadLoggerAccess::captures(ThreadLogger::get());
    if (!list) return;
    std::erase(*list, this);
    if (list->empty()) {
        delete list;
        list = nullptr;
    }
}

// ---- Globals ----

namespace {
std::string& appNameStorage()
{
    // Never freed, so the name can still be read while static objects are destroyed at exit.
    static std::string* s_name = new std::string();
    return *s_name;
}
} // namespace

Globals::Globals(std::unique_ptr<LogImpl>&& impl)
{
    MasterLogger::setLogImpl(impl.release());
}

Globals::~Globals()
{
    Assert::setFailureHandler();
    // Puts a DefaultLogImpl back and deletes the installed implementation, so a program's own
    // LogImpl does not outlive its Globals.
    MasterLogger::setLogImpl(nullptr);
}

const std::string& Globals::appName()
{
    return appNameStorage();
}

void Globals::setAppName(std::string&& name)
{
    appNameStorage() = std::move(name);
}

DefaultGlobals::DefaultGlobals() : Globals(std::make_unique<DefaultLogImpl>()) {}

// Both kinds of slash count: "src/a.cpp" gives "a.cpp". Without a separator, or for null, the
// result is last, not s, so the caller chooses the fallback.
const char* BaseName(const char* s, const char* last)
{
    if (!s) return last;
    const char* sep = nullptr;
    for (const char* p = s; *p; ++p)
        if (*p == '\\' || *p == '/') sep = p;
    return sep ? sep + 1 : last;
}

} // namespace NS_CORE

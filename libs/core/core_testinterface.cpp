/*
 * Reads the test settings and the exclusion list, then turns failed checks into logged stack
 * traces and XML datagrams. A failure enters through sendAsserts, which counts it in d_reports
 * under its source position, takes a trace the first time and, when a round is due, lets
 * sendReports flush every position with unsent counts. d_mutex guards d_reports, d_socket and
 * d_lastSend, while d_actions is atomic so that a failure with nothing to do returns without the
 * lock. The exclusion list and the send settings are read without d_mutex protecting their writes,
 * so they have to be in place before other threads use the object.
 */
#include "core_testinterface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core_assert.h"
#include "core_clock.h"
#include "core_datetime.h"
#include "core_gbufview.h"
#include "core_rcsname.h"
#include "core_stacktrace.h"
#include "core_tokens.h"
#include "core_udp4socket.h"
#include "core_v2masterlogger.h"
#include "core_wrapper.h"
#include "plat_process.h"

namespace NS_CORE {

namespace {

constexpr const char* kSeparators = " \n\r\t";
constexpr size_t kMaxLine = 999;
constexpr const char* kBacktraceEnd = "Backtrace END ----------------------------------------------";

// Re-entry from a check failing inside a report (same thread) is dropped.
thread_local bool t_inSendAsserts = false;

// The second name is tried only when the first cannot be opened. Null when neither opens;
// otherwise the caller closes the file.
FILE* openFirst(const char* first, const char* second)
{
    FILE* f = Wrapper::fopen(first, "r");
    if (!f) f = Wrapper::fopen(second, "r");
    return f;
}

// One line without its line end; false at the end of the file. A line longer
// than kMaxLine bytes is read to its end and reported as too long, so that its
// tail is never taken for a line of its own.
bool readLine(FILE* f, std::string& line, bool& tooLong)
{
    line.clear();
    tooLong = false;
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (line.size() < kMaxLine)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true;
    }
    // An empty line also sets any, which tells it apart from the end of the file. A last line
    // without a line end is still delivered.
    return any;
}

int scanInt(const std::string& s, bool* ok = nullptr)
{
    int v = 0;
    const bool read = std::sscanf(s.c_str(), "%d", &v) == 1;
    if (ok) *ok = read;
    return read ? v : 0;
}

// Escapes the five XML special characters. Bytes that would make the document
// ill-formed (control characters other than tab and line ends, broken UTF-8)
// become '?'.
std::string xmlEscape(std::string_view s)
{
    std::string out;
    out.reserve(s.size() + 16);
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    out.push_back('?');
                else
                    out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one,
        // such as a stray continuation byte.
        size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool valid = n != 0 && i + n <= s.size();
        for (size_t k = 1; valid && k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) valid = false;
        if (!valid) {
            // Only one byte is replaced, and the next is judged afresh: the bytes E2 28 41 give
            // "?(A", so readable text after a broken lead byte survives.
            out.push_back('?');
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

// "Mmm dd yyyy" and "hh:mm:ss" of the compiler as yymmdd-hhmmss.
std::string buildIdFrom(const char* date, const char* time)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (std::strncmp(date, months[i], 3) == 0) month = i + 1;
    // The compiler pads a one-digit day with a blank, which atoi skips: " 5" gives 5 and prints as
    // 05. Positions 2 and 5 of the time are the colons and are left out, so 09:07:03 becomes
    // 090703.
    const int day = std::atoi(date + 4);
    const int year = std::atoi(date + 7) % 100;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02d%02d%02d-%c%c%c%c%c%c", year, month, day, time[0], time[1], time[3], time[4],
                  time[6], time[7]);
    return buf;
}

std::string backtraceHeader(uint64_t ms)
{
    const std::string d = DurationToString(ms);
    // Dashes and duration together fill 40 characters, so the header keeps its width whatever the
    // duration. The comparison keeps the unsigned subtraction from wrapping when the duration is
    // longer than that.
    const size_t dashes = d.size() < 40 ? 40 - d.size() : 0;
    return "Backtrace START " + std::string(dashes, '-') + " " + d + " --";
}

int64_t wallSeconds()
{
    timespec ts{};
    WallClockNow(&ts);
    return static_cast<int64_t>(ts.tv_sec);
}

} // namespace

TestInterface& TestInterface::instance()
{
    // Kept until the process ends: a late thread may still fail a check while
    // exit handlers run, and the system closes the socket.
    static TestInterface* s_instance = new TestInterface();
    return *s_instance;
}

TestInterface::TestInterface()
{
    loadExcludes();

    // The version, server and host name are escaped once here, and reportText inserts them as they
    // are. Escaping them there again would turn "&amp;" into "&amp;amp;".
    d_swver = xmlEscape(RcsName::version());
    if (d_swver.empty()) d_swver = "current";
    d_server = xmlEscape(Wrapper::executableName());
    d_hostname = xmlEscape(hostName());
    d_buildTime = std::string(__DATE__) + " " + __TIME__;
    d_os = platformName();
    d_buildId = buildIdFrom(__DATE__, __TIME__);

    // Has to come before loadIni, which switches single bits on and off in this value.
    d_actions.store(0, std::memory_order_relaxed);
    loadIni();
}

// Defined here because the header only declares Udp4Socket, and destroying the unique_ptr needs
// the complete type.
TestInterface::~TestInterface() = default;

std::string TestInterface::hostName()
{
    std::string name = NS_PLAT::computerName();
    if (name.size() > 255) name.resize(255);
    return name.empty() ? std::string("?") : name;
}

std::string TestInterface::platformName()
{
    return NS_PLAT::platformName();
}

// A usable line holds a file, a line number above 0 and a date as yyyy-mm-dd; further words are
// ignored and other lines are skipped silently. As this runs only in the constructor, an entry
// accepted then stays in force until the process ends, even when its date passes out of the window
// meanwhile.
void TestInterface::loadExcludes()
{
    FILE* f = openFirst("settings/assert.exclude", "assert.exclude");
    if (!f) return;

    // Today at midnight (with the current millisecond), read as UTC.
    timespec ts{};
    WallClockNow(&ts);
    DateTime today;
    today.setUtc(static_cast<time_t>(ts.tv_sec));
    today.setTime(0, 0, 0);
    today.setMs(static_cast<int>(ts.tv_nsec / 1000000));
    today.setDto(0);

    Tokens tokens(kSeparators);
    std::string line;
    bool tooLong = false;
    while (readLine(f, line, tooLong)) {
        if (tooLong) continue;
        tokens.tokenise(line);
        if (tokens.count() < 3 || tokens.at(0)[0] == '#') continue;
        bool ok = false;
        const int number = scanInt(tokens.at(1), &ok);
        if (!ok || number <= 0) continue;
        const std::string& date = tokens.at(2);
        if (date.size() != 10 || date[4] != '-' || date[7] != '-') continue;
        // A second splitter is needed because date refers to a string inside tokens, which another
        // tokenise there would destroy.
        Tokens parts("-", date);
        if (parts.count() != 3) continue;

        DateTime day;
        day.setDate(static_cast<uint16_t>(scanInt(parts.at(0))), scanInt(parts.at(1)), scanInt(parts.at(2)));
        day.setTime(0, 0, 0);
        day.setMs(0);
        day.setDto(0);
        const timespec diff = DateTime::difference(today, day);
        const int64_t ms = static_cast<int64_t>(diff.tv_sec) * 1000 + diff.tv_nsec / 1000000;
        // Whole days, the fraction dropped. An entry dated two days back gives a distance of 2 and
        // is kept; one dated three days back gives 3 and is skipped.
        const int64_t days = ms / 86400000;
        if (days < -2 || days > 2) continue;
        d_excludes.push_back(Site{tokens.at(0), number});
    }
    std::fclose(f);
    // isExcluded searches by bisection, so the list must be sorted after the last entry is added,
    // by the same Site order.
    std::sort(d_excludes.begin(), d_excludes.end());
}

// Applies each line as it is read: a key that is absent, or has the value "default", leaves its
// setting alone, and of repeated keys the last usable one holds. Nothing is reset first, so a
// further call adds to the present state. The strings are written without d_mutex, so no other
// thread may be reporting during a call.
void TestInterface::loadIni()
{
    FILE* f = openFirst("settings/testing.ini", "settings/testing.alt.ini");
    if (!f) return;

    const auto isTrue = [](const std::string& v) { return v == "1" || v == "t" || v == "true" || v == "enable"; };
    const auto isFalse = [](const std::string& v) { return v == "0" || v == "f" || v == "false" || v == "disable"; };

    Tokens tokens(kSeparators);
    std::string section;
    std::string line;
    bool tooLong = false;
    while (readLine(f, line, tooLong)) {
        if (tooLong) continue;
        tokens.tokenise(line);
        if (tokens.count() == 0 || tokens.at(0)[0] == '#') continue;
        const std::string& first = tokens.at(0);
        if (first.size() > 2 && first.front() == '[' && first.back() == ']') {
            // A copy, because the name must outlive the tokens of its own line. A header has to be
            // a single word: "[a b]" is split at the blank and does not match.
            section = first.substr(1, first.size() - 2);
            continue;
        }
        if (section.empty()) continue;
        // A key without a value ends here too, so at(1) below refers to a real token.
        if (tokens.count() < 2 || (section != "general" && section != "assert" && section != "alert")) {
            LOGF(WARN, "unhandled section '%s'", section);
            continue;
        }
        const std::string& key = first;
        const std::string& value = tokens.at(1);
        if (value == "default") continue;

        if (section == "general") {
            if (key == "send_address") {
                d_sendAddress = value;
            } else if (key == "send_port") {
                bool ok = false;
                const int port = scanInt(value, &ok);
                // A port outside this range leaves the former one in place, and the narrowing to
                // uint16_t in sendReports therefore loses nothing.
                if (ok && port >= 1 && port <= 65534) d_sendPort = static_cast<uint32_t>(port);
            } else if (key == "symbol_server_address") {
                d_symbolServerAddress = value;
            } else if (key == "assert_level") {
                bool ok = false;
                const int level = scanInt(value, &ok);
                if (ok && level >= 1 && level <= 3) d_assertLevel = 1;
            }
            continue;
        }

        // The assert and alert sections act on the same bits, so the later line wins: "send 1"
        // under one and "send 0" under the other leaves sending off. An unknown key is logged only
        // under alert.
        uint32_t bit = 0;
        if (key == "abort")
            bit = Abort;
        else if (key == "send")
            bit = Send;
        else if (key == "backtrace")
            bit = Backtrace;
        if (bit == 0) {
            if (section == "alert") LOGF(WARN, "unhandled val '%s' in section '%s'", value, section);
            continue;
        }
        if (isTrue(value))
            setAction(bit, true);
        else if (isFalse(value))
            setAction(bit, false);
        else if (section == "assert")
            LOGAT();
    }
    std::fclose(f);
}

bool TestInterface::isExcluded(const char* file, int line) const
{
    // A std::string cannot be built from null, so this test comes before the key. The file must
    // match the listed text exactly, as no path is shortened or normalised.
    if (!file) return false;
    const Site key{file, line};
    return std::binary_search(d_excludes.begin(), d_excludes.end(), key);
}

void TestInterface::setAction(uint32_t bit, bool on)
{
    const uint32_t abort = Abort;
    if (on) {
        uint32_t cur = d_actions.load(std::memory_order_relaxed);
        // Clearing Abort and setting the bit have to happen as one change, or a bit switched by
        // another thread in between would be lost. A failed exchange reloads cur, hence the empty
        // body. From 2 (Send), switching Backtrace on gives 6; switching Send off then gives 4.
        while (!d_actions.compare_exchange_weak(cur, (cur & ~abort) | (bit & ~abort), std::memory_order_relaxed)) {
        }
    } else {
        d_actions.fetch_and(~bit, std::memory_order_relaxed);
    }
}

// Counts a failure at its position and reports it as the actions demand. With neither Send nor
// Backtrace on, or with a kind other than 0 and 1, it returns before counting, so the totals cover
// only failures seen while one of the two was on.
void TestInterface::sendAsserts(int32_t kind, const char* condition, const char* file, int32_t line, int32_t level,
                                const std::string& message)
{
    const uint32_t actions = d_actions.load(std::memory_order_relaxed);
    const bool knownKind = kind == 0 || kind == 1;
    const bool send = knownKind && (actions & Send) != 0;
    const bool trace = knownKind && (actions & Backtrace) != 0;
    if (!send && !trace) return;
    // Tested before the lock on purpose: a check that fails while this thread holds d_mutex would
    // otherwise lock it a second time and hang. The flag is per thread, so other threads wait for
    // the mutex and their failures are not dropped.
    if (t_inSendAsserts) return;
    t_inSendAsserts = true;
    struct Reset {
        ~Reset() { t_inSendAsserts = false; }
    } reset;

    std::lock_guard<std::mutex> lock(d_mutex);
    const Site site{file ? file : "", line};
    // Creates the entry on the first failure at this position. Later ones overwrite condition,
    // message, kind and level, so a report carries the latest texts, while the counts and the
    // backtrace stay. Entries are not removed.
    Report& report = d_reports[site];
    report.kind = kind;
    report.condition = condition ? condition : "";
    report.message = message;
    report.level = level;
    report.total += 1;

    // One trace per position, since total does not return to 1. The text stays in the entry and
    // goes out again with later reports of the same position.
    const bool traced = trace && report.total == 1;
    uint64_t took = 0;
    if (traced) {
        const uint64_t t0 = TickCountMs();
        StackTrace stack;
        stack.toString(report.backtrace);
        took = TickCountMs() - t0;
    }

    if (!send) {
        if (traced && MasterLogger::isEnabled(CRIT)) {
            LOGWF(CRIT, "%s\n\n%s", backtraceHeader(took), report.backtrace);
            LOGW(CRIT, kBacktraceEnd);
        }
        return;
    }

    if (!d_socket) {
        auto socket = std::make_unique<Udp4Socket>();
        // On failure d_socket stays null, so the next failed check with Send on tries again.
        if (!socket->init(0, 0)) {
            std::fputs("TestInterface:sendAsserts - failed creating socket\n", stdout);
            std::fflush(stdout);
            return;
        }
        d_socket = std::move(socket);
    }

    // True for the first failure since the last report of this position: with sent 4, total 5 sets
    // the time and asks for logs, and total 6 leaves both alone. The Locked variant is needed
    // because d_mutex is already held.
    if (report.total - report.sent == 1) {
        report.utc = wallSeconds();
        requestSendLogsLocked(site.file, std::to_string(line));
    }

    if (traced && MasterLogger::isEnabled(CRIT)) {
        LOGWF(CRIT, "Backtrace START --------------------------------------------\n\n%s", report.backtrace);
        LOGW(CRIT, kBacktraceEnd);
    }

    const int64_t now = static_cast<int64_t>(CachedClock::utcSeconds());
    // A new position sends at once, and so does a clock that went back; otherwise the last round
    // must be over 1800 seconds old. No timer is involved, so collected repeats leave with the
    // next failure that passes this test. After a round at 100, repeats at 200 and 1900 wait, and
    // one at 1901 sends all three as one report with count 3.
    if (report.total == 1 || now < d_lastSend || now > d_lastSend + RoundSeconds) sendReports(now);
}

// The caller holds d_mutex. Covers all positions, not just the one that failed, so a new failure
// also carries out the waiting repeats of others, one datagram per position.
void TestInterface::sendReports(int64_t now)
{
    if (!d_socket) return;
    for (auto& [site, report] : d_reports) {
        if (report.total - report.sent == 0) continue;
        // The text must be built before sent catches up with total, because its count is the
        // difference of the two.
        const std::string text = reportText(site, report);
        // A failed send is logged by the socket and not repeated.
        d_socket->send(GBufView(text), d_sendAddress, static_cast<uint16_t>(d_sendPort));
        report.sent = report.total;
    }
    d_lastSend = now;
}

// Needs d_mutex held, as it reads an entry of d_reports. Texts that come with the failure are
// escaped here; the program name is fetched for each report rather than stored.
std::string TestInterface::reportText(const Site& site, const Report& r) const
{
    std::string t;
    t.reserve(1024 + r.backtrace.size() + r.message.size());
    t += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    t += "<assert>\n";
    t += "  <type>";
    t += r.kind == 0 ? "ASSERT" : "ALERT";
    t += "</type>";
    t += "  <file>" + xmlEscape(site.file) + "</file>\n";
    t += "  <line>" + std::to_string(site.line) + "</line>\n";
    t += "  <condition>" + xmlEscape(r.condition) + "</condition>\n";
    t += "  <message>" + xmlEscape(r.message) + "</message>";
    t += "  <backtrace>" + xmlEscape(r.backtrace) + "</backtrace>";
    t += "  <level>" + std::to_string(r.level) + "</level>\n";
    t += "  <count>" + std::to_string(static_cast<int32_t>(r.total - r.sent)) + "</count>\n";
    t += "  <total>" + std::to_string(r.total) + "</total>\n";
    t += "  <utc>" + std::to_string(r.utc) + "</utc>\n";
    t += "  <server>" + d_server + "</server>\n";
    t += "  <product>" + xmlEscape(Globals::appName()) + "</product>\n";
    t += "  <swver>" + d_swver + "</swver>\n";
    t += "  <hostname>" + d_hostname + "</hostname>\n";
    t += "  <os>" + d_os + "</os>\n";
    t += "  <build_id>" + d_buildId + "</build_id>\n";
    t += "  <build_time>" + d_buildTime + "</build_time>\n";
    t += "  <action>";
    t += (d_actions.load(std::memory_order_relaxed) & Abort) ? "abort" : "continue";
    t += "</action>\n";
    t += "</assert>";
    return t;
}

// For callers that do not hold d_mutex; it is not recursive, so sendAsserts has to use the Locked
// variant. Opens no socket itself: until sendAsserts has created one, the request is only noted on
// stdout and dropped.
void TestInterface::requestSendLogs(const std::string& file, const std::string& line)
{
    std::lock_guard<std::mutex> lock(d_mutex);
    requestSendLogsLocked(file, line);
}

void TestInterface::requestSendLogsLocked(const std::string& file, const std::string& line)
{
    if (!d_socket) {
        std::fputs("TestInterface:requestSendLogs - d_socket is null\n", stdout);
        std::fflush(stdout);
        return;
    }
    std::string datagram;
    datagram.push_back(static_cast<char>(0xD0));
    datagram.push_back(static_cast<char>(0xC0));
    datagram.push_back(static_cast<char>(0xB0));
    datagram.push_back(static_cast<char>(0xA0));
    // Given as a count, since a literal of zero bytes would end at its first one. With the four
    // bytes before, the XML starts at offset 43.
    datagram.append(39, '\0');
    datagram += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    datagram += "<sendlogs>\n";
    datagram += "  <file>" + xmlEscape(file) + "</file>\n";
    datagram += "  <line>" + xmlEscape(line) + "</line>\n";
    datagram += "  <server>" + d_server + "</server>\n";
    datagram += "</sendlogs>";
    const int32_t port = d_sendLogsPort == -1 ? DefaultSendLogsPort : d_sendLogsPort;
    d_socket->send(GBufView(datagram), "127.0.0.1", static_cast<uint16_t>(port));
}

} // namespace NS_CORE

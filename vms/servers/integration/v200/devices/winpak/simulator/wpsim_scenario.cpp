// The scenario and command language: one table entry per verb.

#include "wpsim_scenario.h"

#include "plat_com_text.h"
#include "plat_file.h"
#include "plat_process.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace NS_WPSIM {

// Strips blanks, tabs and line ends from both ends; text made only of these gives an empty string.
std::string trim(std::string_view s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// Returns the first word and leaves in rest what follows it. Exactly one separator after the word
// is dropped, so further blanks stay with the text: "event  hi" gives "event" and " hi". The line
// is passed by value, so rest may point at the very view being split, as parseDevice does to step
// over words.
std::string firstWord(std::string_view line, std::string_view* rest)
{
    size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        *rest = {};
        return {};
    }
    size_t e = line.find_first_of(" \t", b);
    std::string w(line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    *rest = e == std::string_view::npos ? std::string_view{} : line.substr(e + 1);
    return w;
}

std::vector<std::string> words(std::string_view s)
{
    std::vector<std::string> out;
    std::istringstream is{std::string(s)};
    std::string w;
    while (is >> w) out.push_back(w);
    return out;
}

// Reads the whole file into text. On failure it returns false, with the reason in error if the
// caller passed one; text may then hold the part read before the failure.
bool readTextFile(const std::string& path, std::string* text, std::string* error)
{
    const int fd = NS_PLAT::openFile(path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        if (error) *error = "cannot read '" + path + "': " + NS_PLAT::crtErrorText(errno);
        return false;
    }
    text->clear();
    char buf[65536];
    int64_t n;
    while ((n = NS_PLAT::readFile(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
    // Kept before closing, since closeFile may change errno.
    const int err = errno;
    NS_PLAT::closeFile(fd);
    if (n < 0) {
        if (error) *error = "cannot read '" + path + "': " + NS_PLAT::crtErrorText(err);
        return false;
    }
    return true;
}

namespace {

// Accepts the string only if all of it is one number within lo..hi; out is written only on
// success. Base 0 lets the prefix choose the base: "0x10" is 16, "010" is 8 and "10" is 10.
bool parseInt(const std::string& s, long long lo, long long hi, long long* out)
{
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an older error would
    // make a good number look bad.
    errno = 0;
    // Unsigned 32-bit values written in hex (0x80004005) fit in long long.
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || *end != 0 || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parseU32(const std::string& s, uint32_t* out)
{
    long long v;
    if (!parseInt(s, 0, 0xFFFFFFFFll, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Takes one of the names below, case sensitive, or a number. The range spans both signed and
// unsigned 32-bit spellings, so -2147467259 and 0x80004005 give the same HRESULT.
bool parseHr(const std::string& s, HRESULT* out)
{
    static const std::map<std::string, HRESULT> names = {
        {"S_OK", S_OK},
        {"S_FALSE", S_FALSE},
        {"E_FAIL", E_FAIL},
        {"E_NOTIMPL", E_NOTIMPL},
        {"E_POINTER", E_POINTER},
        {"E_INVALIDARG", E_INVALIDARG},
        {"E_UNEXPECTED", E_UNEXPECTED},
        {"E_ACCESSDENIED", E_ACCESSDENIED},
        {"E_OUTOFMEMORY", E_OUTOFMEMORY},
        {"RPC_E_WRONG_THREAD", RPC_E_WRONG_THREAD},
    };
    if (auto it = names.find(s); it != names.end()) {
        *out = it->second;
        return true;
    }
    long long v;
    if (!parseInt(s, INT32_MIN, 0xFFFFFFFFll, &v)) return false;
    *out = static_cast<HRESULT>(static_cast<uint32_t>(v));
    return true;
}

// UTF-8 text with the escapes \uXXXX (one UTF-16 unit, so lone surrogates
// can be written), \n, \t and \\ to UTF-16.
bool unescapeText(std::string_view in, std::u16string* out, std::string* error)
{
    out->clear();
    // Ordinary bytes are gathered here and converted as a run, because a character of several
    // UTF-8 bytes cannot be converted byte by byte.
    std::string plain;
    auto flush = [&] {
        *out += NS_PLAT::utf8ToUtf16(plain);
        plain.clear();
    };
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '\\') {
            plain += c;
            continue;
        }
        if (i + 1 >= in.size()) {
            *error = "text ends with a backslash";
            return false;
        }
        char e = in[++i];
        if (e == 'n')
            plain += '\n';
        else if (e == 't')
            plain += '\t';
        else if (e == '\\')
            plain += '\\';
        else if (e == 'u') {
            // Here i stands on the 'u', so the last digit is at i + 4 and must lie inside the
            // text.
            if (i + 4 >= in.size()) {
                *error = "\\u needs four hex digits";
                return false;
            }
            unsigned v = 0;
            for (int k = 1; k <= 4; ++k) {
                char h = in[i + k];
                int d = (h >= '0' && h <= '9')   ? h - '0'
                        : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                        : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                 : -1;
                if (d < 0) {
                    *error = "\\u needs four hex digits";
                    return false;
                }
                // Each digit shifts the earlier ones by four bits: 00e9 goes 0, 0, 14, 233.
                v = v * 16 + static_cast<unsigned>(d);
            }
            i += 4;
            // The text before the escape must go out first, or the unit would land ahead of it.
            flush();
            out->push_back(static_cast<char16_t>(v));
        } else {
            *error = std::string("unknown escape \\") + e;
            return false;
        }
    }
    flush();
    return true;
}

// One line split for its verb's parser.
struct Line {
    // The members refer to locals of parseLine and are gone once it returns, so an action must
    // capture copies of what it needs, never the Line or views into it.
    const std::string& verb;
    std::string_view rest; // everything after the verb
    const std::vector<std::string>& args;
    const Config& config;
    std::string* error;

    // Returns false so that a parser can store the message and give up in one return statement;
    // the same holds for the two helpers below.
    bool fail(std::string text) const
    {
        *error = std::move(text);
        return false;
    }
    bool bad(const std::string& what) const { return fail("'" + verb + "': bad " + what); }
    bool noDevice(size_t arg) const { return fail("no device " + args[arg]); }
};

using Parser = bool (*)(const Line& l, LineAction* action);

struct Verb {
    // parseLine checks this count before it calls the parser, which may therefore index that many
    // arguments without a check of its own. Words beyond those a parser reads are ignored.
    size_t minArgs;
    Parser parse;
};

bool parseDeviceHead(const Line& l, Device* d)
{
    if (!parseU32(l.args[0], &d->id)) return l.bad("device id");
    if (!parseU32(l.args[1], &d->type)) return l.bad("device type");
    if (!parseU32(l.args[2], &d->status)) return l.bad("device status");
    return true;
}

// device ID TYPE STATUS NAME...
bool parseDevice(const Line& l, LineAction* action)
{
    Device d;
    if (!parseDeviceHead(l, &d)) return false;
    std::string_view r = l.rest;
    // Steps over id, type and status, so that the name keeps its inner blanks: "7 2 1 Front  Door"
    // leaves "Front  Door", which joining the split words would not.
    for (int k = 0; k < 3; ++k) firstWord(r, &r);
    size_t b = r.find_first_not_of(" \t");
    // Trimming comes before unescaping, so a blank written as an escape at either end of the name
    // survives.
    std::string nameText = b == std::string_view::npos ? std::string() : trim(r.substr(b));
    if (!unescapeText(nameText, &d.name, l.error)) return false;
    *action = [d = std::move(d)](LineTarget& t) { t.config.putDevice(d); };
    return true;
}

bool parseDeviceNullName(const Line& l, LineAction* action)
{
    Device d;
    d.nullName = true;
    if (!parseDeviceHead(l, &d)) return false;
    *action = [d](LineTarget& t) { t.config.putDevice(d); };
    return true;
}

bool parseUser(const Line& l, LineAction* action)
{
    *action = [u = l.args[0], p = l.args[1]](LineTarget& t) { t.config.users.emplace_back(u, p); };
    return true;
}

// An unknown id is refused while parsing, before anything changes; the action then erases every
// device with that id.
bool parseRemove(const Line& l, LineAction* action)
{
    uint32_t id;
    if (!parseU32(l.args[0], &id)) return l.bad("device id");
    if (l.config.findDevice(id) == nullptr) return l.noDevice(0);
    *action = [id](LineTarget& t) { std::erase_if(t.config.devices, [&](const Device& d) { return d.id == id; }); };
    return true;
}

// The action uses the result of findDevice without a null check. That relies on the check made
// here, so the action must run on the same configuration it was parsed against, before another
// line can remove the device. applyLine and applyText both run each action right after parsing it.
bool parseState(const Line& l, LineAction* action)
{
    uint32_t id, st;
    if (!parseU32(l.args[0], &id)) return l.bad("device id");
    if (!parseU32(l.args[1], &st)) return l.bad("status");
    if (l.config.findDevice(id) == nullptr) return l.noDevice(0);
    *action = [id, st](LineTarget& t) { t.config.findDevice(id)->status = st; };
    return true;
}

bool parseStatusFail(const Line& l, LineAction* action)
{
    uint32_t id;
    HRESULT h;
    if (!parseU32(l.args[0], &id)) return l.bad("device id");
    if (!parseHr(l.args[1], &h)) return l.bad("result");
    if (l.config.findDevice(id) == nullptr) return l.noDevice(0);
    *action = [id, h](LineTarget& t) { t.config.findDevice(id)->statusResult = h; };
    return true;
}

// Wraps ready events in an action that appends them in order. The action moves them out of itself,
// so it can deliver them only once.
LineAction queue(std::vector<QueuedEvent> events)
{
    return [events = std::move(events)](LineTarget& t) mutable {
        for (auto& e : events) t.events.push_back(std::move(e));
    };
}

// Works on the raw rest of the line and not on the split words, so blanks in the text are kept. A
// bare "event" queues an empty text, which is not the same as the null text of event-null.
bool parseEvent(const Line& l, LineAction* action)
{
    QueuedEvent e;
    std::string text(l.rest);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!unescapeText(text, &e.text, l.error)) return false;
    std::vector<QueuedEvent> one;
    one.push_back(std::move(e));
    *action = queue(std::move(one));
    return true;
}

// events COUNT TEXT...   ("%n" in the text becomes 1..COUNT)
bool parseEvents(const Line& l, LineAction* action)
{
    long long n;
    // The upper limit bounds the memory one command can take, as all the events are built before
    // the first is queued.
    if (!parseInt(l.args[0], 0, 100000, &n)) return l.bad("count");
    std::string_view r;
    firstWord(l.rest, &r);
    std::string text(r);
    std::vector<QueuedEvent> all;
    all.reserve(static_cast<size_t>(n));
    for (long long i = 1; i <= n; ++i) {
        std::string t = text;
        // Only the first "%n" of the text is replaced, and before the escapes are read. "events 3
        // Door %n" queues "Door 1", "Door 2" and "Door 3".
        if (size_t p = t.find("%n"); p != std::string::npos) t.replace(p, 2, std::to_string(i));
        QueuedEvent e;
        // A bad escape ends the command with no event queued, since the action is set only after
        // the loop. With a count of 0 the text is not looked at.
        if (!unescapeText(t, &e.text, l.error)) return false;
        all.push_back(std::move(e));
    }
    *action = queue(std::move(all));
    return true;
}

bool parseEventNull(const Line&, LineAction* action)
{
    *action = [](LineTarget& t) { t.events.push_back({QueuedEvent::NullText, {}}); };
    return true;
}

bool parseServerError(const Line&, LineAction* action)
{
    *action = [](LineTarget& t) { t.events.push_back({QueuedEvent::ServerError, {}}); };
    return true;
}

// method NAME [result HR] [out N] [delay MS] [times N]; fail NAME HR [...];
// delay NAME MS [...]
bool parseMethod(const Line& l, LineAction* action)
{
    auto m = methodFromName(l.args[0]);
    if (!m) return l.fail("unknown method '" + l.args[0] + "'");
    // Starts from the defaults and later replaces the method's whole entry, so options given by an
    // earlier command are not carried over.
    MethodScript ms;
    size_t i = 1;
    // The two short forms take their value by position; i then moves past it to the name and value
    // pairs that all three verbs share. "fail NAME E_FAIL times 2" sets the result from the second
    // argument and reads its pairs from the third on.
    if (l.verb == "fail") {
        HRESULT h;
        if (!parseHr(l.args[1], &h)) return l.bad("result");
        ms.result = h;
        i = 2;
    } else if (l.verb == "delay") {
        uint32_t d;
        if (!parseU32(l.args[1], &d) || d > 600000) return l.bad("delay");
        ms.delayMs = d;
        i = 2;
    }
    // Options come in pairs and in any order; when one is repeated, the last value counts.
    for (; i < l.args.size(); i += 2) {
        if (i + 1 >= l.args.size()) return l.fail("'" + l.args[i] + "' needs a value");
        const std::string& k = l.args[i];
        const std::string& v = l.args[i + 1];
        if (k == "result") {
            HRESULT h;
            if (!parseHr(v, &h)) return l.bad("result");
            ms.result = h;
        } else if (k == "out") {
            long long n;
            if (!parseInt(v, INT32_MIN, 0xFFFFFFFFll, &n)) return l.bad("out value");
            // Going through unsigned keeps the 32-bit pattern, so 0xFFFFFFFF and -1 both store -1.
            ms.outValue = static_cast<int32_t>(static_cast<uint32_t>(n));
        } else if (k == "delay") {
            uint32_t d;
            if (!parseU32(v, &d) || d > 600000) return l.bad("delay");
            ms.delayMs = d;
        } else if (k == "times") {
            long long n;
            if (!parseInt(v, 1, INT32_MAX, &n)) return l.bad("times");
            ms.times = static_cast<int>(n);
        } else {
            return l.fail("unknown option '" + k + "'");
        }
    }
    *action = [m = *m, ms](LineTarget& t) { t.config.methods[m] = ms; };
    return true;
}

bool parseClear(const Line& l, LineAction* action)
{
    // Tested before the method lookup, so "all" is never taken for a method name.
    if (l.args[0] == "all") {
        *action = [](LineTarget& t) { t.config.methods.clear(); };
        return true;
    }
    auto m = methodFromName(l.args[0]);
    if (!m) return l.fail("unknown method '" + l.args[0] + "'");
    *action = [m = *m](LineTarget& t) { t.config.methods.erase(m); };
    return true;
}

bool parseList(const Line& l, LineAction* action)
{
    static const std::map<std::string, ListAnswer> modes = {{"normal", ListAnswer::Normal},
                                                            {"empty", ListAnswer::EmptyArray},
                                                            {"no-array", ListAnswer::NoArray},
                                                            {"wrong-size", ListAnswer::WrongRecordSize},
                                                            {"null-names", ListAnswer::NullNames}};
    auto it = modes.find(l.args[0]);
    if (it == modes.end()) return l.fail("unknown list answer '" + l.args[0] + "'");
    *action = [a = it->second](LineTarget& t) { t.config.list = a; };
    return true;
}

bool parseRestart(const Line&, LineAction* action)
{
    *action = [](LineTarget& t) {
        bool offline = playRestart(t.config, t.events);
        // The reply pointer is null when the line comes from applyText, so the restart is still
        // played but its outcome is not reported.
        if (t.reply) *t.reply = offline ? "offline" : "online";
    };
    return true;
}

bool parseReset(const Line&, LineAction* action)
{
    *action = [](LineTarget& t) {
        // Only raises the flag; carrying out the reset is left to the caller, and the lines after
        // this one still run.
        if (t.resetRequested) *t.resetRequested = true;
    };
    return true;
}

bool parsePending(const Line&, LineAction* action)
{
    *action = [](LineTarget& t) {
        // Target events may hold just those added by the current text, so the ones queued earlier
        // are counted through eventsBefore. From applyLine that is 0 and events is the whole
        // queue: five waiting events answer "5".
        if (t.reply) *t.reply = std::to_string(t.eventsBefore + t.events.size());
    };
    return true;
}

// The action does nothing but is not null, which sets a ping apart from a blank line.
bool parsePing(const Line&, LineAction* action)
{
    *action = [](LineTarget&) {};
    return true;
}

const std::map<std::string, Verb, std::less<>>& verbs()
{
    static const std::map<std::string, Verb, std::less<>> table = {
        {"user", {2, parseUser}},
        {"device", {4, parseDevice}},
        {"add", {4, parseDevice}},
        {"device-null-name", {3, parseDeviceNullName}},
        {"remove", {1, parseRemove}},
        {"state", {2, parseState}},
        {"status-fail", {2, parseStatusFail}},
        {"event", {0, parseEvent}},
        {"events", {1, parseEvents}},
        {"event-null", {0, parseEventNull}},
        {"server-error", {0, parseServerError}},
        {"method", {1, parseMethod}},
        {"fail", {2, parseMethod}},
        {"delay", {2, parseMethod}},
        {"clear", {1, parseClear}},
        {"list", {1, parseList}},
        {"restart", {0, parseRestart}},
        {"reset", {0, parseReset}},
        {"pending", {0, parsePending}},
        {"ping", {0, parsePing}},
    };
    return table;
}

} // namespace

// Checks a line and turns it into an action without changing any state. The configuration passed
// must be the one the action will run on, because device ids are checked against it. On failure
// error is always written, so it must not be null.
bool parseLine(std::string_view rawLine, const Config& config, LineAction* action, std::string* error)
{
    *action = nullptr;
    std::string_view rest;
    std::string verb = firstWord(rawLine, &rest);
    // A blank line or a comment succeeds with a null action, which callers must test before
    // calling. A '#' counts only at the start of the first word, so "event Door #3" keeps its
    // text.
    if (verb.empty() || verb[0] == '#') return true;
    auto it = verbs().find(verb);
    if (it == verbs().end()) {
        *error = "unknown command '" + verb + "'";
        return false;
    }
    std::vector<std::string> args = words(rest);
    if (args.size() < it->second.minArgs) {
        *error = "'" + verb + "' needs " + std::to_string(it->second.minArgs) + " argument(s)";
        return false;
    }
    Line l{verb, rest, args, config, error};
    return it->second.parse(l, action);
}

// Runs one command directly on the live script. A line that fails to parse changes nothing, and
// reply is written only by the verbs that have an answer.
bool applyLine(Script& s, std::string_view line, std::string* reply, std::string* error, bool* resetRequested)
{
    LineAction action;
    if (!parseLine(line, s.config, &action, error)) return false;
    if (action) {
        LineTarget t{s.config, s.events, 0, reply, resetRequested};
        action(t);
    }
    return true;
}

// Applies a whole text or none of it to the script: the first bad line ends the work with its
// number, counted from 1, and neither configuration nor queue has changed.
bool applyText(Script& s, std::string_view text, std::string* error, bool* resetRequested)
{
    // Later lines may name what earlier ones made (a device, then its state),
    // so the lines work on a copy of the small part of the state; new events
    // wait on their own until every line has passed.
    Config staged = s.config;
    std::deque<QueuedEvent> events;
    size_t lineNo = 0;
    size_t pos = 0;
    // The comparison includes the end, so a text that ends in a line end yields one last empty
    // line, which parses to nothing. For "a\nb" pos goes 0, 2, 4 and the loop stops.
    while (pos <= text.size()) {
        size_t e = text.find('\n', pos);
        if (e == std::string_view::npos) e = text.size();
        std::string_view line = text.substr(pos, e - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNo;
        // Parsing needs somewhere to write its message, while this function's own error may be
        // null.
        std::string err;
        LineAction action;
        if (!parseLine(line, staged, &action, &err)) {
            if (error) *error = "line " + std::to_string(lineNo) + ": " + err;
            return false;
        }
        if (action) {
            // Parsing and running both use the staged copy, so a line sees the devices made or
            // removed above it. The size passed is that of the live queue, which does not change
            // during the loop.
            LineTarget t{staged, events, s.events.size(), nullptr, resetRequested};
            action(t);
        }
        pos = e + 1;
    }
    // Every line has passed, so the copy replaces the configuration, and the new events go behind
    // those already waiting, in the order of their lines.
    s.config = std::move(staged);
    for (auto& ev : events) s.events.push_back(std::move(ev));
    return true;
}

} // namespace NS_WPSIM

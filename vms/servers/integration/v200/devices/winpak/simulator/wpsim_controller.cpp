// The simulator's state, its controller, the scenario/command language, the
// journal and the control socket.

#include "wpsim_controller.h"

#include "wpsim_state.h"

#include "plat_com_runtime.h"
#include "plat_com_text.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace NS_WPSIM {

namespace {

const char* const kMethodNames[] = {
    "GetTypeInfoCount", "InitServer", "CloseServer", "Lock",           "Unlock",    "Shunt",
    "Unshunt",          "Pulse",      "Energize",    "DeEnergize",     "PulseForSeconds",
    "GetStatus",        "ListConnectedDevices",
};
constexpr int kMethodCount = sizeof(kMethodNames) / sizeof(kMethodNames[0]);

// Everything a scenario or a command can change.
struct Script {
  std::vector<std::pair<std::string, std::string>> users;
  std::vector<Device> devices;
  std::deque<QueuedEvent> events;
  std::map<Method, MethodScript> methods;
  ListAnswer list = ListAnswer::Normal;
  bool restarted = false;
  std::optional<uint32_t> savedCommStatus;
};

struct Sim {
  mutable std::mutex mu;
  Script script;
  uint64_t calls[kMethodCount] = {};
  int liveServers = 0;
  int heldSinks = 0;
  std::vector<std::string> journal;
  std::string journalPath;
};

Sim& sim() {
  static Sim* s = [] {
    auto* p = new Sim();  // lives as long as the process: the socket thread uses it
    if (const char* j = std::getenv(kJournalEnv); j != nullptr && *j != 0) p->journalPath = j;
    return p;
  }();
  return *s;
}

uint64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Splits off the first word; `rest` is what follows it (one separator
// removed, the remainder kept as it is).
std::string firstWord(std::string_view line, std::string_view* rest) {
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

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream is{std::string(s)};
  std::string w;
  while (is >> w) out.push_back(w);
  return out;
}

bool parseInt(const std::string& s, long long lo, long long hi, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || *end != 0 || v < lo || v > hi) {
    // Hexadecimal above INT64_MAX never occurs here; unsigned 32-bit values
    // written in hex (0x80004005) fit in long long.
    return false;
  }
  *out = v;
  return true;
}

bool parseU32(const std::string& s, uint32_t* out) {
  long long v;
  if (!parseInt(s, 0, 0xFFFFFFFFll, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parseHr(const std::string& s, HRESULT* out) {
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
bool unescapeText(std::string_view in, std::u16string* out, std::string* error) {
  out->clear();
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
    if (e == 'n') plain += '\n';
    else if (e == 't') plain += '\t';
    else if (e == '\\') plain += '\\';
    else if (e == 'u') {
      if (i + 4 >= in.size()) {
        *error = "\\u needs four hex digits";
        return false;
      }
      unsigned v = 0;
      for (int k = 1; k <= 4; ++k) {
        char h = in[i + k];
        int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) {
          *error = "\\u needs four hex digits";
          return false;
        }
        v = v * 16 + static_cast<unsigned>(d);
      }
      i += 4;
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

std::string eventXml(const char* device, const char* status) {
  return std::string("<DeviceMessage><ADV_Hid>1</ADV_Hid><ADV_DeviceName>") + device +
         "</ADV_DeviceName><ADV_Status>" + status + "</ADV_Status></DeviceMessage>";
}

Device* findDevice(Script& s, uint32_t id) {
  for (auto& d : s.devices)
    if (d.id == id) return &d;
  return nullptr;
}

void putDevice(Script& s, const Device& d) {
  if (Device* old = findDevice(s, d.id))
    *old = d;
  else
    s.devices.push_back(d);
}

bool doRestart(Script& s) {
  static const char* const servers[] = {"Communication Server", "GuardTour Server", "Schedule Server"};
  Device* comm = nullptr;
  for (auto& d : s.devices)
    if (NS_PLAT::utf16ToUtf8(d.name) == "Communication Server") comm = &d;
  if (!s.restarted) {
    for (const char* name : servers) s.events.push_back({QueuedEvent::Text, NS_PLAT::utf8ToUtf16(eventXml(name, "801"))});
    if (comm) {
      s.savedCommStatus = comm->status;
      comm->status = 801;
    }
    s.restarted = true;
    return true;
  }
  for (const char* name : servers) s.events.push_back({QueuedEvent::Text, NS_PLAT::utf8ToUtf16(eventXml(name, "1"))});
  if (comm) comm->status = s.savedCommStatus.value_or(1);
  s.savedCommStatus.reset();
  s.restarted = false;
  return false;
}

// One line of the scenario/command language applied to `s`. `reply` gets
// the answer's text after "ok" (may stay empty).
bool applyLine(Script& s, std::string_view rawLine, std::string* reply, std::string* error, bool* resetRequested) {
  std::string_view rest;
  std::string verb = firstWord(rawLine, &rest);
  if (verb.empty() || verb[0] == '#') return true;
  auto args = words(rest);
  auto need = [&](size_t n) {
    if (args.size() < n) {
      *error = "'" + verb + "' needs " + std::to_string(n) + " argument(s)";
      return false;
    }
    return true;
  };
  auto badNumber = [&](const std::string& what) {
    *error = "'" + verb + "': bad " + what;
    return false;
  };

  if (verb == "user") {
    if (!need(2)) return false;
    s.users.emplace_back(args[0], args[1]);
  } else if (verb == "device" || verb == "add") {
    // device ID TYPE STATUS NAME...
    if (!need(4)) return false;
    Device d;
    if (!parseU32(args[0], &d.id)) return badNumber("device id");
    if (!parseU32(args[1], &d.type)) return badNumber("device type");
    if (!parseU32(args[2], &d.status)) return badNumber("device status");
    std::string_view r = rest;
    for (int k = 0; k < 3; ++k) firstWord(r, &r);
    size_t b = r.find_first_not_of(" \t");
    std::string nameText = b == std::string_view::npos ? std::string() : trim(r.substr(b));
    if (!unescapeText(nameText, &d.name, error)) return false;
    putDevice(s, d);
  } else if (verb == "device-null-name") {
    if (!need(3)) return false;
    Device d;
    d.nullName = true;
    if (!parseU32(args[0], &d.id)) return badNumber("device id");
    if (!parseU32(args[1], &d.type)) return badNumber("device type");
    if (!parseU32(args[2], &d.status)) return badNumber("device status");
    putDevice(s, d);
  } else if (verb == "remove") {
    if (!need(1)) return false;
    uint32_t id;
    if (!parseU32(args[0], &id)) return badNumber("device id");
    size_t before = s.devices.size();
    std::erase_if(s.devices, [&](const Device& d) { return d.id == id; });
    if (s.devices.size() == before) {
      *error = "no device " + args[0];
      return false;
    }
  } else if (verb == "state") {
    if (!need(2)) return false;
    uint32_t id, st;
    if (!parseU32(args[0], &id)) return badNumber("device id");
    if (!parseU32(args[1], &st)) return badNumber("status");
    Device* d = findDevice(s, id);
    if (!d) {
      *error = "no device " + args[0];
      return false;
    }
    d->status = st;
  } else if (verb == "status-fail") {
    if (!need(2)) return false;
    uint32_t id;
    HRESULT h;
    if (!parseU32(args[0], &id)) return badNumber("device id");
    if (!parseHr(args[1], &h)) return badNumber("result");
    Device* d = findDevice(s, id);
    if (!d) {
      *error = "no device " + args[0];
      return false;
    }
    d->statusResult = h;
  } else if (verb == "event") {
    QueuedEvent e;
    std::string text(rest);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!unescapeText(text, &e.text, error)) return false;
    s.events.push_back(std::move(e));
  } else if (verb == "events") {
    // events COUNT TEXT...   ("%n" in the text becomes 1..COUNT)
    if (!need(1)) return false;
    long long n;
    if (!parseInt(args[0], 0, 100000, &n)) return badNumber("count");
    std::string_view r;
    firstWord(rest, &r);
    std::string text(r);
    for (long long i = 1; i <= n; ++i) {
      std::string t = text;
      if (size_t p = t.find("%n"); p != std::string::npos) t.replace(p, 2, std::to_string(i));
      QueuedEvent e;
      if (!unescapeText(t, &e.text, error)) return false;
      s.events.push_back(std::move(e));
    }
  } else if (verb == "event-null") {
    s.events.push_back({QueuedEvent::NullText, {}});
  } else if (verb == "server-error") {
    s.events.push_back({QueuedEvent::ServerError, {}});
  } else if (verb == "method" || verb == "fail" || verb == "delay") {
    if (!need(verb == "method" ? 1 : 2)) return false;
    auto m = methodFromName(args[0]);
    if (!m) {
      *error = "unknown method '" + args[0] + "'";
      return false;
    }
    MethodScript ms;
    size_t i = 1;
    if (verb == "fail") {
      HRESULT h;
      if (!parseHr(args[1], &h)) return badNumber("result");
      ms.result = h;
      i = 2;
    } else if (verb == "delay") {
      uint32_t ms_;
      if (!parseU32(args[1], &ms_) || ms_ > 600000) return badNumber("delay");
      ms.delayMs = ms_;
      i = 2;
    }
    for (; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) {
        *error = "'" + args[i] + "' needs a value";
        return false;
      }
      const std::string& k = args[i];
      const std::string& v = args[i + 1];
      if (k == "result") {
        HRESULT h;
        if (!parseHr(v, &h)) return badNumber("result");
        ms.result = h;
      } else if (k == "out") {
        long long n;
        if (!parseInt(v, INT32_MIN, 0xFFFFFFFFll, &n)) return badNumber("out value");
        ms.outValue = static_cast<int32_t>(static_cast<uint32_t>(n));
      } else if (k == "delay") {
        uint32_t d;
        if (!parseU32(v, &d) || d > 600000) return badNumber("delay");
        ms.delayMs = d;
      } else if (k == "times") {
        long long n;
        if (!parseInt(v, 1, INT32_MAX, &n)) return badNumber("times");
        ms.times = static_cast<int>(n);
      } else {
        *error = "unknown option '" + k + "'";
        return false;
      }
    }
    s.methods[*m] = ms;
  } else if (verb == "clear") {
    if (!need(1)) return false;
    if (args[0] == "all") {
      s.methods.clear();
    } else {
      auto m = methodFromName(args[0]);
      if (!m) {
        *error = "unknown method '" + args[0] + "'";
        return false;
      }
      s.methods.erase(*m);
    }
  } else if (verb == "list") {
    if (!need(1)) return false;
    static const std::map<std::string, ListAnswer> modes = {{"normal", ListAnswer::Normal},
                                                            {"empty", ListAnswer::EmptyArray},
                                                            {"no-array", ListAnswer::NoArray},
                                                            {"wrong-size", ListAnswer::WrongRecordSize},
                                                            {"null-names", ListAnswer::NullNames}};
    auto it = modes.find(args[0]);
    if (it == modes.end()) {
      *error = "unknown list answer '" + args[0] + "'";
      return false;
    }
    s.list = it->second;
  } else if (verb == "restart") {
    bool offline = doRestart(s);
    if (reply) *reply = offline ? "offline" : "online";
  } else if (verb == "reset") {
    if (resetRequested) *resetRequested = true;
  } else if (verb == "pending") {
    if (reply) *reply = std::to_string(s.events.size());
  } else if (verb == "ping") {
  } else {
    *error = "unknown command '" + verb + "'";
    return false;
  }
  return true;
}

bool applyText(Script& s, std::string_view text, std::string* error, bool* resetRequested) {
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t e = text.find('\n', pos);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(pos, e - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lineNo;
    std::string err;
    if (!applyLine(s, line, nullptr, &err, resetRequested)) {
      if (error) *error = "line " + std::to_string(lineNo) + ": " + err;
      return false;
    }
    pos = e + 1;
  }
  return true;
}

bool readFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::ostringstream os;
  os << in.rdbuf();
  *text = os.str();
  return true;
}

// The scenario of WPSIM_SCENARIO; an empty script when there is none or it
// is bad (with one line on standard error).
Script scenarioScript() {
  Script s;
  const char* path = std::getenv(kScenarioEnv);
  if (path == nullptr || *path == 0) return s;
  std::string text, error;
  if (!readFile(path, &text, &error) || !applyText(s, text, &error, nullptr)) {
    std::fprintf(stderr, "wpsim: scenario '%s' not loaded: %s\n", path, error.c_str());
    return Script{};
  }
  return s;
}

std::once_flag g_scenarioOnce;
void ensureScenario() {
  std::call_once(g_scenarioOnce, [] {
    Script s = scenarioScript();
    std::lock_guard<std::mutex> lock(sim().mu);
    sim().script = std::move(s);
  });
}

// --- Control socket -----------------------------------------------------------
void serveClient(int fd) {
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos && line.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (size_t e = line.find('\n'); e != std::string::npos) line.resize(e);
  std::string reply;
  Controller::instance().command(line, &reply);
  reply += "\n";
  size_t off = 0;
  while (off < reply.size()) {
    ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool checkFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0 || ::lstat(dir.c_str(), &st) != 0) {
      std::fprintf(stderr, "wpsim: cannot create control folder '%s': %s\n", dir.c_str(), std::strerror(errno));
      return false;
    }
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    std::fprintf(stderr, "wpsim: control folder '%s' must be a folder of this user with mode 0700: no control socket\n",
                 dir.c_str());
    return false;
  }
  return true;
}

void runControlSocket(std::string path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (!checkFolder(dir)) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "wpsim: control socket path '%s' is too long\n", path.c_str());
    return;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "wpsim: cannot listen on '%s': %s\n", path.c_str(), std::strerror(errno));
    ::close(fd);
    return;
  }
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    serveClient(c);
  }
}

} // namespace

// --- Names ----------------------------------------------------------------------
const char* methodName(Method m) {
  int i = static_cast<int>(m);
  return i >= 0 && i < kMethodCount ? kMethodNames[i] : "?";
}

std::optional<Method> methodFromName(std::string_view name) {
  for (int i = 0; i < kMethodCount; ++i) {
    std::string_view n = kMethodNames[i];
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < n.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(n[k])) == std::tolower(static_cast<unsigned char>(name[k]));
    if (same) return static_cast<Method>(i);
  }
  // Also accept "Close" for the logout.
  if (name == "Close" || name == "close") return Method::CloseServer;
  return std::nullopt;
}

// --- State used by the server objects -------------------------------------------
namespace state {

CallPlan planCall(Method m) {
  ensureScenario();
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.calls[static_cast<int>(m)];
  CallPlan p;
  auto it = s.script.methods.find(m);
  if (it == s.script.methods.end()) return p;
  p.result = it->second.result;
  p.outValue = it->second.outValue;
  p.delayMs = it->second.delayMs;
  if (it->second.times > 0 && --it->second.times == 0) s.script.methods.erase(it);
  return p;
}

void countCall(Method m) {
  std::lock_guard<std::mutex> lock(sim().mu);
  ++sim().calls[static_cast<int>(m)];
}

bool acceptLogin(const std::string& user, const std::string& password) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  const auto& users = sim().script.users;
  if (users.empty()) return true;
  for (const auto& [u, p] : users)
    if (u == user && p == password) return true;
  return false;
}

std::vector<Device> devices() {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  return sim().script.devices;
}

ListAnswer listAnswer() {
  std::lock_guard<std::mutex> lock(sim().mu);
  return sim().script.list;
}

bool deviceStatus(uint32_t id, uint32_t* status, HRESULT* hr) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  for (const auto& d : sim().script.devices) {
    if (d.id == id) {
      *status = d.status;
      *hr = d.statusResult;
      return true;
    }
  }
  return false;
}

std::vector<QueuedEvent> takeEvents() {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  std::vector<QueuedEvent> out(sim().script.events.begin(), sim().script.events.end());
  sim().script.events.clear();
  return out;
}

void serverCreated() {
  std::lock_guard<std::mutex> lock(sim().mu);
  ++sim().liveServers;
}
void serverDestroyed() {
  std::lock_guard<std::mutex> lock(sim().mu);
  --sim().liveServers;
}
void sinkTaken() {
  std::lock_guard<std::mutex> lock(sim().mu);
  ++sim().heldSinks;
}
void sinkReleased() {
  std::lock_guard<std::mutex> lock(sim().mu);
  --sim().heldSinks;
}

void journal(const std::string& text) {
  std::string line = std::to_string(nowMs()) + " " + std::to_string(static_cast<long>(::syscall(SYS_gettid))) + " " +
                     text;
  Sim& s = sim();
  std::lock_guard<std::mutex> lock(s.mu);
  s.journal.push_back(line);
  if (s.journalPath.empty()) return;
  line += "\n";
  int fd = ::open(s.journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line, so that lines of several processes never interleave.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

std::string quote(const char16_t* text) {
  if (text == nullptr) return "null";
  std::string u = NS_PLAT::utf16zToUtf8(text);
  std::string out = "\"";
  for (unsigned char c : u) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string hr(HRESULT h) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(h));
  return buf;
}

void startControlSocket() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv(kControlEnv);
    if (path == nullptr || *path == 0) return;
    std::thread(runControlSocket, std::string(path)).detach();
  });
}

} // namespace state

// --- Controller -------------------------------------------------------------------
Controller::Controller() = default;
Controller::~Controller() = default;

Controller& Controller::instance() {
  static Controller* c = new Controller();  // used by the socket thread until the process ends
  return *c;
}

void Controller::reset() {
  Script s = scenarioScript();
  std::call_once(g_scenarioOnce, [] {});
  std::lock_guard<std::mutex> lock(sim().mu);
  sim().script = std::move(s);
}

void Controller::clear() {
  std::call_once(g_scenarioOnce, [] {});
  std::lock_guard<std::mutex> lock(sim().mu);
  sim().script = Script{};
}

bool Controller::applyScenario(std::string_view text, std::string* error) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  Script copy = sim().script;
  bool resetRequested = false;
  if (!applyText(copy, text, error, &resetRequested)) return false;
  sim().script = std::move(copy);
  return true;
}

bool Controller::loadScenarioFile(const std::string& path, std::string* error) {
  std::string text;
  if (!readFile(path, &text, error)) return false;
  return applyScenario(text, error);
}

bool Controller::command(std::string_view line, std::string* reply) {
  ensureScenario();
  std::string text = trim(line);
  std::string answer, error;
  bool resetRequested = false;
  bool ok;
  {
    std::lock_guard<std::mutex> lock(sim().mu);
    Script copy = sim().script;
    ok = applyLine(copy, text, &answer, &error, &resetRequested);
    if (ok) sim().script = std::move(copy);
  }
  if (ok && resetRequested) reset();
  if (reply) *reply = ok ? (answer.empty() ? "ok" : "ok " + answer) : "error: " + error;
  // A user line carries a password: never journal it.
  std::string shown = text;
  std::string_view r;
  if (firstWord(text, &r) == "user") {
    auto w = words(r);
    shown = "user " + (w.empty() ? std::string() : w[0]) + " ***";
  }
  state::journal("Control " + state::quote(NS_PLAT::utf8ToUtf16(shown).c_str()) + " -> " + (ok ? "ok" : "error"));
  return ok;
}

void Controller::addUser(const std::string& user, const std::string& password) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  sim().script.users.emplace_back(user, password);
}

void Controller::clearUsers() {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  sim().script.users.clear();
}

void Controller::addDevice(const Device& d) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  putDevice(sim().script, d);
}

bool Controller::removeDevice(uint32_t id) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  return std::erase_if(sim().script.devices, [&](const Device& d) { return d.id == id; }) > 0;
}

bool Controller::setDeviceStatus(uint32_t id, uint32_t status) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  Device* d = findDevice(sim().script, id);
  if (d) d->status = status;
  return d != nullptr;
}

bool Controller::setDeviceStatusResult(uint32_t id, HRESULT h) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  Device* d = findDevice(sim().script, id);
  if (d) d->statusResult = h;
  return d != nullptr;
}

std::vector<Device> Controller::devices() const { return state::devices(); }

void Controller::queueEvent(std::u16string text) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  sim().script.events.push_back({QueuedEvent::Text, std::move(text)});
}

void Controller::queueEventUtf8(std::string_view text) { queueEvent(NS_PLAT::utf8ToUtf16(text)); }

void Controller::queueNullEvent() {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  sim().script.events.push_back({QueuedEvent::NullText, {}});
}

void Controller::queueServerError() {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  sim().script.events.push_back({QueuedEvent::ServerError, {}});
}

size_t Controller::pendingEvents() const {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  return sim().script.events.size();
}

void Controller::scriptMethod(Method m, const MethodScript& s) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  sim().script.methods[m] = s;
}

void Controller::clearMethod(Method m) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  sim().script.methods.erase(m);
}

void Controller::setListAnswer(ListAnswer a) {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  sim().script.list = a;
}

bool Controller::restart() {
  ensureScenario();
  std::lock_guard<std::mutex> lock(sim().mu);
  return doRestart(sim().script);
}

std::vector<std::string> Controller::journal() const {
  std::lock_guard<std::mutex> lock(sim().mu);
  return sim().journal;
}

void Controller::setJournalPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(sim().mu);
  sim().journalPath = path;
}

std::string Controller::journalPath() const {
  std::lock_guard<std::mutex> lock(sim().mu);
  return sim().journalPath;
}

int Controller::liveServers() const {
  std::lock_guard<std::mutex> lock(sim().mu);
  return sim().liveServers;
}

int Controller::heldSinks() const {
  std::lock_guard<std::mutex> lock(sim().mu);
  return sim().heldSinks;
}

uint64_t Controller::calls(Method m) const {
  std::lock_guard<std::mutex> lock(sim().mu);
  int i = static_cast<int>(m);
  return i >= 0 && i < kMethodCount ? sim().calls[i] : 0;
}

} // namespace NS_WPSIM

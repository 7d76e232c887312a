// Child processes without fork: the program started again with a filter and
// a key in its environment.
#include "plat_childprocess.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <windows.h>

#include "plat_process.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

constexpr const char* k_keyVariable = "PORTWELL_CHILD_KEY";
constexpr const char* k_replayVariable = "PORTWELL_CHILD_REPLAY";

// A key is the name of a sequence (the running test) and the call's number
// in it: "name#n".
bool splitKey(const std::string& key, std::string& sequence, int& number)
{
    const size_t hash = key.rfind('#');
    if (hash == std::string::npos) return false;
    sequence = key.substr(0, hash);
    number = std::atoi(key.c_str() + hash + 1);
    return number > 0;
}

// The results of the sequence's earlier calls, which a child replays so that
// it takes the same path to its own call as the parent did.
struct History {
    std::string sequence;
    std::vector<ChildRun> runs;
};
History s_history;

void putBlock(std::string& out, const std::string& text)
{
    const uint64_t n = text.size();
    out.append(reinterpret_cast<const char*>(&n), sizeof(n));
    out += text;
}

bool getBlock(const std::string& in, size_t& at, std::string& text)
{
    uint64_t n = 0;
    if (in.size() - at < sizeof(n)) return false;
    std::memcpy(&n, in.data() + at, sizeof(n));
    at += sizeof(n);
    if (in.size() - at < n) return false;
    text.assign(in, at, static_cast<size_t>(n));
    at += static_cast<size_t>(n);
    return true;
}

std::string encodeHistory(const std::vector<ChildRun>& runs)
{
    std::string out;
    for (const ChildRun& r : runs) {
        putBlock(out, std::to_string(r.status));
        putBlock(out, r.out);
        putBlock(out, r.err);
    }
    return out;
}

// The number-th earlier result from the replay file (number counts from 1).
bool replayed(int number, ChildRun& run)
{
    const char* path = std::getenv(k_replayVariable);
    if (!path) return false;
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) data.append(buf, n);
    std::fclose(f);
    size_t at = 0;
    for (int i = 1; i <= number; ++i) {
        std::string status, out, err;
        if (!getBlock(data, at, status) || !getBlock(data, at, out) || !getBlock(data, at, err)) return false;
        if (i == number) {
            run.status = std::atoi(status.c_str());
            run.ran = true;
            run.out = out;
            run.err = err;
            return true;
        }
    }
    return false;
}

std::string writeReplayFile(const std::vector<ChildRun>& runs)
{
    char folder[MAX_PATH + 1] = {};
    char path[MAX_PATH + 1] = {};
    if (::GetTempPathA(MAX_PATH, folder) == 0 || ::GetTempFileNameA(folder, "pwr", 0, path) == 0) return std::string();
    FILE* f = std::fopen(path, "wb");
    if (!f) return std::string();
    const std::string data = encodeHistory(runs);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return path;
}

std::wstring widen(const std::string& s)
{
    if (s.empty()) return std::wstring();
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// One argument quoted as the C runtime splits a command line.
void appendQuoted(std::wstring& line, const std::wstring& arg)
{
    if (!line.empty()) line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// A temporary file the child inherits as a standard handle.
HANDLE inheritableTempFile()
{
    wchar_t folder[MAX_PATH + 1] = {};
    wchar_t path[MAX_PATH + 1] = {};
    if (::GetTempPathW(MAX_PATH, folder) == 0 || ::GetTempFileNameW(folder, L"pwc", 0, path) == 0)
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    return ::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::string readAll(HANDLE file)
{
    std::string s;
    if (file == INVALID_HANDLE_VALUE) return s;
    ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(file, buf, sizeof(buf), &n, nullptr) && n > 0) s.append(buf, n);
    ::CloseHandle(file);
    return s;
}

// Children are started one at a time: the key travels in the environment.
// (The history above is kept for the thread that runs the tests.)
std::mutex s_startMutex;

// Waits for a started child, takes its exit code and closes its handles.
void waitForExit(PROCESS_INFORMATION& pi, ChildRun& r)
{
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    r.status = static_cast<int>(code);
    r.ran = true;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
}

} // namespace

bool childExitedWith(const ChildRun& run, int code)
{
    return run.ran && run.status == code;
}

bool childEndedAbnormally(const ChildRun& run)
{
    // abort() ends with 3; an unhandled exception with its exception code.
    const unsigned status = static_cast<unsigned>(run.status);
    return run.ran && (status == 3 || status >= 0xC0000000u);
}

bool childAborted(const ChildRun& run)
{
    return run.ran && run.status == 3;
}

namespace {

// The exit code of a started program that outlived its wait and was ended:
// one of an abnormal end (STATUS_UNSUCCESSFUL), never a program's own.
constexpr UINT k_killedExitCode = 0xC0000001u;

// Starts the program with the standard handles given and the creation flags;
// the variables of start.environment are set in this process's environment
// block, which the child inherits, for the start and then put back.
bool createProgram(const ProgramStart& start, HANDLE out, HANDLE err, DWORD flags, PROCESS_INFORMATION& pi)
{
    std::wstring line;
    const std::wstring program = widen(start.program);
    appendQuoted(line, program);
    for (const std::string& a : start.args) appendQuoted(line, widen(a));
    const std::wstring folder = widen(start.folder);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    BOOL started = FALSE;
    std::fflush(nullptr);
    std::lock_guard<std::mutex> lock(s_startMutex);
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
    for (const auto& [name, value] : start.environment) {
        const std::wstring n = widen(name);
        const DWORD size = ::GetEnvironmentVariableW(n.c_str(), nullptr, 0);
        std::optional<std::wstring> old;
        if (size > 0) {
            std::wstring v(size, L'\0');
            const DWORD got = ::GetEnvironmentVariableW(n.c_str(), v.data(), size);
            v.resize(got < size ? got : 0);
            old = v;
        }
        saved.emplace_back(n, old);
        ::SetEnvironmentVariableW(n.c_str(), widen(value).c_str());
    }
    started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                               folder.empty() ? nullptr : folder.c_str(), &si, &pi);
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        ::SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    return started != FALSE;
}

// A file made anew that a child inherits as a standard handle.
HANDLE inheritableFile(const std::string& path)
{
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    return ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

ChildRun runProgram(const ProgramStart& start)
{
    ChildRun r;
    HANDLE out = inheritableTempFile();
    if (out == INVALID_HANDLE_VALUE) return r;
    PROCESS_INFORMATION pi{};
    if (createProgram(start, out, out, 0, pi)) waitForExit(pi, r);
    // The program writes its standard streams in text mode: its line ends
    // read as they would on Linux.
    const std::string text = readAll(out);
    r.out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) r.out += text[i];
    return r;
}

bool startProgram(const ProgramStart& start, const std::string& outFile, const std::string& errFile,
                  StartedProgram& program)
{
    program = StartedProgram();
    const HANDLE out = inheritableFile(outFile);
    const HANDLE err = inheritableFile(errFile);
    PROCESS_INFORMATION pi{};
    // A console of its own without a window: a Ctrl-C can be sent to it
    // there (see sendConsoleSignal) without reaching the caller's console.
    const bool started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                         createProgram(start, out, err, CREATE_NO_WINDOW, pi);
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
    if (!started) return false;
    ::CloseHandle(pi.hThread);
    program.handle = reinterpret_cast<intptr_t>(pi.hProcess);
    program.processId = pi.dwProcessId;
    return true;
}

bool sendConsoleSignal(const StartedProgram& program, int sig)
{
    // Ctrl-C alone can be sent to one program: the caller joins the
    // program's console for the moment of the event, ignoring Ctrl-C itself
    // meanwhile. (A console's close and log-off come from the system only.)
    if (sig != SIGINT || program.handle == 0) return false;
    std::lock_guard<std::mutex> lock(s_startMutex);
    const bool hadConsole = ::GetConsoleCP() != 0;
    ::FreeConsole();
    if (!::AttachConsole(program.processId)) {
        if (hadConsole) ::AttachConsole(ATTACH_PARENT_PROCESS);
        return false;
    }
    ::SetConsoleCtrlHandler(nullptr, TRUE);
    const bool sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
    ::FreeConsole();
    if (hadConsole) ::AttachConsole(ATTACH_PARENT_PROCESS);
    // The event reaches every process of that console on a thread of its
    // own, this one's too: Ctrl-C stays ignored here until it has passed.
    ::Sleep(500);
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    return sent;
}

ChildRun waitForProgram(StartedProgram& program, int ms)
{
    ChildRun r;
    if (program.handle == 0) return r;
    const HANDLE h = reinterpret_cast<HANDLE>(program.handle);
    if (::WaitForSingleObject(h, ms < 0 ? INFINITE : static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
        // Ended as a program that failed, never with an exit code of its own.
        ::TerminateProcess(h, k_killedExitCode);
        ::WaitForSingleObject(h, INFINITE);
    }
    DWORD code = 0;
    ::GetExitCodeProcess(h, &code);
    r.status = static_cast<int>(code);
    r.ran = true;
    ::CloseHandle(h);
    program = StartedProgram();
    return r;
}

int childExitCode(const ChildRun& run)
{
    // An exception's code is no exit code; abort's 3 cannot be told from
    // exit(3) and reads as 3.
    return run.ran && static_cast<unsigned>(run.status) < 0xC0000000u ? run.status : -1;
}

bool runHostCommand(const std::string&, std::string& out, int& exitCode)
{
    out.clear();
    exitCode = -1;
    return false;
}

bool joinOwnNetwork()
{
    return false;
}

bool isChildRun()
{
    return std::getenv(k_keyVariable) != nullptr;
}

ChildRun runInChild(const std::function<int()>& body, const std::string& key, const std::vector<std::string>& args,
                    bool oneStream)
{
    ChildRun r;
    std::string sequence;
    int number = 0;
    const bool numbered = splitKey(key, sequence, number);
    if (const char* mine = std::getenv(k_keyVariable)) {
        if (key != mine) {
            // An earlier call of the same sequence gives what it gave the
            // parent; any other call does nothing.
            std::string mySequence;
            int myNumber = 0;
            if (numbered && splitKey(mine, mySequence, myNumber) && mySequence == sequence && number < myNumber)
                replayed(number, r);
            return r;
        }
        // What the program wrote before it reached this call is not the
        // body's: the captured output starts here. The body's bytes are
        // written untranslated, as on Linux.
        std::fflush(nullptr);
        for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            const HANDLE h = ::GetStdHandle(which);
            ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
            ::SetEndOfFile(h);
        }
        ::_setmode(::_fileno(stdout), _O_BINARY);
        ::_setmode(::_fileno(stderr), _O_BINARY);
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }

    if (!numbered || sequence != s_history.sequence) {
        s_history.sequence = numbered ? sequence : std::string();
        s_history.runs.clear();
    }
    const std::string replayFile = writeReplayFile(s_history.runs);

    std::wstring line;
    const std::wstring exe = widen(executablePath());
    appendQuoted(line, exe);
    for (const std::string& a : args) appendQuoted(line, widen(a));

    HANDLE out = inheritableTempFile();
    HANDLE err = oneStream ? INVALID_HANDLE_VALUE : inheritableTempFile();
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = oneStream ? out : err;
    PROCESS_INFORMATION pi{};
    BOOL started = FALSE;
    std::fflush(nullptr);
    {
        std::lock_guard<std::mutex> lock(s_startMutex);
        ::SetEnvironmentVariableA(k_keyVariable, key.c_str());
        ::SetEnvironmentVariableA(k_replayVariable, replayFile.empty() ? nullptr : replayFile.c_str());
        started = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        ::SetEnvironmentVariableA(k_keyVariable, nullptr);
        ::SetEnvironmentVariableA(k_replayVariable, nullptr);
    }
    if (started) waitForExit(pi, r);
    r.out = readAll(out);
    r.err = readAll(err);
    if (!replayFile.empty()) ::DeleteFileA(replayFile.c_str());
    if (numbered) s_history.runs.push_back(r);
    return r;
}

} // namespace NS_PLAT

// The control socket, driven by tools/wpsimctl.

#include "wpsim_controller.h"
#include "wpsim_testsupport.h"

#include "plat_com_runtime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

extern "C" HRESULT DllRegisterServer();

namespace {

using NS_WPSIM::Controller;

const std::string kBin = std::string(PORTWELL_STAGE_DIR) + "/bin";
constexpr IID kServerIid = NS_PLAT::guidLiteral("{BF3EBC54-109D-4668-8834-C03B62DF7537}");

template <class... A>
HRESULT slot(void* obj, int pos, A... args) {
  using Fn = HRESULT (*)(void*, A...);
  return reinterpret_cast<Fn>((*static_cast<void***>(obj))[pos])(obj, args...);
}

int run(const std::string& cmd, std::string* output) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void* createServer() {
  CLSID clsid;
  if (CLSIDFromProgID(u"accw.MTSCBServer", &clsid) != S_OK) return nullptr;
  IUnknown* unk = nullptr;
  if (CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)) != S_OK) return nullptr;
  void* server = nullptr;
  unk->QueryInterface(kServerIid, &server);
  unk->Release();
  return server;
}

// Waits (bounded) for a condition that a background thread brings about.
template <class Fn>
bool eventually(Fn&& fn) {
  for (int i = 0; i < 500; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs first, in a child, before this process has a socket of its own.
TEST(ControlSocket, RefusesAnOpenFolder) {
  wpsimtest::TempRegistry reg;
  std::string open = reg.dir + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  std::string errFile = reg.dir + "/stderr.txt";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(2);
    setenv("WPSIM_CONTROL", (open + "/sock").c_str(), 1);
    if (DllRegisterServer() != S_OK || CoInitialize(nullptr) != S_OK) _exit(3);
    void* server = createServer();
    if (server == nullptr) _exit(4);
    bool said = eventually([&] { return wpsimtest::readFile(errFile).find("mode 0700") != std::string::npos; });
    _exit(said ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << wpsimtest::readFile(errFile);
  struct stat st {};
  EXPECT_NE(stat((open + "/sock").c_str(), &st), 0);
}

TEST(ControlSocket, EventReachesTheSinkOnceDuringTheNextCall) {
  wpsimtest::TempRegistry reg;
  std::string sock = reg.dir + "/ctl/sock";
  setenv("WPSIM_CONTROL", sock.c_str(), 1);
  Controller::instance().clear();
  ASSERT_EQ(DllRegisterServer(), S_OK);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  void* server = createServer();
  ASSERT_NE(server, nullptr);
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return stat(sock.c_str(), &st) == 0; }));
  ASSERT_EQ(stat((reg.dir + "/ctl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  wpsimtest::RecordingSink sink;
  BSTR user = SysAllocString(u"u");
  BSTR password = SysAllocString(u"p");
  VARIANT_BOOL connected = VARIANT_FALSE;
  ASSERT_EQ(slot(server, 7, static_cast<IDispatch*>(&sink), LONG(3), user, password, LONG(1), &connected), S_OK);
  SysFreeString(user);
  SysFreeString(password);

  std::string out;
  const std::string ctl = kBin + "/wpsimctl --socket " + sock;
  ASSERT_EQ(run(ctl + " event '<x>hello \\u00fc</x>'", &out), 0) << out;
  EXPECT_EQ(out, "ok\n");
  EXPECT_TRUE(sink.texts.empty());
  EXPECT_EQ(Controller::instance().pendingEvents(), 1u);
  UINT count;
  EXPECT_EQ(slot(server, 3, &count), S_OK);
  EXPECT_EQ(sink.texts, std::vector<std::string>{"<x>hello \xc3\xbc</x>"});
  EXPECT_EQ(slot(server, 3, &count), S_OK);
  EXPECT_EQ(sink.texts.size(), 1u);

  ASSERT_EQ(run(ctl + " fail Lock S_FALSE times 1", &out), 0) << out;
  EXPECT_EQ(slot(server, 23, ULONG(7)), S_FALSE);
  ASSERT_EQ(run(ctl + " pending", &out), 0);
  EXPECT_EQ(out, "ok 0\n");
  EXPECT_EQ(run(ctl + " frobnicate", &out), 1);
  EXPECT_EQ(out, "error: unknown command 'frobnicate'\n");
  // The environment variable names the socket too.
  EXPECT_EQ(run("WPSIM_CONTROL=" + sock + " " + kBin + "/wpsimctl ping", &out), 0) << out;
  EXPECT_EQ(run(kBin + "/wpsimctl --socket " + reg.dir + "/none ping", &out), 2);
  EXPECT_NE(out.find("cannot connect"), std::string::npos);

  VARIANT_BOOL ok;
  EXPECT_EQ(slot(server, 8, static_cast<IDispatch*>(&sink), &ok), S_OK);
  static_cast<IUnknown*>(server)->Release();
  CoUninitialize();
  unsetenv("WPSIM_CONTROL");
}

} // namespace

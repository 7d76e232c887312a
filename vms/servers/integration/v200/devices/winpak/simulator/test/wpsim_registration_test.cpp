// Registration with tools/regsvr and creation through the registry. This
// program does not link the simulator: creation has to load it from the
// path the registry names.

#include "wpsim_testsupport.h"

#include "plat_com_runtime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

using wpsimtest::kBin;
using wpsimtest::runTool;

// Runs the regsvr tool as a separate process and checks what it left through COM lookups made in
// this one. Each test first makes its own TempRegistry, which both the tool and the COM calls then
// work on, so the tests do not see each other's registrations. The first test takes the
// machine-wide path through to a created object and back, the second does the per-user variant by
// lookup alone, and the third checks refusals and exit codes.
const std::string kRegsvr = wpsimtest::stagedProgram("regsvr");

// Searches the list of files mapped into this process, which Linux offers under /proc; the tool's
// own loading of the library happens in another process and does not show here.
bool simulatorLoaded()
{
    return wpsimtest::readFile("/proc/self/maps").find("libwpsim.so") != std::string::npos;
}

TEST(Registration, RegsvrRegistersAndCreationLoadsTheSimulator)
{
    wpsimtest::TempRegistry reg;
    CLSID clsid;
    // The name must be unknown at first, or the success after registering would prove nothing.
    EXPECT_EQ(CLSIDFromProgID(OLESTR("accw.MTSCBServer"), &clsid), CO_E_CLASSSTRING);

    std::string out;
    ASSERT_EQ(runTool(kRegsvr, {"register", kBin + "/libwpsim.so"}, &out), 0) << out;
    ASSERT_EQ(CLSIDFromProgID(OLESTR("accw.MTSCBServer"), &clsid), S_OK);
    EXPECT_EQ(NS_PLAT::guidToString(clsid), "{6A0C5E3B-2F4D-4B8E-9C71-3D5A8E2F1B47}");

    ASSERT_EQ(runTool(kRegsvr, {"dump"}, &out), 0);
    EXPECT_NE(out.find("[HKEY_LOCAL_MACHINE\\Software\\Classes\\TypeLib\\{F8EFDA04-97DF-11D3-9438-00902730004E}\\1.0]\n"
                       "@=\"Accw\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[HKEY_LOCAL_MACHINE\\Software\\Classes\\Interface\\{1888861D-A534-11D3-9445-00902730004E}]\n"
                       "@=\"IWPAVCallBack\""),
              std::string::npos);
    EXPECT_NE(out.find("\"ThreadingModel\"=\"Apartment\""), std::string::npos);
    // The dump equals the registry file byte for byte, so the entries found above are also what is
    // stored.
    EXPECT_EQ(out, wpsimtest::readFile(reg.registry));

    // Neither registering nor the ProgID lookup has loaded the library here, so the mapping seen
    // after CoCreateInstance is due to creation.
    EXPECT_FALSE(simulatorLoaded());
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IUnknown* unk = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_TRUE(simulatorLoaded());
    void* server = nullptr;
    EXPECT_EQ(unk->QueryInterface(wpsimtest::kServerIid, &server), S_OK);
    // QueryInterface added a second reference; both go back before CoUninitialize.
    static_cast<IUnknown*>(server)->Release();
    unk->Release();
    CoUninitialize();

    ASSERT_EQ(runTool(kRegsvr, {"unregister", kBin + "/libwpsim.so"}, &out), 0) << out;
    EXPECT_EQ(CLSIDFromProgID(OLESTR("accw.MTSCBServer"), &clsid), CO_E_CLASSSTRING);
}

TEST(Registration, PerUserInstall)
{
    wpsimtest::TempRegistry reg;
    std::string out;
    ASSERT_EQ(runTool(kRegsvr, {"install-user", kBin + "/libwpsim.so"}, &out), 0) << out;
    ASSERT_EQ(runTool(kRegsvr, {"dump"}, &out), 0);
    EXPECT_NE(out.find("[HKEY_CURRENT_USER\\Software\\Classes\\accw.MTSCBServer\\CLSID]"), std::string::npos);
    // The ProgID is absent from the machine's classes, so the lookup that succeeds below must have
    // been answered from the user's.
    EXPECT_EQ(out.find("[HKEY_LOCAL_MACHINE\\Software\\Classes\\accw.MTSCBServer"), std::string::npos);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(OLESTR("accw.MTSCBServer"), &clsid), S_OK);
    ASSERT_EQ(runTool(kRegsvr, {"uninstall-user", kBin + "/libwpsim.so"}, &out), 0) << out;
    EXPECT_EQ(CLSIDFromProgID(OLESTR("accw.MTSCBServer"), &clsid), CO_E_CLASSSTRING);
}

TEST(Registration, RefusedRegistryAndBadUse)
{
    wpsimtest::TempRegistry reg;
    std::string out;
    ASSERT_EQ(runTool(kRegsvr, {"register", kBin + "/libwpsim.so"}, &out), 0) << out;
    // The mode is widened after a successful register, so the content is valid and the permissions
    // alone cause the refusal.
    ASSERT_EQ(chmod(reg.registry.c_str(), 0666), 0);
    EXPECT_EQ(runTool(kRegsvr, {"dump"}, &out), 1);
    EXPECT_EQ(out,
              "registry: '" + reg.registry + "' (mode 0666) is group- or world-writable: refused, nothing loaded\n");
    // Writing is refused like reading: 0x80070005 is E_ACCESSDENIED.
    EXPECT_EQ(runTool(kRegsvr, {"register", kBin + "/libwpsim.so"}, &out), 1);
    EXPECT_NE(out.find("failed with HRESULT 0x80070005"), std::string::npos) << out;
    // Back to owner-only, so the failures below come from the arguments and not from the mode.
    ASSERT_EQ(chmod(reg.registry.c_str(), 0600), 0);

    // Exit status 2 stands for wrong usage, here no verb or an unknown one; a well-formed command
    // that fails gives 1.
    EXPECT_EQ(runTool(kRegsvr, {}, &out), 2);
    EXPECT_EQ(runTool(kRegsvr, {"frob", "x"}, &out), 2);
    EXPECT_EQ(runTool(kRegsvr, {"register", reg.dir + "/none.so"}, &out), 1);
    EXPECT_NE(out.find("cannot find"), std::string::npos);
}

} // namespace

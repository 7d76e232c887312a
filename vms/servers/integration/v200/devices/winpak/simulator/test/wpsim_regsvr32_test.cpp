// Registration of wpsim.dll with the system's regsvr32 and creation through
// the system registry (Windows). This program does not link the simulator:
// creation has to load it from the path the registry names. The registry is
// read back with the system's reg tool.

#include "wpsim_testsupport.h"

#include "plat_com_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using wpsimtest::runTool;

const std::string kClsidKey = "CLSID\\{6A0C5E3B-2F4D-4B8E-9C71-3D5A8E2F1B47}";
const std::string kTypeLibKey = "TypeLib\\{F8EFDA04-97DF-11D3-9438-00902730004E}\\1.0";

std::string systemProgram(const std::string& name)
{
    const char* root = std::getenv("SystemRoot");
    return std::string(root ? root : "C:\\windows") + "\\system32\\" + name;
}

// The simulator's path as the registry names it.
std::string simulatorPath()
{
    std::string path = wpsimtest::kBin + "/wpsim.dll";
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

int regsvr32(const std::vector<std::string>& options)
{
    std::vector<std::string> args = options;
    args.insert(args.begin(), "/s");
    args.push_back(simulatorPath());
    std::string out;
    return runTool(systemProgram("regsvr32.exe"), args, &out);
}

// "reg query KEY [/v NAME | /ve]": the output, or "" when the key or value
// is not there.
std::string query(const std::string& key, const std::vector<std::string>& value = {})
{
    std::vector<std::string> args{"query", key};
    args.insert(args.end(), value.begin(), value.end());
    std::string out;
    return runTool(systemProgram("reg.exe"), args, &out) == 0 ? out : std::string();
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Leaves no registration of an earlier run behind, for the machine and the
// user alike.
void unregisterAll()
{
    regsvr32({"/u"});
    regsvr32({"/u", "/n", "/i:user"});
}

TEST(Regsvr32, RegistersCreatesAndUnregisters)
{
    unregisterAll();
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(OLESTR("accw.MTSCBServer"), &clsid), CO_E_CLASSSTRING);

    ASSERT_EQ(regsvr32({}), 0);
    EXPECT_TRUE(has(query("HKCR\\accw.MTSCBServer\\CLSID", {"/ve"}), "{6A0C5E3B-2F4D-4B8E-9C71-3D5A8E2F1B47}"));
    EXPECT_TRUE(has(query("HKCR\\" + kClsidKey + "\\ProgID", {"/ve"}), "accw.MTSCBServer"));
    const std::string inproc = query("HKCR\\" + kClsidKey + "\\InprocServer32");
    EXPECT_TRUE(has(inproc, "wpsim.dll")) << inproc;
    EXPECT_TRUE(has(inproc, "ThreadingModel")) << inproc;
    EXPECT_TRUE(has(inproc, "Apartment")) << inproc;
    EXPECT_TRUE(has(query("HKCR\\" + kClsidKey + "\\TypeLib", {"/ve"}), "{F8EFDA04-97DF-11D3-9438-00902730004E}"));
    // The type library from the module's resource, with both interfaces.
    EXPECT_TRUE(has(query("HKCR\\" + kTypeLibKey + "\\0\\win64", {"/ve"}), "wpsim.dll"));
    EXPECT_FALSE(query("HKCR\\Interface\\{BF3EBC54-109D-4668-8834-C03B62DF7537}").empty());
    EXPECT_FALSE(query("HKCR\\Interface\\{1888861D-A534-11D3-9445-00902730004E}").empty());

    ASSERT_EQ(CLSIDFromProgID(OLESTR("accw.MTSCBServer"), &clsid), S_OK);
    EXPECT_EQ(NS_PLAT::guidToString(clsid), "{6A0C5E3B-2F4D-4B8E-9C71-3D5A8E2F1B47}");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IUnknown* unk = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(OleRun(unk), S_OK);
    void* server = nullptr;
    EXPECT_EQ(unk->QueryInterface(wpsimtest::kServerIid, &server), S_OK);
    ASSERT_NE(server, nullptr);
    static_cast<IUnknown*>(server)->Release();
    unk->Release();
    CoUninitialize();

    ASSERT_EQ(regsvr32({"/u"}), 0);
    EXPECT_EQ(CLSIDFromProgID(OLESTR("accw.MTSCBServer"), &clsid), CO_E_CLASSSTRING);
    EXPECT_TRUE(query("HKCR\\" + kClsidKey).empty());
    EXPECT_TRUE(query("HKCR\\" + kTypeLibKey).empty());
    // The classes' own key stays.
    EXPECT_FALSE(query("HKCR\\CLSID", {"/ve"}).empty());
}

TEST(Regsvr32, PerUserInstallWritesTheUsersClasses)
{
    unregisterAll();
    ASSERT_EQ(regsvr32({"/n", "/i:user"}), 0);
    EXPECT_TRUE(has(query("HKCU\\Software\\Classes\\accw.MTSCBServer\\CLSID", {"/ve"}),
                    "{6A0C5E3B-2F4D-4B8E-9C71-3D5A8E2F1B47}"));
    EXPECT_TRUE(query("HKLM\\Software\\Classes\\accw.MTSCBServer").empty());
    const std::string inproc = query("HKCU\\Software\\Classes\\" + kClsidKey + "\\InprocServer32");
    EXPECT_TRUE(has(inproc, "wpsim.dll")) << inproc;
    EXPECT_TRUE(has(inproc, "Apartment")) << inproc;
    // (Windows also finds the user's classes through CLSIDFromProgID; wine's
    // COM reads the machine's only, so the keys are what is checked here.)
    ASSERT_EQ(regsvr32({"/u", "/n", "/i:user"}), 0);
    EXPECT_TRUE(query("HKCU\\Software\\Classes\\accw.MTSCBServer").empty());
    EXPECT_TRUE(query("HKCU\\Software\\Classes\\" + kClsidKey).empty());
}

} // namespace

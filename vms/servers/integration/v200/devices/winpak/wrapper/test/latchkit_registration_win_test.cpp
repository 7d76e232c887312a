// Latchkit.dll as Windows registers it: the system's regsvr32 runs its
// entry points, reg reads the keys back, and the bridge's sink and its
// missing-server line work over the system's COM.

#include "latchkitlib.h"
#include "velwinpakwrapper.h"
#include "wpvelcallback.h"

#include "plat_childprocess.h"
#include "plat_com_registry.h"
#include "plat_com_runtime.h"
#include "plat_com_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kClsid = LATCHKIT_CLSID_WPVELCALLBACK;
const std::string kLibid = LATCHKIT_LIBID;
const std::string kIid = NS_PLAT::guidToString(IID_IWpVelCallback);

// A program of the system folder.
std::string systemProgram(const char* name)
{
    const char* root = std::getenv("SystemRoot");
    return std::string(root ? root : "C:\\windows") + "\\system32\\" + name;
}

NS_PLAT::ChildRun run(const char* program, const std::vector<std::string>& args)
{
    NS_PLAT::ProgramStart start;
    start.program = systemProgram(program);
    start.args = args;
    return NS_PLAT::runProgram(start);
}

// regsvr32 silently, with the options given, on the library.
int regsvr32(std::vector<std::string> options)
{
    options.push_back("/s");
    options.push_back(LATCHKIT_DLL_PATH);
    const NS_PLAT::ChildRun r = run("regsvr32.exe", options);
    EXPECT_TRUE(r.ran);
    return r.status; // the exit code on Windows
}

std::string value(const std::string& key, const std::string& name = {})
{
    return NS_PLAT::ComRegistry::value(key, name).value_or("(none)");
}

// The library's path as Windows writes it into InprocServer32.
std::string windowsPath(std::string path)
{
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class LatchkitRegistrationWin : public ::testing::Test {
protected:
    void TearDown() override
    {
        regsvr32({"/u"});
        regsvr32({"/u", "/n", "/i:user"});
    }
};

} // namespace

TEST_F(LatchkitRegistrationWin, Regsvr32WritesTheClassAndTypeLibraryKeys)
{
    ASSERT_EQ(regsvr32({}), 0);
    const std::string classes = "HKLM\\Software\\Classes\\";
    const std::string cls = classes + "CLSID\\" + kClsid;
    const struct {
        std::string key, name, expected;
    } cases[] = {
        {classes + "WpVelCallback.1", "", "WpVelCallback class"},
        {classes + "WpVelCallback.1\\CLSID", "", kClsid},
        {classes + "WpVelCallback", "", "WpVelCallback class"},
        {classes + "WpVelCallback\\CurVer", "", "WpVelCallback.1"},
        {cls, "", "WpVelCallback class"},
        {cls + "\\ProgID", "", "WpVelCallback.1"},
        {cls + "\\VersionIndependentProgID", "", "WpVelCallback"},
        {cls + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {cls + "\\TypeLib", "", kLibid},
        {cls + "\\Version", "", "1.0"},
        {classes + "TypeLib\\" + kLibid + "\\1.0", "", "LatchkitLib"},
        {classes + "Interface\\" + kIid + "\\TypeLib", "", kLibid},
    };
    for (const auto& c : cases) EXPECT_EQ(value(c.key, c.name), c.expected) << c.key << " " << c.name;
    EXPECT_TRUE(NS_PLAT::ComRegistry::classesKeyExists("CLSID\\" + kClsid + "\\Programmable"));
    EXPECT_TRUE(NS_PLAT::ComRegistry::classesKeyExists("TypeLib\\" + kLibid + "\\1.0\\409\\win64"));
    // The library's own path, as the system names it.
    const std::string server = value(cls + "\\InprocServer32");
    EXPECT_TRUE(contains(server, "Latchkit.dll")) << server;
    EXPECT_TRUE(contains(windowsPath(LATCHKIT_DLL_PATH), server.substr(2))) << server;

    // The system's own tool reads the same keys.
    const NS_PLAT::ChildRun query = run("reg.exe", {"query", "HKCR\\CLSID\\" + kClsid, "/s"});
    ASSERT_TRUE(query.ran);
    EXPECT_TRUE(NS_PLAT::childExitedWith(query, 0)) << query.out;
    for (const char* part : {"InprocServer32", "ThreadingModel", "Apartment", "ProgID", "WpVelCallback.1",
                             "VersionIndependentProgID", "Programmable", "TypeLib", "Version"})
        EXPECT_TRUE(contains(query.out, part)) << part << "\n" << query.out;
}

TEST_F(LatchkitRegistrationWin, UnregisterRemovesTheKeysButKeepsClsid)
{
    ASSERT_EQ(regsvr32({}), 0);
    ASSERT_EQ(regsvr32({"/u"}), 0);
    for (const std::string& key : {std::string("WpVelCallback.1"), std::string("WpVelCallback"), "CLSID\\" + kClsid,
                                   "TypeLib\\" + kLibid + "\\1.0", "Interface\\" + kIid})
        EXPECT_FALSE(NS_PLAT::ComRegistry::classesKeyExists(key)) << key;
    EXPECT_TRUE(NS_PLAT::ComRegistry::classesKeyExists("CLSID"));
}

TEST_F(LatchkitRegistrationWin, DllInstallWithUserWritesTheUsersClasses)
{
    ASSERT_EQ(regsvr32({"/n", "/i:user"}), 0);
    EXPECT_EQ(value("HKCU\\Software\\Classes\\CLSID\\" + kClsid + "\\ProgID"), "WpVelCallback.1");
    EXPECT_EQ(value("HKCU\\Software\\Classes\\WpVelCallback.1\\CLSID"), kClsid);
    EXPECT_EQ(value("HKLM\\Software\\Classes\\CLSID\\" + kClsid + "\\ProgID"), "(none)");
    ASSERT_EQ(regsvr32({"/u", "/n", "/i:user"}), 0);
    EXPECT_EQ(value("HKCU\\Software\\Classes\\CLSID\\" + kClsid + "\\ProgID"), "(none)");
    EXPECT_EQ(value("HKCU\\Software\\Classes\\WpVelCallback.1\\CLSID"), "(none)");
}

TEST_F(LatchkitRegistrationWin, EventPartCallsTheHandlersThroughTheAccwDescriptions)
{
    ASSERT_EQ(regsvr32({}), 0);
    const NS_PLAT::TypeLibDesc accw{LIBID_Accw, "Accw", 1, 0, 0, {}};
    std::thread([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        testing::internal::CaptureStdout();
        IWpVelCallback* primary = nullptr;
        const HRESULT created = CoCreateInstance(CLSID_WpVelCallback, nullptr, CLSCTX_INPROC_SERVER, IID_IWpVelCallback,
                                                 reinterpret_cast<void**>(&primary));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "CWpVelCallback\n");
        ASSERT_EQ(created, S_OK);
        auto* sink = static_cast<CWpVelCallback*>(primary);
        IDispatch* part = sink->GetDispEventPointer();

        VARIANT arg;
        VariantInit(&arg);
        arg.vt = VT_BSTR;
        arg.bstrVal = NS_PLAT::utf8ToBstr("T\xc3\xbcr offen");
        DISPPARAMS params{&arg, nullptr, 1, 0};
        // Without WinPak's type library the part has no parameter description.
        NS_PLAT::UnRegisterTypeLibDesc(accw, false);
        EXPECT_TRUE(FAILED(part->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr)));
        ASSERT_EQ(NS_PLAT::RegisterTypeLibDesc(accw, ACCW_TLB_PATH, false), S_OK);
        EXPECT_EQ(part->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
        ASSERT_EQ(sink->m_events.size(), 1u);
        EXPECT_EQ(NS_PLAT::utf16zToUtf8(sink->m_events.back().GetString()), "T\xc3\xbcr offen");
        // An integer argument is converted to the described text parameter.
        VARIANT number;
        VariantInit(&number);
        number.vt = VT_I4;
        number.lVal = 42;
        DISPPARAMS byNumber{&number, nullptr, 1, 0};
        EXPECT_EQ(part->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &byNumber, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(NS_PLAT::utf16zToUtf8(sink->m_events.back().GetString()), "42");
        // The same argument by name (parameter position 0).
        DISPID named = 0;
        DISPPARAMS byName{&arg, &named, 1, 1};
        EXPECT_EQ(part->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &byName, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(sink->m_events.size(), 3u);

        testing::internal::CaptureStdout();
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        EXPECT_EQ(part->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(part->Invoke(77, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Server Error\n");
        EXPECT_EQ(sink->m_events.size(), 3u);
        // Too many arguments for the description.
        VARIANT two[2] = {arg, arg};
        DISPPARAMS tooMany{two, nullptr, 2, 0};
        EXPECT_EQ(part->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &tooMany, nullptr, nullptr, nullptr),
                  DISP_E_BADPARAMCOUNT);
        VariantClear(&arg);

        // Late-bound calls on the sink's own interface find no member.
        EXPECT_EQ(primary->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
                  DISP_E_MEMBERNOTFOUND);
        UINT count = 9;
        EXPECT_EQ(primary->GetTypeInfoCount(&count), S_OK);
        EXPECT_EQ(count, 1u);

        NS_PLAT::UnRegisterTypeLibDesc(accw, false);
        EXPECT_EQ(primary->Release(), 0u);
        CoUninitialize();
    }).join();
}

TEST_F(LatchkitRegistrationWin, UnregisteredServerGivesTheBridgesLine)
{
    ASSERT_EQ(regsvr32({}), 0);
    NS_PLAT::ComRegistry::deleteTree("HKLM\\Software\\Classes\\accw.MTSCBServer");
    std::string out;
    std::thread([&] {
        testing::internal::CaptureStdout();
        {
            VelWinPakWrapper wrapper;
            EXPECT_FALSE(wrapper.wStart("operator", "s3cret"));
            EXPECT_EQ(NS_PLAT::comInitCount(), 0);
        }
        out = testing::internal::GetCapturedStdout();
    }).join();
    EXPECT_EQ(out, "Latchkit.dll - VelWrapper::wStart\n"
                   "CWpVelCallback\n"
                   "Latchkit.dll - Could not create server, is WinPak software installed correctly ?\n");
}

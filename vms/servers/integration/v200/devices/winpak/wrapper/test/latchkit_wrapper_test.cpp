// VelWinPakWrapper against the WinPak simulator: login, logout, device list,
// events and commands, with standard output compared line by line.

#include "latchkit_simulatorsupport.h"

#include "fakewinpak.h"
#include "velwinpakwrapper.h"

#include "plat_com_registry.h"
#include "plat_com_runtime.h"
#include "plat_com_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace latchkit_test;
using NS_WPSIM::Controller;
using NS_WPSIM::Method;
using NS_WPSIM::MethodScript;

namespace {

// The default value of this key names the class that the programmatic identifier stands for. Tests
// rewrite it to steer the wrapper to another server and must put the simulator's class back,
// because the registry is shared by the whole test program.
const char kProgIdClsid[] = "HKLM\\Software\\Classes\\accw.MTSCBServer\\CLSID";

// Once per test program: a private registry with the simulator and the
// bridge registered in it.
void registerServers()
{
    // The static makes the first call register and the later ones reuse its answer, so a failed
    // registration fails each test again. ASSERT_TRUE leaves just this function, but gtest skips a
    // test body after a fatal failure in SetUp.
    static const bool done = registerSimulatorAndBridge();
    ASSERT_TRUE(done);
}

// Scripts the HRESULT a simulator method returns; the other fields keep their defaults.
MethodScript answer(HRESULT result)
{
    MethodScript s;
    s.result = result;
    return s;
}

// Scripts the value a method hands back through its out parameter while its HRESULT stays at the
// default. With VARIANT_FALSE, CloseServer is a call that goes through but reports no success.
MethodScript outValue(int32_t value)
{
    MethodScript s;
    s.outValue = value;
    return s;
}

// Fills the four plain fields; a test that needs a failing status or a null name sets statusResult
// or nullName on the result.
NS_WPSIM::Device device(const std::u16string& name, uint32_t id, uint32_t type, uint32_t status)
{
    NS_WPSIM::Device d;
    d.name = name;
    d.id = id;
    d.type = type;
    d.status = status;
    return d;
}

// A UTF-16 text as the bridge hands it over: in the calling thread's ANSI
// code page, with the converter's replacement for what the page lacks (UTF-8
// with the COM layer's own converters; Windows' code page of the thread).
std::string threadAnsi(const std::u16string& text)
{
    const auto* units = reinterpret_cast<const OLECHAR*>(text.c_str());
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_THREAD_ACP, 0, units, size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_THREAD_ACP, 0, units, size, out.data(), n, nullptr, nullptr);
    return out;
}

// The lines a login writes, in the order of their appearance. Expected outputs are put together
// from them, so an extra, missing or reordered line fails the comparison. The sink line comes
// before the server is created and thus also shows up in logins that fail at that step.
const char* const kStartLine = "Latchkit.dll - VelWrapper::wStart\n";
const char* const kSinkLine = "CWpVelCallback\n";
const char* const kConnectedLine = "Latchkit.dll - InitServer Connected\n";
const char* const kStopLine = "Latchkit.dll - wStop succeeded.\n";

// Puts the simulator, which is one object for the whole process, into a known state before each
// test and checks afterwards that the wrapper let go of everything it held there.
class LatchkitWrapper : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerServers();
        Controller::instance().clear();
        Controller::instance().addUser("operator", "s3cret");
        // Taken last, so that journal() answers just what the test itself causes, whatever the
        // setup has recorded.
        d_journalStart = Controller::instance().journal().size();
    }
    void TearDown() override
    {
        // A server or sink still alive here means that a wrapper missed a release on the path just
        // tested. Each test must therefore have destroyed its wrappers before its body ends.
        EXPECT_EQ(Controller::instance().liveServers(), 0);
        EXPECT_EQ(Controller::instance().heldSinks(), 0);
    }

    std::vector<std::string> journal() const { return journalSince(d_journalStart); }

    // A login as "operator" with the whole of standard output from the start
    // of wStart up to the end of `body`; the wrapper is destroyed after body.
    std::string withLogin(const std::function<void(VelWinPakWrapper&)>& body, bool expectLogin = true)
    {
        std::string out;
        // Capturing by reference works because onThread joins the thread before it returns, so
        // `out` and `body` outlive their use.
        onThread([&] {
            StdoutCapture capture;
            {
                // The inner block ends the wrapper before the capture is finished, so the lines
                // its destructor writes through wStop are part of the answer.
                VelWinPakWrapper wrapper;
                EXPECT_EQ(wrapper.wStart("operator", "s3cret"), expectLogin);
                body(wrapper);
            }
            out = capture.finish();
            // Checked on the login's own thread after the wrapper is gone: each CoInitialize it
            // made must have been matched by a CoUninitialize.
            EXPECT_EQ(NS_PLAT::comInitCount(), 0);
        });
        return out;
    }

    size_t d_journalStart = 0;
};

} // namespace

TEST_F(LatchkitWrapper, EmptyCredentialsLeaveComAlone)
{
    const std::pair<std::string, std::string> cases[] = {{"", "s3cret"}, {"operator", ""}, {"", ""}};
    for (const auto& [user, password] : cases) {
        onThread([&] {
            StdoutCapture capture;
            {
                VelWinPakWrapper wrapper;
                EXPECT_FALSE(wrapper.wStart(user, password));
                EXPECT_EQ(NS_PLAT::comInitCount(), 0);
            }
            EXPECT_EQ(capture.finish(), lines({"Latchkit.dll - VelWrapper::wStart",
                                               "VelWinPakWrapper::wStart - User name or Password is empty."}));
        });
    }
    EXPECT_TRUE(journal().empty());
}

TEST_F(LatchkitWrapper, ComAlreadyInitialisedIsAFailureAndStaysBalanced)
{
    onThread([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        StdoutCapture capture;
        {
            VelWinPakWrapper wrapper;
            EXPECT_FALSE(wrapper.wStart("operator", "s3cret"));
            EXPECT_EQ(NS_PLAT::comInitCount(), 1);
        }
        EXPECT_EQ(capture.finish(), lines({"Latchkit.dll - VelWrapper::wStart",
                                           "VelWinPakWrapper::wStart - call to CoInitialize failed with HRESULT:1"}));
        EXPECT_EQ(NS_PLAT::comInitCount(), 1);
        CoUninitialize();
    });
}

TEST_F(LatchkitWrapper, UnregisteredServerAndMissingServerObject)
{
    const std::string simClsid = NS_WPSIM::kClsidText;
    struct Case {
        const char* clsid; // what the programmatic identifier names; null: not registered
        const char* line;
    };
    const Case cases[] = {
        {nullptr, "Latchkit.dll - Could not create server, is WinPak software installed correctly ?\n"},
        {"{00000000-1111-2222-3333-444444444444}", "Latchkit.dll - IMTSCBServerPtr is null\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.clsid == nullptr)
            ASSERT_EQ(NS_PLAT::ComRegistry::deleteTree("HKLM\\Software\\Classes\\accw.MTSCBServer"), S_OK);
        else
            ASSERT_EQ(NS_PLAT::ComRegistry::setValue(kProgIdClsid, "", c.clsid), S_OK);
        const std::string out = withLogin([](VelWinPakWrapper& w) { EXPECT_TRUE(w.wGetDeviceList().empty()); }, false);
        EXPECT_EQ(out, std::string(kStartLine) + kSinkLine + c.line +
                           "Latchkit.dll VelWinPakWrapper::wGetDeviceList() - Server is null\n");
        ASSERT_EQ(NS_PLAT::ComRegistry::setValue(kProgIdClsid, "", simClsid), S_OK);
    }
    EXPECT_EQ(countPrefix(journal(), "Created"), 0u);
}

TEST_F(LatchkitWrapper, InitServerFailureIsReportedSigned)
{
    // The script is not removed here; later logins rely on the clear() in SetUp to drop it.
    Controller::instance().scriptMethod(Method::InitServer, answer(E_FAIL));
    const std::string out = withLogin([](VelWinPakWrapper&) {}, false);
    // E_FAIL is 0x80004005; read as a signed 32-bit number it is 2147500037 - 4294967296 =
    // -2147467259.
    EXPECT_EQ(out, std::string(kStartLine) + kSinkLine +
                       "VelWinPakWrapper::wStart - InitServer failed with HRESULT:-2147467259\n" + kStopLine);
    const auto j = journal();
    // A server whose InitServer failed is released without a CloseServer call, although the stop
    // line is still written.
    EXPECT_EQ(countPrefix(j, "Destroyed"), 1u);
    EXPECT_EQ(countPrefix(j, "CloseServer"), 0u);
}

TEST_F(LatchkitWrapper, LoginNotConnectedReleasesTheServerOnce)
{
    onThread([&] {
        StdoutCapture capture;
        {
            VelWinPakWrapper wrapper;
            // A wrong password is no COM error: InitServer returns S_OK and reports through its
            // out value that it is not connected. This is why the expected line shows HRESULT 0.
            EXPECT_FALSE(wrapper.wStart("operator", "wrong"));
            // The failed login keeps its server object until the wrapper stops, here in the
            // destructor. Releasing it in wStart as well would make a second "Destroyed".
            EXPECT_EQ(Controller::instance().liveServers(), 1);
            EXPECT_EQ(countPrefix(journal(), "Destroyed"), 0u);
        }
        EXPECT_EQ(capture.finish(), std::string(kStartLine) + kSinkLine +
                                        "Latchkit.dll - Failed to connect HRESULT: 0 \n"
                                        "Check user name and password.\n" +
                                        kStopLine);
        EXPECT_EQ(NS_PLAT::comInitCount(), 0);
    });
    const auto j = journal();
    EXPECT_EQ(countPrefix(j, "Destroyed"), 1u);
    EXPECT_EQ(countPrefix(j, "CloseServer"), 0u);
    // The simulator writes *** for the password, and connected=0 is VARIANT_FALSE.
    EXPECT_EQ(countPrefix(j, "InitServer sink 3 \"operator\" *** 1 -> 0x00000000 connected=0"), 1u);
}

TEST_F(LatchkitWrapper, GoodLoginAndClose)
{
    auto canUnload = entryPoint<PFN_DllCanUnloadNow>(kLatchkitPath, "DllCanUnloadNow");
    ASSERT_NE(canUnload, nullptr);
    const std::string out = withLogin([&](VelWinPakWrapper& wrapper) {
        EXPECT_EQ(canUnload(), S_FALSE);
        EXPECT_EQ(Controller::instance().heldSinks(), 1);
        // A direct wStop ends the login; the destructor's then has nothing to do.
        EXPECT_TRUE(wrapper.wStop());
        EXPECT_TRUE(wrapper.wStop());
    });
    EXPECT_EQ(out, std::string(kStartLine) + kSinkLine + kConnectedLine + kStopLine);
    EXPECT_EQ(canUnload(), S_OK);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);

    const auto j = journal();
    ASSERT_GE(j.size(), 4u);
    EXPECT_EQ(j[0], "Created");
    EXPECT_EQ(j[1], "Run -> 0x00000000");
    EXPECT_EQ(j[2], "InitServer sink 3 \"operator\" *** 1 -> 0x00000000 connected=-1");
    EXPECT_EQ(j[3], "CloseServer sink -> 0x00000000 success=-1");
    EXPECT_EQ(countPrefix(j, "Destroyed"), 1u);
    for (const auto& line : j) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(LatchkitWrapper, DestructorClosesTheLogin)
{
    const std::string out = withLogin([](VelWinPakWrapper&) {});
    EXPECT_EQ(out, std::string(kStartLine) + kSinkLine + kConnectedLine + kStopLine);
    EXPECT_EQ(countPrefix(journal(), "CloseServer sink -> 0x00000000 success=-1"), 1u);
}

TEST_F(LatchkitWrapper, DeviceListInWinPakOrderWithStates)
{
    auto& sim = Controller::instance();
    sim.addDevice(device(u"T\u00fcr Ost", 12, 3, 1));
    NS_WPSIM::Device broken = device(u"Gate", 4, 7, 9);
    broken.statusResult = E_FAIL;
    sim.addDevice(broken);
    sim.addDevice(device(u"Communication Server", 0x80000001u, 1, 801));
    NS_WPSIM::Device unnamed = device(u"", 5, 2, 3);
    unnamed.nullName = true;
    sim.addDevice(unnamed);
    sim.addDevice(device(std::u16string(u"Lone ") + char16_t(0xD800) + u"!", 6, 2, 4));

    const long stringsBefore = NS_PLAT::comLiveStrings();
    const long arraysBefore = NS_PLAT::comLiveArrays();
    std::vector<VelWinPakWrapper::Device_Data> seen;
    const std::string out = withLogin([&](VelWinPakWrapper& wrapper) {
        std::vector<VelWinPakWrapper::Device_Data>& list = wrapper.wGetDeviceList();
        EXPECT_EQ(&list, &wrapper.deviceList);
        seen = list;
        // A second call replaces the list.
        EXPECT_EQ(wrapper.wGetDeviceList().size(), seen.size());
    });
    EXPECT_EQ(NS_PLAT::comLiveStrings(), stringsBefore);
    EXPECT_EQ(NS_PLAT::comLiveArrays(), arraysBefore);

    ASSERT_EQ(seen.size(), 5u);
    // Non-ASCII names in the thread's code page ("T\xc3\xbcr Ost" and
    // "Lone \xef\xbf\xbd!" where it is UTF-8).
    const std::string tuer = threadAnsi(u"T\u00fcr Ost");
    EXPECT_TRUE(tuer == "T\xc3\xbcr Ost" || tuer == "T\xfcr Ost") << "UTF-8 or Windows-1252: " << tuer;
    const struct {
        std::string name;
        uint32_t id, type, status;
    } expected[] = {
        {tuer, 12, 3, 1},
        {"Gate", 4, 7, 0},
        {"Communication Server", 0x80000001u, 1, 801},
        {"", 5, 2, 3},
        {threadAnsi(std::u16string(u"Lone ") + char16_t(0xD800) + u"!"), 6, 2, 4},
    };
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].name, expected[i].name);
        EXPECT_EQ(seen[i].id, expected[i].id);
        EXPECT_EQ(seen[i].type, expected[i].type);
        EXPECT_EQ(seen[i].status, expected[i].status);
    }
    const std::string failed = "VelWinPakWrapper::wGetDeviceList - failed GetStatus with HRESULT:-2147467259\n";
    EXPECT_EQ(out, std::string(kStartLine) + kSinkLine + kConnectedLine + failed + failed + kStopLine);
    EXPECT_EQ(countPrefix(journal(), "GetStatus 4 7 -> 0x80004005"), 2u);
}

TEST_F(LatchkitWrapper, MalformedDeviceListsFromTheSimulator)
{
    using NS_WPSIM::ListAnswer;
    auto& sim = Controller::instance();
    sim.addDevice(device(u"Door", 1, 2, 3));
    const struct {
        ListAnswer answer;
        const char* line; // "" for none
        size_t devices;
    } cases[] = {
        {ListAnswer::EmptyArray, "", 0},
        {ListAnswer::NoArray,
         "VelWinPakWrapper::wGetDeviceList - ListConnectedDevices returned no array of records, "
         "VARIANT type:3\n",
         0},
        {ListAnswer::WrongRecordSize,
         "VelWinPakWrapper::wGetDeviceList - ListConnectedDevices returned records of size:24\n", 0},
        {ListAnswer::NullNames, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        sim.setListAnswer(c.answer);
        const long arraysBefore = NS_PLAT::comLiveArrays();
        const long stringsBefore = NS_PLAT::comLiveStrings();
        size_t count = 99;
        const std::string out = withLogin([&](VelWinPakWrapper& w) { count = w.wGetDeviceList().size(); });
        EXPECT_EQ(count, c.devices);
        EXPECT_EQ(out, std::string(kStartLine) + kSinkLine + kConnectedLine + c.line + kStopLine);
        EXPECT_EQ(NS_PLAT::comLiveArrays(), arraysBefore);
        EXPECT_EQ(NS_PLAT::comLiveStrings(), stringsBefore);
    }

    sim.setListAnswer(ListAnswer::Normal);
    sim.scriptMethod(Method::ListConnectedDevices, answer(E_FAIL));
    const std::string out = withLogin([](VelWinPakWrapper& w) { EXPECT_TRUE(w.wGetDeviceList().empty()); });
    EXPECT_EQ(out, std::string(kStartLine) + kSinkLine + kConnectedLine +
                       "VelWinPakWrapper::wGetDeviceList - ListConnectedDevices failed with HRESULT:-2147467259\n" +
                       kStopLine);
}

TEST_F(LatchkitWrapper, MalformedDeviceListsFromAStandIn)
{
    ASSERT_EQ(NS_PLAT::ComRegistry::setValue(
                  "HKLM\\Software\\Classes\\CLSID\\" FAKEWINPAK_CLSID_TEXT "\\InprocServer32", "", FAKEWINPAK_PATH),
              S_OK);
    // Created in the caller's apartment: Windows would otherwise create it in
    // the main one and marshal the record array, which wine cannot.
    ASSERT_EQ(NS_PLAT::ComRegistry::setValue("HKLM\\Software\\Classes\\CLSID\\" FAKEWINPAK_CLSID_TEXT
                                             "\\InprocServer32",
                                             "ThreadingModel", "Apartment"),
              S_OK);
    ASSERT_EQ(NS_PLAT::ComRegistry::setValue(kProgIdClsid, "", FAKEWINPAK_CLSID_TEXT), S_OK);
    const struct {
        int answer;
        const char* line;
    } cases[] = {
        {FakeNullArray, "ListConnectedDevices returned a null array."},
        {FakeTwoDims, "ListConnectedDevices returned an array of dimensions:2"},
        {FakeIntArray, "ListConnectedDevices returned no array of records, VARIANT type:8195"},
        {FakeRecordVt, "ListConnectedDevices returned an array of element type:3"},
        {FakeFailure, "ListConnectedDevices failed with HRESULT:-2147467259"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fakewinpak_setListAnswer(c.answer);
        const long arraysBefore = NS_PLAT::comLiveArrays();
        const long stringsBefore = NS_PLAT::comLiveStrings();
        const std::string out = withLogin([](VelWinPakWrapper& w) {
            w.deviceList.resize(3); // a list from before is emptied
            EXPECT_TRUE(w.wGetDeviceList().empty());
        });
        EXPECT_EQ(out, std::string(kStartLine) + kSinkLine + kConnectedLine + "VelWinPakWrapper::wGetDeviceList - " +
                           c.line + "\n" + kStopLine);
        EXPECT_EQ(NS_PLAT::comLiveArrays(), arraysBefore);
        EXPECT_EQ(NS_PLAT::comLiveStrings(), stringsBefore);
        EXPECT_EQ(fakewinpak_liveServers(), 0);
    }
    ASSERT_EQ(NS_PLAT::ComRegistry::setValue(kProgIdClsid, "", NS_WPSIM::kClsidText), S_OK);
}

TEST_F(LatchkitWrapper, EventsComeBackNewestFirst)
{
    auto& sim = Controller::instance();
    std::vector<std::string> first, second, bulk, later;
    const std::string out = withLogin([&](VelWinPakWrapper& wrapper) {
        // Nothing reaches the queue until a call lets WinPak deliver.
        sim.queueEventUtf8("A");
        sim.queueEventUtf8("B");
        sim.queueEventUtf8("T\xc3\xbcr C");
        EXPECT_TRUE(wrapper.wGetLog().empty());
        wrapper.wUpdateLog();
        first = wrapper.wGetLog();
        wrapper.wUpdateLog();
        second = wrapper.wGetLog();

        for (int i = 1; i <= 1001; ++i) sim.queueEventUtf8("event " + std::to_string(i));
        sim.queueServerError();
        wrapper.wUpdateLog();
        bulk = wrapper.wGetLog();

        sim.queueNullEvent();
        wrapper.wUpdateLog();
        later = wrapper.wGetLog();
    });
    EXPECT_EQ(first, (std::vector<std::string>{threadAnsi(u"T\u00fcr C"), "B", "A"}));
    EXPECT_TRUE(second.empty());
    ASSERT_EQ(bulk.size(), 1000u);
    EXPECT_EQ(bulk.front(), "event 1001");
    EXPECT_EQ(bulk.back(), "event 2");
    EXPECT_EQ(later, std::vector<std::string>{""});
    EXPECT_EQ(out, std::string(kStartLine) + kSinkLine + kConnectedLine + "Server Error\n" + kStopLine);
    EXPECT_EQ(countPrefix(journal(), "GetTypeInfoCount -> 0x00000000"), 4u);
}

TEST_F(LatchkitWrapper, CommandsReachTheirMethods)
{
    auto& sim = Controller::instance();
    const struct {
        Method method;
        const char* journal; // what the simulator records for the call
        std::function<bool(VelWinPakWrapper&)> call;
    } cases[] = {
        {Method::Lock, "Lock 101", [](VelWinPakWrapper& w) { return w.wLock(101); }},
        {Method::Unlock, "Unlock 102", [](VelWinPakWrapper& w) { return w.wUnlock(102); }},
        {Method::Shunt, "Shunt 103", [](VelWinPakWrapper& w) { return w.wShunt(103); }},
        {Method::Unshunt, "Unshunt 104", [](VelWinPakWrapper& w) { return w.wUnshunt(104); }},
        {Method::Pulse, "Pulse 105", [](VelWinPakWrapper& w) { return w.wPulse(105); }},
        {Method::Energize, "Energize 106", [](VelWinPakWrapper& w) { return w.wEnergize(106); }},
        {Method::DeEnergize, "DeEnergize 107", [](VelWinPakWrapper& w) { return w.wDeEnergize(107); }},
        {Method::PulseForSeconds, "PulseForSeconds 4294967295 0 30",
         [](VelWinPakWrapper& w) { return w.wPulseForSeconds(4294967295u, 30); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journal);
        const size_t from = sim.journal().size();
        const std::string out = withLogin([&](VelWinPakWrapper& wrapper) {
            EXPECT_TRUE(c.call(wrapper));
            sim.scriptMethod(c.method, answer(S_FALSE));
            EXPECT_FALSE(c.call(wrapper));
            sim.scriptMethod(c.method, answer(E_FAIL));
            EXPECT_FALSE(c.call(wrapper));
            sim.clearMethod(c.method);
        });
        EXPECT_EQ(out, std::string(kStartLine) + kSinkLine + kConnectedLine + kStopLine);
        const auto j = journalSince(from);
        EXPECT_EQ(countPrefix(j, std::string(c.journal) + " -> 0x00000000"), 1u);
        EXPECT_EQ(countPrefix(j, std::string(c.journal) + " -> 0x00000001"), 1u);
        EXPECT_EQ(countPrefix(j, std::string(c.journal) + " -> 0x80004005"), 1u);
        EXPECT_EQ(countPrefix(j, "Unexpected"), 0u);
    }
}

TEST_F(LatchkitWrapper, WithoutServerCallsAnswerFalseAndWriteALine)
{
    onThread([&] {
        StdoutCapture capture;
        {
            // wStart is not called, so each method meets a null server. The commands answer false
            // and the queries come back empty.
            VelWinPakWrapper wrapper;
            EXPECT_FALSE(wrapper.wLock(1));
            EXPECT_FALSE(wrapper.wUnlock(1));
            EXPECT_FALSE(wrapper.wShunt(1));
            EXPECT_FALSE(wrapper.wUnshunt(1));
            EXPECT_FALSE(wrapper.wPulse(1));
            EXPECT_FALSE(wrapper.wEnergize(1));
            EXPECT_FALSE(wrapper.wDeEnergize(1));
            EXPECT_FALSE(wrapper.wPulseForSeconds(1, 5));
            wrapper.wUpdateLog();
            EXPECT_TRUE(wrapper.wGetLog().empty());
            EXPECT_TRUE(wrapper.wGetDeviceList().empty());
            // Stopping without a server counts as success and writes nothing; wGetLog is silent
            // too, which is why neither appears in the lines below.
            EXPECT_TRUE(wrapper.wStop());
        }
        EXPECT_EQ(capture.finish(), lines({
                                        "Latchkit.dll VelWinPakWrapper::wLock() - Server is null",
                                        "Latchkit.dll VelWinPakWrapper::wUnlock() - Server is null",
                                        "Latchkit.dll VelWinPakWrapper::wShunt() - Server is null",
                                        "Latchkit.dll VelWinPakWrapper::wUnshunt() - Server is null",
                                        "Latchkit.dll VelWinPakWrapper::wPulse() - Server is null",
                                        "Latchkit.dll VelWinPakWrapper::wEnergize() - Server is null",
                                        "Latchkit.dll VelWinPakWrapper::wDeEnergize() - Server is null",
                                        "Latchkit.dll VelWinPakWrapper::wPulseForSeconds() - Server is null",
                                        "Latchkit.dll VelWinPakWrapper::wUpdateLog() - Server is null",
                                        "Latchkit.dll VelWinPakWrapper::wGetDeviceList() - Server is null",
                                    }));
    });
}

TEST_F(LatchkitWrapper, FailedCloseInTheDestructorStillEndsTheLogin)
{
    auto& sim = Controller::instance();
    // CloseServer can fail in two ways: the call returns S_OK but reports VARIANT_FALSE, or the
    // call itself fails. Only the second has an HRESULT to print.
    const struct {
        MethodScript script;
        const char* line;
    } cases[] = {
        {outValue(VARIANT_FALSE), "Latchkit.dll failed to close server.\n"},
        {answer(E_FAIL), "Latchkit.dll failed to close server HRESULT:-2147467259\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        sim.scriptMethod(Method::CloseServer, c.script);
        onThread([&] {
            StdoutCapture capture;
            {
                VelWinPakWrapper wrapper;
                EXPECT_TRUE(wrapper.wStart("operator", "s3cret"));
            }
            EXPECT_EQ(capture.finish(), std::string(kStartLine) + kSinkLine + kConnectedLine + c.line);
            // Nobody can try again after a destructor, so it must release the server and
            // uninitialise COM even though the close failed. Otherwise the next wStart on this
            // thread would get S_FALSE from CoInitialize and fail.
            EXPECT_EQ(NS_PLAT::comInitCount(), 0);
            EXPECT_EQ(sim.liveServers(), 0);
            // Removed before the second login, whose close is expected to succeed.
            sim.clearMethod(Method::CloseServer);

            // A new login on the same thread succeeds.
            StdoutCapture again;
            {
                VelWinPakWrapper wrapper;
                EXPECT_TRUE(wrapper.wStart("operator", "s3cret"));
            }
            EXPECT_EQ(again.finish(), std::string(kStartLine) + kSinkLine + kConnectedLine + kStopLine);
        });
    }
}

TEST_F(LatchkitWrapper, FailedDirectStopKeepsTheLoginForAnotherTry)
{
    auto& sim = Controller::instance();
    const std::string out = withLogin([&](VelWinPakWrapper& wrapper) {
        // Unlike in the destructor, a failed close in a direct wStop changes nothing: the server,
        // the COM initialisation and the login all remain.
        sim.scriptMethod(Method::CloseServer, outValue(VARIANT_FALSE));
        EXPECT_FALSE(wrapper.wStop());
        EXPECT_EQ(NS_PLAT::comInitCount(), 1);
        EXPECT_EQ(sim.liveServers(), 1);
        // Still logged in: commands go through.
        EXPECT_TRUE(wrapper.wLock(9));
        // Cleared before the retry; with the script still in place this wStop would fail as well.
        sim.clearMethod(Method::CloseServer);
        EXPECT_TRUE(wrapper.wStop());
    });
    EXPECT_EQ(out, std::string(kStartLine) + kSinkLine + kConnectedLine + "Latchkit.dll failed to close server.\n" +
                       kStopLine);
    // One failed and one successful close; a third would mean that the destructor tried to close a
    // login already ended.
    EXPECT_EQ(countPrefix(journal(), "CloseServer"), 2u);
}

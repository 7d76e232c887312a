// The simulated WinPak server, driven through raw method-table calls: the
// positions are pinned here on their own, independently of any header that
// declares the server interface.

#include "wpsim_controller.h"
#include "wpsim_testsupport.h"

#include "plat_com_runtime.h"
#include "plat_file.h"
#include "plat_com_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

// Works on the simulator from two sides: as a COM client calling numbered slots, and through the
// process-wide Controller, which sets up users, devices, events and scripted answers. What the
// slots return, what the sink records and what the journal file says are then compared. Tests on
// the Server fixture get a cleared controller and a fresh server object, and teardown checks that
// neither a server nor a sink is still held. The remaining tests use the controller alone and
// clear it themselves, since its state outlives each test.
extern "C" HRESULT DllRegisterServer();
extern "C" HRESULT DllCanUnloadNow();

namespace {

using NS_WPSIM::Controller;
using NS_WPSIM::Method;
using NS_WPSIM::MethodScript;

using wpsimtest::kServerIid;
using wpsimtest::slot;

// One element of the device array as it lies in memory: an 8-byte pointer and two 4-byte numbers
// on a 64-bit build, 16 bytes in all, with the id at offset 8. The order and widths must match
// what the server writes, because the array data is cast to this type.
struct Record {
    BSTR name;
    ULONG id;
    ULONG type;
};

// Holds one created server per test. A RecordingSink is a local of the test body and is gone
// before TearDown runs, so a test that logs in successfully must close or release the server
// itself; otherwise the server would still hold a dead sink when it is released here.
class Server : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The controller is a singleton, so whatever an earlier test scripted or queued has to go
        // before the server is created.
        ctl().clear();
        d_journal = d_reg.dir + "/journal.txt";
        ctl().setJournalPath(d_journal);
        ASSERT_EQ(DllRegisterServer(), S_OK);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        d_server = create();
        ASSERT_NE(d_server, nullptr);
    }
    void TearDown() override
    {
        // Tests that release the server early set d_server to null, which keeps this from
        // releasing it twice.
        if (d_server) release(d_server);
        CoUninitialize();
        ctl().setJournalPath("");
        EXPECT_EQ(ctl().liveServers(), 0);
        EXPECT_EQ(ctl().heldSinks(), 0);
    }

    static Controller& ctl() { return Controller::instance(); }

    // Creation as the bridge does it: for IUnknown, OleRun, QueryInterface.
    void* create()
    {
        CLSID clsid;
        EXPECT_EQ(CLSIDFromProgID(OLESTR("accw.MTSCBServer"), &clsid), S_OK);
        IUnknown* unk = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
        // ASSERT macros need a function returning void, so a failed creation is recorded by EXPECT
        // above and this check stops the use of a null pointer.
        if (unk == nullptr) return nullptr;
        EXPECT_EQ(OleRun(unk), S_OK);
        void* server = nullptr;
        EXPECT_EQ(unk->QueryInterface(kServerIid, &server), S_OK);
        // The returned pointer carries its own reference from QueryInterface; the caller owns it
        // and gives it back with release().
        unk->Release();
        return server;
    }
    static void release(void* obj) { static_cast<IUnknown*>(obj)->Release(); }

    // Calls InitServer at position 7. The HRESULT and the flag are separate answers: a rejected
    // password gives S_OK with connected false, so callers check both. The flag is preset, so it
    // has a defined value even when the call fails.
    HRESULT login(wpsimtest::RecordingSink& sink, const OLECHAR* user, const OLECHAR* password, VARIANT_BOOL* connected)
    {
        BSTR u = SysAllocString(user);
        BSTR p = SysAllocString(password);
        *connected = VARIANT_FALSE;
        HRESULT hr = slot(d_server, 7, static_cast<IDispatch*>(&sink), LONG(3), u, p, LONG(1), connected);
        // The caller keeps ownership of BSTR arguments passed in, so they are freed here whatever
        // the result.
        SysFreeString(u);
        SysFreeString(p);
        return hr;
    }
    HRESULT close(wpsimtest::RecordingSink& sink, VARIANT_BOOL* success)
    {
        return slot(d_server, 8, static_cast<IDispatch*>(&sink), success);
    }
    // Position 3 is the first one after the three of IUnknown. The tests use it as a harmless call
    // that gives the server the chance to deliver queued events; the count is of no interest.
    HRESULT poll()
    {
        UINT count = 0;
        return slot(d_server, 3, &count);
    }

    // Journal lines without their time and thread.
    std::vector<std::string> journal() const
    {
        // Reads the file afresh on each call, so entries written since the last look are included.
        // A line such as "12 34 Lock 7 -> 0x00000000" comes out as "Lock 7 -> 0x00000000". A line
        // without the two numbers fails the test and adds an empty entry.
        std::vector<std::string> out;
        std::istringstream is(wpsimtest::readFile(d_journal));
        std::string line;
        static const std::regex prefix(R"(^\d+ \d+ (.*)$)");
        while (std::getline(is, line)) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, prefix)) << line;
            out.push_back(m[1]);
        }
        return out;
    }
    // Compares whole entries, not parts of them. It finds an entry anywhere in the journal, so it
    // shows neither how often nor in which order things happened.
    bool journalHas(const std::string& entry) const
    {
        for (const auto& l : journal())
            if (l == entry) return true;
        return false;
    }

    wpsimtest::TempRegistry d_reg;
    std::string d_journal;
    void* d_server = nullptr;
};

TEST_F(Server, CreatedThroughTheRegistryAndStarted)
{
    EXPECT_EQ(ctl().liveServers(), 1);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    EXPECT_TRUE(journalHas("Created"));
    // This entry comes from the OleRun in create().
    EXPECT_TRUE(journalHas("Run -> 0x00000000"));
    // create() gave back its IUnknown reference, so this is the last one and the object is
    // destroyed at once.
    release(d_server);
    d_server = nullptr;
    EXPECT_EQ(ctl().liveServers(), 0);
    EXPECT_TRUE(journalHas("Destroyed"));
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// Each call passes a number derived from its position, so the journal ties the name to the slot:
// position 25 is called with 125 and must appear as "Shunt 125", names[2].
TEST_F(Server, MethodPositions)
{
    // No interface declaration converts the arguments of a slot call, so each literal is given its
    // exact type.
    EXPECT_EQ(slot(d_server, 23, ULONG(7)), S_OK);
    EXPECT_EQ(slot(d_server, 30, ULONG(7), LONG(0), ULONG(5)), S_OK);
    const char* names[] = {"Lock", "Unlock", "Shunt", "Unshunt", "Pulse", "Energize", "DeEnergize"};
    for (int pos = 23; pos <= 29; ++pos) EXPECT_EQ(slot(d_server, pos, ULONG(100 + pos)), S_OK);
    auto j = journal();
    EXPECT_TRUE(journalHas("Lock 7 -> 0x00000000"));
    EXPECT_TRUE(journalHas("PulseForSeconds 7 0 5 -> 0x00000000"));
    for (int pos = 23; pos <= 29; ++pos)
        EXPECT_TRUE(journalHas(std::string(names[pos - 23]) + " " + std::to_string(100 + pos) + " -> 0x00000000"));
    // Every other position is unexpected.
    for (int pos : {9, 15, 22, 31, 34}) {
        // The values sample the gaps between the positions in use: 9, 15 and 22 lie between
        // CloseServer at 8 and Lock at 23, 31 and 34 between PulseForSeconds at 30 and GetStatus
        // at 35.
        EXPECT_EQ(slot(d_server, pos), E_NOTIMPL);
        EXPECT_TRUE(journalHas("Unexpected " + std::to_string(pos) + " -> 0x80004001"));
    }
    // Position 6 is Invoke of IDispatch, called with its full eight arguments; calls by dispatch
    // id are not implemented.
    EXPECT_EQ(slot(d_server, 6, DISPID(1), &IID_NULL, LCID(0), WORD(1), nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
    EXPECT_TRUE(journalHas("Unexpected 6 -> 0x80004001"));
    // One call with 7 at the top and one with 123 from the loop.
    EXPECT_EQ(ctl().calls(Method::Lock), 2u);
}

// Follows the sink's reference count: 1 from the test itself, still 1 after the rejected login, 2
// once a login is accepted, and 1 again after closing.
TEST_F(Server, LoginTakesTheSinkAndCloseReleasesIt)
{
    ctl().addUser("operator", "s3cret");
    wpsimtest::RecordingSink sink;
    VARIANT_BOOL connected;
    EXPECT_EQ(login(sink, OLESTR("operator"), OLESTR("wrong"), &connected), S_OK);
    EXPECT_EQ(connected, VARIANT_FALSE);
    EXPECT_EQ(sink.refs, 1);
    EXPECT_EQ(login(sink, OLESTR("operator"), OLESTR("s3cret"), &connected), S_OK);
    EXPECT_EQ(connected, VARIANT_TRUE);
    EXPECT_EQ(sink.refs, 2);
    EXPECT_EQ(ctl().heldSinks(), 1);
    // VARIANT_TRUE is -1, hence connected=-1 for the accepted login and 0 for the rejected one.
    EXPECT_TRUE(journalHas("InitServer sink 3 \"operator\" *** 1 -> 0x00000000 connected=-1"));
    EXPECT_TRUE(journalHas("InitServer sink 3 \"operator\" *** 1 -> 0x00000000 connected=0"));
    // The password is never in the journal.
    std::string all = wpsimtest::readFile(d_journal);
    EXPECT_EQ(all.find("s3cret"), std::string::npos);
    EXPECT_EQ(all.find("wrong"), std::string::npos);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(close(sink, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(sink.refs, 1);
    EXPECT_TRUE(journalHas("CloseServer sink -> 0x00000000 success=-1"));
}

// Queueing stores an event without calling the sink; the next call on the server's thread delivers
// everything waiting. Of the four entries here, three arrive as texts and the server error is
// counted separately.
TEST_F(Server, EventsReachTheSinkOnlyDuringACall)
{
    wpsimtest::RecordingSink sink;
    VARIANT_BOOL connected;
    ASSERT_EQ(login(sink, OLESTR("u"), OLESTR("p"), &connected), S_OK);
    ctl().queueEventUtf8("A");
    ctl().queueEventUtf8("B");
    ctl().queueServerError();
    ctl().queueNullEvent();
    EXPECT_TRUE(sink.texts.empty());
    EXPECT_EQ(ctl().pendingEvents(), 4u);
    EXPECT_EQ(poll(), S_OK);
    EXPECT_EQ(sink.texts, (std::vector<std::string>{"A", "B", "<null>"}));
    EXPECT_EQ(sink.serverErrors, 1);
    // A second poll adds nothing, so delivered events have left the queue.
    EXPECT_EQ(poll(), S_OK);
    EXPECT_EQ(sink.texts.size(), 3u);
    EXPECT_TRUE(journalHas("Event \"A\" -> 0x00000000"));
    EXPECT_TRUE(journalHas("Event null -> 0x00000000"));
    EXPECT_TRUE(journalHas("ServerError -> 0x00000000"));

    // 1001 events between two polls all arrive, in order.
    ASSERT_TRUE(ctl().command("events 1001 e%n"));
    // Delivery is not tied to position 3: Unlock at 24 brings the events as well. The 3 earlier
    // texts and 1001 new ones make 1004, with "e1" at index 3.
    EXPECT_EQ(slot(d_server, 24, ULONG(1)), S_OK);
    ASSERT_EQ(sink.texts.size(), 1004u);
    EXPECT_EQ(sink.texts[3], "e1");
    EXPECT_EQ(sink.texts.back(), "e1001");
    VARIANT_BOOL ok;
    EXPECT_EQ(close(sink, &ok), S_OK);
}

// Without a sink a poll succeeds and leaves the event queued. The login is itself a call that
// delivers, so "early" has arrived by the time it returns, with no poll in between.
TEST_F(Server, EventsWaitForASink)
{
    ctl().queueEventUtf8("early");
    EXPECT_EQ(poll(), S_OK);
    EXPECT_EQ(ctl().pendingEvents(), 1u);
    wpsimtest::RecordingSink sink;
    VARIANT_BOOL connected;
    ASSERT_EQ(login(sink, OLESTR("u"), OLESTR("p"), &connected), S_OK);
    EXPECT_EQ(sink.texts, std::vector<std::string>{"early"});
    VARIANT_BOOL ok;
    EXPECT_EQ(close(sink, &ok), S_OK);
}

// The server belongs to the thread that created it. A direct call from another thread gets
// RPC_E_WRONG_THREAD, is journaled, and does not deliver events; the queued one waits for the next
// call on the owning thread.
TEST_F(Server, OtherThreadsAreRefused)
{
    wpsimtest::RecordingSink sink;
    VARIANT_BOOL connected;
    ASSERT_EQ(login(sink, OLESTR("u"), OLESTR("p"), &connected), S_OK);
    ctl().queueEventUtf8("x");
    HRESULT lock = S_OK, info = S_OK;
    std::thread([&] {
        lock = slot(d_server, 23, ULONG(7));
        UINT n;
        info = slot(d_server, 3, &n);
    }).join();
    // The join above has ended the thread, so both results can be read without a race.
    EXPECT_EQ(lock, RPC_E_WRONG_THREAD);
    EXPECT_EQ(info, RPC_E_WRONG_THREAD);
    EXPECT_TRUE(sink.texts.empty());
    EXPECT_TRUE(journalHas("Lock 7 -> 0x8001010E wrong-thread"));
    EXPECT_EQ(poll(), S_OK);
    EXPECT_EQ(sink.texts.size(), 1u);
    VARIANT_BOOL ok;
    EXPECT_EQ(close(sink, &ok), S_OK);
}

// Each case scripts one answer, makes one call and looks for its journal entry. No login here
// succeeds, so the sink is never taken: the close calls are journaled with "other-sink", and the
// reference count is still 1 at the end.
TEST_F(Server, ScriptedAnswers)
{
    wpsimtest::RecordingSink sink;
    VARIANT_BOOL flag;
    struct Case {
        const char* command;
        std::function<HRESULT()> call;
        HRESULT expected;
        const char* journalEntry;
    } cases[] = {
        {"fail Lock S_FALSE times 1", [&] { return slot(d_server, 23, ULONG(7)); }, S_FALSE, "Lock 7 -> 0x00000001"},
        {"fail InitServer E_FAIL times 1", [&] { return login(sink, OLESTR("u"), OLESTR("p"), &flag); }, E_FAIL,
         "InitServer sink 3 \"u\" *** 1 -> 0x80004005"},
        {"method InitServer out 0 times 1", [&] { return login(sink, OLESTR("u"), OLESTR("p"), &flag); }, S_OK,
         "InitServer sink 3 \"u\" *** 1 -> 0x00000000 connected=0"},
        {"fail CloseServer 0x80004005 times 1", [&] { return close(sink, &flag); }, E_FAIL,
         "CloseServer other-sink -> 0x80004005 success=-1"},
        {"method Close out 0 times 1", [&] { return close(sink, &flag); }, S_OK,
         "CloseServer other-sink -> 0x00000000 success=0"},
        {"delay Pulse 30 times 1", [&] { return slot(d_server, 27, ULONG(9)); }, S_OK,
         "Pulse 9 -> 0x00000000 delay=30ms"},
        {"method GetStatus result 0 out 801 times 1",
         [&] {
             // Device 1 was never added, and an unknown device normally gives E_INVALIDARG; the
             // scripted result and status take the place of that lookup.
             ULONG st = 0;
             return slot(d_server, 35, ULONG(1), ULONG(2), &st);
         },
         S_OK, "GetStatus 1 2 -> 0x00000000 status=801"},
    };
    for (const auto& c : cases) {
        std::string reply;
        // The script must be in place before the call, and "times 1" makes that call use it up, so
        // no case affects the next.
        ASSERT_TRUE(ctl().command(c.command, &reply)) << reply;
        EXPECT_EQ(c.call(), c.expected) << c.command;
        EXPECT_TRUE(journalHas(c.journalEntry)) << c.command;
    }
    // Each script was for one call only.
    EXPECT_EQ(slot(d_server, 23, ULONG(7)), S_OK);
    EXPECT_EQ(sink.refs, 1);
}

// Without "times" a script answers call after call until it is cleared by method name.
TEST_F(Server, ScriptStaysUntilCleared)
{
    ASSERT_TRUE(ctl().command("fail Unlock E_FAIL"));
    EXPECT_EQ(slot(d_server, 24, ULONG(1)), E_FAIL);
    EXPECT_EQ(slot(d_server, 24, ULONG(1)), E_FAIL);
    ASSERT_TRUE(ctl().command("clear Unlock"));
    EXPECT_EQ(slot(d_server, 24, ULONG(1)), S_OK);
}

TEST_F(Server, DeviceListAndStates)
{
    std::string error;
    // A device line gives id, type, status and then the name, which runs to the end of the line
    // and may contain spaces. The u-umlaut is already a real character in the text, while the
    // doubled backslash leaves an escape for the scenario reader to decode into half a surrogate
    // pair.
    ASSERT_TRUE(ctl().applyScenario("device 1 2 0 Communication Server\n"
                                    "device 7 3 1 T\u00fcr Ost\n"
                                    "device 9 3 1 bad \\uD800 name\n"
                                    "device-null-name 11 4 5\n"
                                    "status-fail 9 E_FAIL\n",
                                    &error))
        << error;
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(slot(d_server, 36, &v), S_OK);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_RECORD);
    ASSERT_EQ(SafeArrayGetElemsize(v.parray), 16u);
    ASSERT_EQ(v.parray->rgsabound[0].cElements, 4u);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(v.parray, &data), S_OK);
    // The elements may be viewed as Record because their size was checked to be 16 above; the
    // pointer is valid until the data is unaccessed.
    auto* r = static_cast<Record*>(data);
    EXPECT_EQ(NS_PLAT::bstrToUtf8(r[0].name), "Communication Server");
    EXPECT_EQ(r[1].id, 7u);
    EXPECT_EQ(r[1].type, 3u);
    EXPECT_EQ(NS_PLAT::bstrToUtf8(r[1].name), "T\xc3\xbcr Ost");
    // "bad " takes indexes 0 to 3, so index 4 is the lone surrogate. It is compared as a raw unit
    // because UTF-8 cannot express it.
    EXPECT_EQ(r[2].name[4], OLECHAR(0xD800));
    // A device without a name has a null BSTR, not an empty text.
    EXPECT_EQ(r[3].name, nullptr);
    // Access locks the array, and a locked array cannot be destroyed, so this has to come before
    // VariantClear.
    SafeArrayUnaccessData(v.parray);
    EXPECT_EQ(VariantClear(&v), S_OK);

    // Starts at a value no device has, so the 1 read below must have been written by the call.
    ULONG st = 99;
    EXPECT_EQ(slot(d_server, 35, ULONG(7), ULONG(3), &st), S_OK);
    EXPECT_EQ(st, 1u);
    // Device 9 is listed but its status query was set to fail; 12345 is not listed at all and gets
    // a different error.
    EXPECT_EQ(slot(d_server, 35, ULONG(9), ULONG(3), &st), E_FAIL);
    EXPECT_EQ(slot(d_server, 35, ULONG(12345), ULONG(3), &st), E_INVALIDARG);
    ASSERT_TRUE(ctl().command("state 7 2"));
    EXPECT_EQ(slot(d_server, 35, ULONG(7), ULONG(3), &st), S_OK);
    EXPECT_EQ(st, 2u);
    ASSERT_TRUE(ctl().command("remove 7"));
    std::string reply;
    EXPECT_FALSE(ctl().command("remove 7", &reply));
    EXPECT_EQ(reply, "error: no device 7");
    EXPECT_EQ(ctl().devices().size(), 3u);
}

// Goes through the list shapes a client must cope with: normal, empty, not an array, elements of
// another size, and null names. The call itself returns S_OK for each, so the client can tell them
// apart only by looking into the VARIANT.
TEST_F(Server, HostileDeviceLists)
{
    ctl().addDevice({u"A", false, 1, 2, 0, S_OK});
    ctl().addDevice({u"B", false, 2, 2, 0, S_OK});
    struct Case {
        const char* mode;
        VARTYPE vt;
        ULONG elemSize;
        ULONG count;
        bool nullNames;
    } cases[] = {
        {"normal", VT_ARRAY | VT_RECORD, 16, 2, false},
        {"empty", VT_ARRAY | VT_RECORD, 16, 0, false},
        {"no-array", VT_I4, 0, 0, false},
        {"wrong-size", VT_ARRAY | VT_RECORD, 24, 2, false},
        {"null-names", VT_ARRAY | VT_RECORD, 16, 2, true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ctl().command(std::string("list ") + c.mode));
        VARIANT v;
        VariantInit(&v);
        ASSERT_EQ(slot(d_server, 36, &v), S_OK) << c.mode;
        EXPECT_EQ(v.vt, c.vt) << c.mode;
        if (v.vt & VT_ARRAY) {
            EXPECT_EQ(v.parray->cbElements, c.elemSize) << c.mode;
            EXPECT_EQ(v.parray->rgsabound[0].cElements, c.count) << c.mode;
            if (c.count > 0) {
                BSTR first;
                std::memcpy(&first, v.parray->pvData, sizeof first);
                EXPECT_EQ(first == nullptr, c.nullNames) << c.mode;
                ULONG secondId;
                // The step to the second record is the element size and the id lies 8 bytes in:
                // offset 24 for 16-byte elements, 32 for 24-byte ones. The records therefore stay
                // readable only with the array's own stride.
                std::memcpy(&secondId, static_cast<char*>(v.parray->pvData) + c.elemSize + 8, sizeof secondId);
                EXPECT_EQ(secondId, 2u) << c.mode;
            }
        } else {
            // Here the VARIANT holds a plain integer. It shares its storage with the array
            // pointer, so the type must be checked before parray is touched.
            EXPECT_EQ(v.lVal, 42);
        }
        EXPECT_EQ(VariantClear(&v), S_OK);
    }
    ASSERT_TRUE(ctl().command("fail ListConnectedDevices E_FAIL times 1"));
    // Not initialised here, so the VT_EMPTY below has to come from the failing call.
    VARIANT v;
    EXPECT_EQ(slot(d_server, 36, &v), E_FAIL);
    EXPECT_EQ(v.vt, VT_EMPTY);
}

// The same command toggles: the first "restart" takes the servers offline with status 801, the
// second restores the earlier status, 3 here. The device's status changes at once, while the
// messages wait for the next call.
TEST_F(Server, RestartReportsTheServersOfflineThenBack)
{
    ctl().addDevice({u"Communication Server", false, 1, 2, 3, S_OK});
    wpsimtest::RecordingSink sink;
    VARIANT_BOOL connected;
    ASSERT_EQ(login(sink, OLESTR("u"), OLESTR("p"), &connected), S_OK);
    std::string reply;
    ASSERT_TRUE(ctl().command("restart", &reply));
    EXPECT_EQ(reply, "ok offline");
    EXPECT_EQ(ctl().devices()[0].status, 801u);
    EXPECT_TRUE(sink.texts.empty());
    EXPECT_EQ(poll(), S_OK);
    ASSERT_EQ(sink.texts.size(), 3u);
    // Three servers are reported although the device list has just the first.
    const char* servers[] = {"Communication Server", "GuardTour Server", "Schedule Server"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(sink.texts[i].find("<ADV_Hid>"), std::string::npos);
        EXPECT_NE(sink.texts[i].find(std::string("<ADV_DeviceName>") + servers[i] + "</ADV_DeviceName>"),
                  std::string::npos);
        EXPECT_NE(sink.texts[i].find("<ADV_Status>801</ADV_Status>"), std::string::npos);
    }
    ASSERT_TRUE(ctl().command("restart", &reply));
    EXPECT_EQ(reply, "ok online");
    EXPECT_EQ(ctl().devices()[0].status, 3u);
    EXPECT_EQ(poll(), S_OK);
    ASSERT_EQ(sink.texts.size(), 6u);
    // Three more messages make six, so index 3 is the first of the online round; it no longer
    // carries 801.
    EXPECT_EQ(sink.texts[3].find("801"), std::string::npos);
    VARIANT_BOOL ok;
    EXPECT_EQ(close(sink, &ok), S_OK);
}

// No CloseServer is called: destroying the server gives the sink back by itself, and the count
// drops from 2 to 1.
TEST_F(Server, ReleasesAHeldSinkWhenDestroyed)
{
    wpsimtest::RecordingSink sink;
    VARIANT_BOOL connected;
    ASSERT_EQ(login(sink, OLESTR("u"), OLESTR("p"), &connected), S_OK);
    EXPECT_EQ(sink.refs, 2);
    release(d_server);
    d_server = nullptr;
    EXPECT_EQ(sink.refs, 1);
}

TEST(Scenario, BadLinesChangeNothing)
{
    Controller& c = Controller::instance();
    c.clear();
    std::string error;
    // Comments and blank lines are accepted and skipped.
    ASSERT_TRUE(c.applyScenario("# comment\n\nuser a b\ndevice 1 2 3 Door\n", &error)) << error;
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"device 5 1 0 X\ndevice x 1 0 Y\n", "line 2: 'device': bad device id"},
        {"frobnicate\n", "line 1: unknown command 'frobnicate'"},
        {"method Nope result 1\n", "line 1: unknown method 'Nope'"},
        {"method Lock result\n", "line 1: 'result' needs a value"},
        {"method Lock colour red\n", "line 1: unknown option 'colour'"},
        {"event bad \\u12\n", "line 1: \\u needs four hex digits"},
        {"list sideways\n", "line 1: unknown list answer 'sideways'"},
        {"user onlyname\n", "line 1: 'user' needs 2 argument(s)"},
        {"device 1 2 99999999999 Big\n", "line 1: 'device': bad device status"},
    };
    // Each error names the line, counted from 1. The last case has a status too large for 32 bits
    // and reuses id 1, so it would have replaced the door.
    for (const auto& k : cases) {
        EXPECT_FALSE(c.applyScenario(k.text, &error)) << k.text;
        EXPECT_EQ(error, k.error);
    }
    ASSERT_EQ(c.devices().size(), 1u);
    EXPECT_EQ(c.devices()[0].name, u"Door");
    EXPECT_EQ(c.pendingEvents(), 0u);
    c.clear();
}

// The same rule for single commands: a bad escape in an "events 2" line queues neither event, so
// the closing "pending" still answers 3.
TEST(Scenario, FailingCommandsChangeNothing)
{
    Controller& c = Controller::instance();
    c.clear();
    ASSERT_TRUE(c.command("events 3 a%n"));
    ASSERT_TRUE(c.command("device 1 2 3 Door"));
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"events 2 b%n\\u12", "error: \\u needs four hex digits"},
        {"state 9 1", "error: no device 9"},
        {"remove 9", "error: no device 9"},
        {"status-fail 1 nonsense", "error: 'status-fail': bad result"},
        {"device 1 2 x Other", "error: 'device': bad device status"},
        {"pending", "ok 3"},
    };
    for (const auto& k : cases) {
        std::string reply;
        // The returned flag is left out because the table mixes failing lines with one that
        // succeeds; the reply tells them apart.
        c.command(k.line, &reply);
        EXPECT_EQ(reply, k.reply) << k.line;
    }
    EXPECT_EQ(c.pendingEvents(), 3u);
    ASSERT_EQ(c.devices().size(), 1u);
    EXPECT_EQ(c.devices()[0].name, u"Door");
    EXPECT_EQ(c.devices()[0].statusResult, S_OK);
    // A text whose later line fails queues none of its events; one that passes
    // sees what its earlier lines made.
    EXPECT_FALSE(c.applyScenario("event x\nrestart\nstate 9 1\n"));
    // Neither "event x" nor the restart's messages were queued, although both lines come before
    // the failing one.
    EXPECT_EQ(c.pendingEvents(), 3u);
    std::string error;
    ASSERT_TRUE(c.applyScenario("device 9 1 1 N\nstate 9 5\nevent z\n", &error)) << error;
    EXPECT_EQ(c.pendingEvents(), 4u);
    ASSERT_EQ(c.devices().size(), 2u);
    EXPECT_EQ(c.devices()[1].status, 5u);
    c.clear();
}

// Writes 10005 lines with memory limited to 10000, so those for i = 0 to 4 drop out. The oldest
// kept is i = 5, odd and thus "ping"; the newest is i = 10004, even and thus "pending".
TEST(Journal, MemoryKeepsTheNewestLinesAndTheFileKeepsAll)
{
    wpsimtest::TempRegistry dir;
    const std::string path = dir.dir + "/journal.txt";
    Controller& c = Controller::instance();
    c.clear();
    c.setJournalPath(path);
    for (int i = 0; i < 10005; ++i) c.command(i % 2 ? "ping" : "pending");
    const auto lines = c.journal();
    ASSERT_EQ(lines.size(), 10000u);
    EXPECT_NE(lines.front().find("Control \"ping\" -> ok"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("Control \"pending\" -> ok"), std::string::npos) << lines.back();
    size_t inFile = 0;
    {
        std::istringstream is(wpsimtest::readFile(path));
        std::string line;
        while (std::getline(is, line)) ++inFile;
    }
    EXPECT_EQ(inFile, 10005u);
    // A file removed while the journal runs is made again by the next line.
    // (Windows refuses to remove a file that is open: the lines go on there.)
    const bool removed = NS_PLAT::removeFile(path.c_str()) == 0;
    // Removal must succeed exactly where the platform lets open files be removed.
    EXPECT_NE(removed, NS_PLAT::k_openFilesStayInPlace);
    c.command("ping");
    const std::string after = wpsimtest::readFile(path);
    EXPECT_NE(after.find("Control \"ping\" -> ok\n"), std::string::npos);
    // A file made again holds the last ping alone; one that stayed has 10005 + 1 lines.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), removed ? 1 : 10006);
    c.setJournalPath("");
    c.clear();
}

} // namespace

namespace {

// reset() loads the scenario file named by WPSIM_SCENARIO. The first file is valid and is applied;
// the second has a bad line and is reported on standard error.
TEST(Scenario, FileFromTheEnvironment)
{
    wpsimtest::TempRegistry dir;
    std::string path = dir.dir + "/scenario.txt";
    {
        // The inner block closes the stream, so the text is on disk before reset() reads it.
        std::ofstream out(path);
        out << "user operator s3cret\ndevice 1 2 1 Communication Server\nevent hello\nlist empty\n";
    }
    Controller& c = Controller::instance();
    ASSERT_TRUE(NS_PLAT::setEnvironment("WPSIM_SCENARIO", path));
    c.reset();
    EXPECT_EQ(c.devices().size(), 1u);
    EXPECT_EQ(c.pendingEvents(), 1u);
    // The controller's command journals a user line without its password.
    c.command("user other pa55word");
    for (const auto& line : c.journal()) EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
    {
        std::ofstream out(path);
        out << "device 1 2 1 ok\nnonsense here\n";
    }
    testing::internal::CaptureStderr();
    c.reset();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("line 2: unknown command 'nonsense'"), std::string::npos) << err;
    // Nothing is left: the valid first line was not applied, and the device of the earlier file
    // went with the reset.
    EXPECT_TRUE(c.devices().empty());
    // Removed before the temporary folder goes, so a later reset in this process does not look for
    // the file.
    NS_PLAT::removeEnvironment("WPSIM_SCENARIO");
    c.clear();
}

} // namespace

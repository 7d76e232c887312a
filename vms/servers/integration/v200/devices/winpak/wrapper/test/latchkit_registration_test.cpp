// The in-process server side of libLatchkit.so: its registration, its class
// object and the event sink as WinPak and COM see it.

#include "core_readfile.h"
#include "latchkit_testsupport.h"

#include "latchkitlib.h"
#include "wpvelcallback.h"

#include "plat_com_interfaces.h"
#include "plat_com_registry.h"
#include "plat_com_runtime.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <thread>

using namespace latchkit_test;

// The sink's primary method table as WinPak calls it, declared here on its
// own so that a handler at a wrong position cannot go unnoticed. It has
// external linkage on purpose: a class the compiler can see has no derived
// class (one in an unnamed namespace) gets its virtual calls devirtualised to
// its own pure functions.
namespace latchkit_abi {
struct WinPakSinkTable {
    virtual HRESULT QueryInterface(REFIID, void**) = 0; // 0
    virtual ULONG AddRef() = 0;                         // 1
    virtual ULONG Release() = 0;                        // 2
    virtual HRESULT Slot3() = 0;
    virtual HRESULT Slot4() = 0;
    virtual HRESULT Slot5() = 0;
    virtual HRESULT Slot6() = 0;
    virtual HRESULT EventText(BSTR text) = 0; // 7
    virtual HRESULT ServerError() = 0;        // 8
};
} // namespace latchkit_abi
using latchkit_abi::WinPakSinkTable;

namespace {

const std::string& registryPath()
{
    // Set up once per process; the tests share this one file and SetUp empties it between them.
    static const std::string path = useTemporaryRegistry();
    return path;
}

void emptyRegistry()
{
    // The temporary stream closes at the end of the statement, so the bare header line is in the
    // file before the next call reads it.
    std::ofstream(registryPath(), std::ios::trunc) << "; Portwell registry 1\n";
}

using coretest::readFile;

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text, so a replacement containing the searched text
    // does not loop: replacing "a" by "aa" in "aa" gives "aaaa". The searched text must not be
    // empty, as that would match forever.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

std::string modulePath()
{
    char buf[4096];
    // Falls back to the path as given when it cannot be resolved.
    return realpath(kLatchkitPath.c_str(), buf) ? std::string(buf) : kLatchkitPath;
}

// The expected registry after registration, with the library's path filled in.
std::string goldenRegistration()
{
    std::string folder = modulePath();
    folder = folder.substr(0, folder.find_last_of("/\\"));
    std::string text = readFile(std::string(LATCHKIT_TEST_DIR) + "/golden/registration.reg");
    text = replaceAll(text, "%MODULE%", modulePath());
    return replaceAll(text, "%FOLDER%", folder);
}

// The sink object behind its primary interface, reached through the class
// itself.
std::list<CStringW>& queueOf(IWpVelCallback* primary)
{
    // The downcast holds only for a pointer to a real CWpVelCallback seen through its
    // IWpVelCallback base. The queue is returned by reference, so it must not be used after the
    // object's last Release.
    return static_cast<CWpVelCallback*>(primary)->m_events;
}

// Gives the object's second dispatch interface, the one that receives events by id, as opposed to
// the dispatch methods of the primary interface. No reference is released for it in the tests.
IDispatch* eventPartOf(IWpVelCallback* primary)
{
    return static_cast<CWpVelCallback*>(primary)->GetDispEventPointer();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Gives each test an empty registry and the library's five entry points, fetched by name as a COM
// host would. A failed assertion in SetUp keeps the test body from running, so the bodies use the
// pointers unchecked.
class LatchkitRegistration : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty path means there is no temporary registry to work on, so the test stops before
        // emptyRegistry opens it.
        ASSERT_FALSE(registryPath().empty());
        emptyRegistry();
        d_register = entryPoint<PFN_DllRegisterServer>(kLatchkitPath, "DllRegisterServer");
        d_unregister = entryPoint<PFN_DllUnregisterServer>(kLatchkitPath, "DllUnregisterServer");
        d_install = entryPoint<PFN_DllInstall>(kLatchkitPath, "DllInstall");
        d_getClassObject = entryPoint<PFN_DllGetClassObject>(kLatchkitPath, "DllGetClassObject");
        d_canUnload = entryPoint<PFN_DllCanUnloadNow>(kLatchkitPath, "DllCanUnloadNow");
        ASSERT_TRUE(d_register && d_unregister && d_install && d_getClassObject && d_canUnload);
    }

    PFN_DllRegisterServer d_register = nullptr;
    PFN_DllUnregisterServer d_unregister = nullptr;
    PFN_DllInstall d_install = nullptr;
    PFN_DllGetClassObject d_getClassObject = nullptr;
    PFN_DllCanUnloadNow d_canUnload = nullptr;
};

} // namespace

TEST_F(LatchkitRegistration, RegisterWritesExactlyTheClassAndTypeLibraryKeys)
{
    ASSERT_EQ(d_register(), S_OK);
    EXPECT_EQ(registryDump(), goldenRegistration());

    struct stat st {};
    ASSERT_EQ(::stat(registryPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Registering again rewrites the same keys.
    ASSERT_EQ(d_register(), S_OK);
    EXPECT_EQ(registryDump(), goldenRegistration());
}

TEST_F(LatchkitRegistration, UnregisterRemovesTheKeysButKeepsClsid)
{
    ASSERT_EQ(d_register(), S_OK);
    ASSERT_EQ(d_unregister(), S_OK);
    const std::string dump = registryDump();
    EXPECT_FALSE(contains(dump, "WpVelCallback")) << dump;
    EXPECT_FALSE(contains(dump, LATCHKIT_CLSID_WPVELCALLBACK)) << dump;
    EXPECT_FALSE(contains(dump, LATCHKIT_LIBID)) << dump;
    EXPECT_FALSE(contains(dump, "{76CD3B82-840B-471B-99A3-0FEA1A8AD6A6}")) << dump;
    // CLSID is the parent key that other classes register under, so removing this class must leave
    // it in place.
    EXPECT_TRUE(contains(dump, "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID]\n")) << dump;
}

TEST_F(LatchkitRegistration, DllInstallChoosesTheHiveByItsWord)
{
    struct Case {
        const char16_t* word;
        bool perUser;
    };
    // Only the exact word "user" picks the per-user hive, whatever its case. "users" shows that a
    // matching prefix is not enough, and the empty and null words fall back to the machine.
    const Case cases[] = {
        {u"user", true}, {u"USER", true}, {u"User", true}, {u"users", false}, {u"", false}, {nullptr, false},
    };
    const std::string user = "[HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\" LATCHKIT_CLSID_WPVELCALLBACK "]";
    const std::string machine = "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\" LATCHKIT_CLSID_WPVELCALLBACK "]";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word ? NS_PLAT::utf16zToUtf8(c.word) : "(null)");
        // Starting afresh for each word keeps keys left by the previous case from satisfying this
        // one.
        emptyRegistry();
        ASSERT_EQ(d_install(TRUE, c.word), S_OK);
        std::string dump = registryDump();
        // Both hives are checked for each word, so writing to the two of them at once would fail
        // too.
        EXPECT_EQ(contains(dump, user), c.perUser) << dump;
        EXPECT_EQ(contains(dump, machine), !c.perUser) << dump;
        const char* typeLib = c.perUser ? "[HKEY_CURRENT_USER\\Software\\Classes\\TypeLib\\" LATCHKIT_LIBID "\\1.0]"
                                        : "[HKEY_LOCAL_MACHINE\\Software\\Classes\\TypeLib\\" LATCHKIT_LIBID "\\1.0]";
        EXPECT_TRUE(contains(dump, typeLib)) << dump;

        // Removal gets the same word, as it has to look in the hive the installation wrote to.
        ASSERT_EQ(d_install(FALSE, c.word), S_OK);
        dump = registryDump();
        EXPECT_FALSE(contains(dump, LATCHKIT_CLSID_WPVELCALLBACK)) << dump;
        EXPECT_FALSE(contains(dump, LATCHKIT_LIBID)) << dump;
    }
    // The word changes only that one call: a plain registration goes to the
    // machine again.
    emptyRegistry();
    ASSERT_EQ(d_register(), S_OK);
    EXPECT_TRUE(contains(registryDump(), machine));
}

TEST_F(LatchkitRegistration, ClassObjectAnswers)
{
    void* out = nullptr;
    EXPECT_EQ(d_getClassObject(CLSID_WpVelCallback, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(d_getClassObject(NS_PLAT::guidLiteral("{00000000-1111-2222-3333-444444444444}"), IID_IClassFactory, &out),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(d_getClassObject(CLSID_WpVelCallback, IID_IClassFactory, &out), S_OK);
    ASSERT_NE(out, nullptr);
    void* again = nullptr;
    ASSERT_EQ(d_getClassObject(CLSID_WpVelCallback, IID_IUnknown, &again), S_OK);
    // COM identity is compared through IUnknown. Each void pointer is first cast back to the
    // interface it was requested as, since a conversion straight from void would not adjust the
    // address.
    EXPECT_EQ(static_cast<IUnknown*>(again), static_cast<IUnknown*>(static_cast<IClassFactory*>(out)));
    // Gives back only the second reference; the first, in out, is still needed for the lock checks
    // and is released at the end.
    static_cast<IUnknown*>(again)->Release();
    // A held class factory is no lock; LockServer is.
    EXPECT_EQ(d_canUnload(), S_OK);
    auto* factory = static_cast<IClassFactory*>(out);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(d_canUnload(), S_FALSE);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(d_canUnload(), S_OK);
    factory->Release();
}

TEST_F(LatchkitRegistration, SinkInterfacesAndErrorInfo)
{
    ASSERT_EQ(d_register(), S_OK);
    onThread([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        StdoutCapture out;
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_WpVelCallback, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&unknown)),
                  S_OK);
        EXPECT_EQ(out.finish(), "CWpVelCallback\n");
        EXPECT_EQ(d_canUnload(), S_FALSE);

        // The primary interface answers for IUnknown, its own interface,
        // IDispatch and WinPak's event interface.
        for (const IID* iid : {&IID_IUnknown, &IID_IWpVelCallback, &IID_IDispatch, &DIID_IWPAVCallBack}) {
            void* p = nullptr;
            EXPECT_EQ(unknown->QueryInterface(*iid, &p), S_OK) << NS_PLAT::guidToString(*iid);
            EXPECT_EQ(p, static_cast<void*>(unknown)) << NS_PLAT::guidToString(*iid);
            if (p) static_cast<IUnknown*>(p)->Release();
        }
        ISupportErrorInfo* errorInfo = nullptr;
        ASSERT_EQ(unknown->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errorInfo)), S_OK);
        EXPECT_NE(static_cast<void*>(errorInfo), static_cast<void*>(unknown));
        EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IWpVelCallback), S_OK);
        EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
        EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(DIID_IWPAVCallBack), S_FALSE);
        errorInfo->Release();
        for (const IID* iid : {&IID_IClassFactory, &ComInterfaceTraits<IMTSCBServer>::iid, &IID_IRunnableObject}) {
            void* p = reinterpret_cast<void*>(1);
            EXPECT_EQ(unknown->QueryInterface(*iid, &p), E_NOINTERFACE);
            EXPECT_EQ(p, nullptr);
        }

        // Late-bound calls find no member on the sink's own interface.
        auto* dispatch = static_cast<IDispatch*>(static_cast<IWpVelCallback*>(static_cast<void*>(unknown)));
        EXPECT_EQ(dispatch->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
                  DISP_E_MEMBERNOTFOUND);

        EXPECT_EQ(unknown->Release(), 0u);
        EXPECT_EQ(d_canUnload(), S_OK);
        CoUninitialize();
    });
}

TEST_F(LatchkitRegistration, WinPakReachesTheHandlersAtPositionsSevenAndEight)
{
    onThread([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IClassFactory* factory = nullptr;
        // Going straight to the class object needs no registration, and SetUp has just emptied the
        // registry.
        ASSERT_EQ(d_getClassObject(CLSID_WpVelCallback, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        StdoutCapture created;
        IDispatch* primary = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&primary)), S_OK);
        factory->Release();
        EXPECT_EQ(created.finish(), "CWpVelCallback\n");
        std::list<CStringW>& queue = queueOf(static_cast<IWpVelCallback*>(primary));

        // Reinterprets the object by its method table alone, so a call lands on whatever handler
        // sits at that position. This relies on the primary interface being at the start of the
        // object, with the platform's usual table layout.
        auto* winpak = reinterpret_cast<WinPakSinkTable*>(primary);
        {
            StdoutCapture out;
            // Sends 1001 texts and then a null one, 1002 events in all. The queue keeps 1000, so
            // "event 1" and "event 2" fall out, "event 3" is at the front, and the null text is
            // last as an empty string.
            for (int i = 1; i <= 1001; ++i) {
                BSTR text = SysAllocString(NS_PLAT::utf8ToUtf16("event " + std::to_string(i)).c_str());
                EXPECT_EQ(winpak->EventText(text), S_OK);
                // Freed right after the call, so the checks on the queue below pass only if the
                // sink made its own copy.
                SysFreeString(text);
            }
            EXPECT_EQ(winpak->EventText(nullptr), S_OK);
            EXPECT_EQ(out.finish(), "");
        }
        ASSERT_EQ(queue.size(), 1000u);
        EXPECT_EQ(NS_PLAT::utf16zToUtf8(queue.front().GetString()), "event 3");
        // The second entry from the end, as the last one is the empty text.
        EXPECT_EQ(NS_PLAT::utf16zToUtf8(std::next(queue.rbegin())->GetString()), "event 1001");
        EXPECT_TRUE(queue.back().IsEmpty());

        {
            StdoutCapture out;
            EXPECT_EQ(winpak->ServerError(), S_OK);
            EXPECT_EQ(out.finish(), "Server Error\n");
        }
        // A server error is printed but not queued.
        EXPECT_EQ(queue.size(), 1000u);

        // A text with a NUL inside is kept up to the NUL.
        BSTR cut = SysAllocStringLen(u"front\0back", 10);
        // The string holds ten units: five letters, the NUL and four more letters. A length-based
        // copy would keep all ten.
        EXPECT_EQ(winpak->EventText(cut), S_OK);
        SysFreeString(cut);
        EXPECT_EQ(NS_PLAT::utf16zToUtf8(queue.back().GetString()), "front");

        // Another thread reaches neither the queue nor standard output.
        {
            StdoutCapture out;
            HRESULT text = S_OK, error = S_OK;
            // The results go into locals that are read after join, so the two threads never touch
            // them at the same time.
            std::thread other([&] {
                BSTR t = SysAllocString(u"elsewhere");
                text = winpak->EventText(t);
                SysFreeString(t);
                error = winpak->ServerError();
            });
            other.join();
            EXPECT_EQ(text, RPC_E_WRONG_THREAD);
            EXPECT_EQ(error, RPC_E_WRONG_THREAD);
            EXPECT_EQ(out.finish(), "");
        }
        EXPECT_EQ(queue.size(), 1000u);
        // The queue was already full, so its size alone would not reveal an added event; the
        // unchanged last entry does.
        EXPECT_EQ(NS_PLAT::utf16zToUtf8(queue.back().GetString()), "front");

        EXPECT_EQ(winpak->Release(), 0u);
        CoUninitialize();
    });
    // Runs after the lambda even when an assertion ended it early, in which case a leaked sink
    // shows up here as well.
    EXPECT_EQ(d_canUnload(), S_OK);
}

TEST_F(LatchkitRegistration, EventPartDispatchesBySinkMap)
{
    onThread([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IWpVelCallback* primary = nullptr;
        {
            // Swallows the line printed on creation, so it does not mix with the output checked
            // later.
            StdoutCapture out;
            IClassFactory* factory = nullptr;
            ASSERT_EQ(d_getClassObject(CLSID_WpVelCallback, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                      S_OK);
            ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWpVelCallback, reinterpret_cast<void**>(&primary)), S_OK);
            factory->Release();
        }
        std::list<CStringW>& queue = queueOf(primary);
        IDispatch* part = eventPartOf(primary);

        VARIANT arg;
        VariantInit(&arg);
        arg.vt = VT_BSTR;
        arg.bstrVal = SysAllocString(u"from the event part");
        // One argument, passed by position: the last two numbers are the argument count and the
        // named count.
        DISPPARAMS params{&arg, nullptr, 1, 0};

        // WinPak's type library describes the events: without it the part
        // refuses the call.
        EXPECT_EQ(part->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
                  TYPE_E_LIBNOTREGISTERED);
        const NS_PLAT::TypeLibDesc accw{LIBID_Accw, "Accw", 1, 0, 0, {}};
        // Entered in the machine hive of the temporary registry and removed at the end of the test
        // with the same flag.
        ASSERT_EQ(NS_PLAT::RegisterTypeLibDesc(accw, "/opt/winpak/accw.tlb", false), S_OK);

        EXPECT_EQ(part->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(NS_PLAT::utf16zToUtf8(queue.back().GetString()), "from the event part");

        // The same argument by name (parameter position 0).
        DISPID named = 0;
        // Now the named count is 1, and the id 0 ties the argument to the first parameter. The
        // result must match the positional call.
        DISPPARAMS byName{&arg, &named, 1, 1};
        EXPECT_EQ(part->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &byName, nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(queue.size(), 2u);

        {
            StdoutCapture out;
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            EXPECT_EQ(part->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK);
            // An id without a handler succeeds and does nothing, so the single output line below
            // comes from id 2 alone.
            EXPECT_EQ(part->Invoke(77, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK);
            EXPECT_EQ(out.finish(), "Server Error\n");
        }
        EXPECT_EQ(queue.size(), 2u);
        // The argument was reused for several calls and is freed here, once, so the caller keeps
        // ownership of the string throughout.
        VariantClear(&arg);

        NS_PLAT::UnRegisterTypeLibDesc(accw, false);
        primary->Release();
        CoUninitialize();
    });
}

TEST(LatchkitExports, DynamicSymbolsNameTheClassAndTheEntryPoints)
{
    const std::string command = "nm -DC --defined-only " + kLatchkitPath;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0);
    for (const char* symbol : {
             " T DllCanUnloadNow\n",
             " T DllGetClassObject\n",
             " T DllRegisterServer\n",
             " T DllUnregisterServer\n",
             " T DllInstall\n",
             " VelWinPakWrapper::VelWinPakWrapper()\n",
             " VelWinPakWrapper::~VelWinPakWrapper()\n",
             " VelWinPakWrapper::wStart(std::__cxx11::basic_string<char, std::char_traits<char>, "
             "std::allocator<char> >, std::__cxx11::basic_string<char, std::char_traits<char>, "
             "std::allocator<char> >)\n",
             " VelWinPakWrapper::wStop()\n",
             " VelWinPakWrapper::wGetDeviceList()\n",
             " VelWinPakWrapper::wGetLog[abi:cxx11]()\n",
             " VelWinPakWrapper::wUpdateLog()\n",
             " VelWinPakWrapper::wLock(unsigned int)\n",
             " VelWinPakWrapper::wUnlock(unsigned int)\n",
             " VelWinPakWrapper::wPulse(unsigned int)\n",
             " VelWinPakWrapper::wPulseForSeconds(unsigned int, unsigned int)\n",
             " VelWinPakWrapper::wShunt(unsigned int)\n",
             " VelWinPakWrapper::wUnshunt(unsigned int)\n",
             " VelWinPakWrapper::wEnergize(unsigned int)\n",
             " VelWinPakWrapper::wDeEnergize(unsigned int)\n",
         })
        EXPECT_TRUE(contains(text, symbol)) << symbol;
    // The sink class stays inside the library.
    EXPECT_FALSE(contains(text, "CWpVelCallback::OnEventText"));
}

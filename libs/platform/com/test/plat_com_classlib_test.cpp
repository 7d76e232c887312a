// The class library: objects, interface maps, class factories, the module,
// registration and the event sink part.

#include "plat_com_classlib_inline.h"
#include "core_tempdir.h"
#include "plat_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Exercises a COM class library through one sample object that is both a server for ISample and a
// sink for IEvents. Objects come either straight from CComObject or through the class factory that
// the module hands out, and both ways count in g_alive and in the module's lock count. The fixture
// points the registry at a fresh directory for each test and afterwards checks that both counts
// are back at zero, so a test must release what it creates. Registration has to come before an
// event call can succeed, because the sink part looks up its type library in the registry.
struct ISample : IDispatch {
    // The number is the method's position in the table: three IUnknown methods and four of
    // IDispatch take 0 to 6. The first test calls table[7] directly, so a virtual method declared
    // before this one breaks it.
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0; // 7
};
// Has no methods of its own: events arrive through Invoke and are told apart by DISPID, 1 to 3 in
// the sink map of CSample.
struct IEvents : IDispatch {};

} // namespace

// The ids must be attached before the constants below, which read them back from
// ComInterfaceTraits, so that each interface id is written only once.
PLAT_COM_INTERFACE_ID(ISample, "{0A1B2C3D-0000-4000-8000-000000000001}");
PLAT_COM_INTERFACE_ID(IEvents, "{0A1B2C3D-0000-4000-8000-000000000002}");

namespace {

inline constexpr IID IID_ISample = ComInterfaceTraits<ISample>::iid;
inline constexpr IID DIID_IEvents = ComInterfaceTraits<IEvents>::iid;
// The same id is spelled out again in the registry script of CSample and in the registration and
// smart pointer tests; all of them must change together.
inline constexpr CLSID CLSID_Sample = NS_PLAT::guidLiteral("{0A1B2C3D-0000-4000-8000-000000000003}");
inline constexpr GUID LIBID_Events = NS_PLAT::guidLiteral("{0A1B2C3D-0000-4000-8000-000000000004}");

// Raised by the constructor and lowered by the destructor of CSample, so a leaked reference shows
// up as a value above zero in TearDown.
int g_alive = 0;

// The source id 1 given to IDispEventImpl must match the first argument of the sink entries, and
// its library id and version 1.0 must match what GetTypeLibDesc describes. IDispatch is answered
// through ISample, not through the event part, which stays out of the interface map.
class CSample : public IDispatchImpl<ISample, &IID_ISample>,
                public ISupportErrorInfoImpl<&IID_ISample>,
                public IDispEventImpl<1, CSample, &DIID_IEvents, &LIBID_Events, 1, 0>,
                public CComObjectRootEx<CComSingleThreadModel>,
                public CComCoClass<CSample, &CLSID_Sample> {
public:
    CSample() { ++g_alive; }
    ~CSample() { --g_alive; }

    // %MODULE% becomes the path of the running module on registration. NoRemove keeps the CLSID
    // key, which other servers share, when the script is run for removal; ForceRemove marks the
    // key that belongs to this class alone.
    DECLARE_REGISTRY_SCRIPT(
        "HKCR\n{\n  Sample.Obj = s 'Sample'\n  {\n    CLSID = s '{0A1B2C3D-0000-4000-8000-000000000003}'\n  }\n"
        "  NoRemove CLSID\n  {\n    ForceRemove {0A1B2C3D-0000-4000-8000-000000000003} = s 'Sample'\n    {\n"
        "      InprocServer32 = s '%MODULE%'\n    }\n  }\n}\n")

    BEGIN_COM_MAP(CSample)
    COM_INTERFACE_ENTRY(ISample)
    COM_INTERFACE_ENTRY2(IDispatch, ISample)
    COM_INTERFACE_ENTRY(ISupportErrorInfo)
    END_COM_MAP()

    BEGIN_SINK_MAP(CSample)
    SINK_ENTRY_EX(1, DIID_IEvents, 1, OnText)
    SINK_ENTRY_EX(1, DIID_IEvents, 2, OnPair)
    SINK_ENTRY_EX(1, DIID_IEvents, 3, OnPing)
    END_SINK_MAP()

    HRESULT Add(LONG a, LONG b, LONG* sum) override
    {
        *sum = a + b;
        return S_OK;
    }
    HRESULT OnText(BSTR text)
    {
        lastText = NS_PLAT::bstrToUtf8(text);
        return S_OK;
    }
    HRESULT OnPair(LONG first, BSTR second)
    {
        // Joins both arguments so that a test sees their order as well as their values: 7 and
        // "hello" give "7:hello".
        lastText = std::to_string(first) + ":" + NS_PLAT::bstrToUtf8(second);
        // Differs from the S_OK of the other handlers, which lets the test see that Invoke passes
        // on the handler's own result.
        return S_FALSE;
    }
    // A handler without arguments: its call must build warning-free.
    HRESULT OnPing()
    {
        lastText = "ping";
        return S_OK;
    }

    // Trace of the last handler that ran. Tests clear it before a call to tell a new result from
    // an old one.
    std::string lastText;
};

// Enters the class in the module's object table, where DllGetClassObject and DllRegisterServer
// find it; g_module itself names no class.
OBJECT_ENTRY_AUTO(CLSID_Sample, CSample)

class CTestModule : public CAtlDllModuleT<CTestModule> {
public:
    // The description is a static local, so the returned pointer stays valid after the call.
    static const NS_PLAT::TypeLibDesc* GetTypeLibDesc()
    {
        static const NS_PLAT::TypeLibDesc desc{LIBID_Events, "EventsLib", 1, 0, 0, {{IID_ISample, "ISample"}}};
        return &desc;
    }
};
// The module whose lock count the objects raise while they live; the tests call its Dll functions
// directly, as a module's exported entry points would.
CTestModule g_module;

class ClassLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_dir = coretest::makeTempDir("/tmp/plat_com_classlib_");
        ASSERT_FALSE(d_dir.empty());
        // The registry file of the stand-in (the system's registry on Windows).
        NS_PLAT::setEnvironment("PORTWELL_REGISTRY", d_dir + "/registry.reg");
    }
    // Runs after each test. The variable goes first so that nothing later is led to the deleted
    // directory, and the error_code form turns a failed removal into a test failure instead of an
    // exception.
    void TearDown() override
    {
        NS_PLAT::removeEnvironment("PORTWELL_REGISTRY");
        std::error_code ec;
        std::filesystem::remove_all(d_dir, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(g_alive, 0);
        EXPECT_EQ(g_module.GetLockCount(), 0);
    }
    std::string d_dir;
};

// Follows one object from creation to its last Release, with the reference count and the module's
// lock count checked on the way.
TEST_F(ClassLibrary, ObjectStartsAtZeroAndLocksTheModule)
{
    CComObject<CSample>* obj = nullptr;
    ASSERT_EQ(CComObject<CSample>::CreateInstance(&obj), S_OK);
    // CreateInstance hands out the object with no reference, so the caller must call AddRef before
    // using it; a balanced AddRef and Release pair would otherwise destroy it. The module is
    // locked by the object's existence, not by its count.
    EXPECT_EQ(obj->m_dwRef, 0);
    EXPECT_TRUE(obj->IsCreatorThread());
    EXPECT_EQ(g_module.GetLockCount(), 1);
    EXPECT_EQ(g_module.DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(obj->AddRef(), 1u);

    IUnknown* unk = nullptr;
    ASSERT_EQ(obj->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    // COM compares objects by their IUnknown pointer, so it must be one fixed address: here that
    // of the ISample base, the first entry in the map.
    EXPECT_EQ(static_cast<void*>(unk), static_cast<void*>(static_cast<ISample*>(obj)));
    IDispatch* disp = nullptr;
    ASSERT_EQ(obj->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
    EXPECT_EQ(static_cast<void*>(disp), static_cast<void*>(unk));
    ISupportErrorInfo* sei = nullptr;
    ASSERT_EQ(obj->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_ISample), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    // Starts as a non-null value to show that a failed query writes null to its result.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(obj->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // One from AddRef and one from each of the three successful queries; the refused one adds
    // nothing.
    EXPECT_EQ(obj->m_dwRef, 4);
    sei->Release();
    disp->Release();
    unk->Release();
    // The method table: position 7 is the first method after IDispatch's.
    using AddFn = HRESULT (*)(void*, LONG, LONG, LONG*);
    // The object's first word at its ISample address points to the method table. The cast matters,
    // since other bases of CSample have tables of their own.
    void** table = *reinterpret_cast<void***>(static_cast<ISample*>(obj));
    LONG sum = 0;
    EXPECT_EQ(reinterpret_cast<AddFn>(table[7])(static_cast<ISample*>(obj), 2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);
    // Starts at 9 so that the 0 below is known to have been written by the call.
    UINT count = 9;
    // The base is named because the event part has an Invoke of its own. Without type information
    // the ISample side reports a count of 0 and knows no member by DISPID.
    EXPECT_EQ(obj->IDispatchImpl::GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(obj->IDispatchImpl::Invoke(1, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND);
    // The fourth and last reference: the object is destroyed, which also drops the module's lock
    // and lets it unload.
    EXPECT_EQ(obj->Release(), 0u);
    EXPECT_EQ(g_module.DllCanUnloadNow(), S_OK);
}

TEST_F(ClassLibrary, ClassFactoryFromTheModule)
{
    void* p = nullptr;
    EXPECT_EQ(g_module.DllGetClassObject(CLSID_Sample, IID_IClassFactory, nullptr), E_POINTER);
    // An interface id stands in for a class id that the object table does not hold.
    EXPECT_EQ(g_module.DllGetClassObject(IID_ISample, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    IClassFactory* f1 = nullptr;
    IClassFactory* f2 = nullptr;
    ASSERT_EQ(g_module.DllGetClassObject(CLSID_Sample, IID_IClassFactory, reinterpret_cast<void**>(&f1)), S_OK);
    ASSERT_EQ(g_module.DllGetClassObject(CLSID_Sample, IID_IClassFactory, reinterpret_cast<void**>(&f2)), S_OK);
    // Both requests get the same factory object, each with a reference of its own, hence the two
    // releases at the end.
    EXPECT_EQ(f1, f2);
    // A factory is no lock of its own; LockServer is.
    EXPECT_EQ(g_module.GetLockCount(), 0);
    EXPECT_EQ(f1->LockServer(TRUE), S_OK);
    EXPECT_EQ(g_module.DllCanUnloadNow(), S_FALSE);
    EXPECT_EQ(f1->LockServer(FALSE), S_OK);

    ISample* s = nullptr;
    // Unlike CComObject's CreateInstance, the factory returns the object with one reference, so a
    // single Release destroys it.
    ASSERT_EQ(f1->CreateInstance(nullptr, IID_ISample, reinterpret_cast<void**>(&s)), S_OK);
    EXPECT_EQ(g_alive, 1);
    LONG sum = 0;
    s->Add(40, 2, &sum);
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(s->Release(), 0u);

    // Aggregation: the inner object's IUnknown calls go to the outer one.
    CComObject<CSample>* outer = nullptr;
    ASSERT_EQ(CComObject<CSample>::CreateInstance(&outer), S_OK);
    outer->AddRef();
    IUnknown* inner = nullptr;
    // An aggregated object may only be asked for IUnknown at creation, because the outer object
    // needs the inner one's own IUnknown to control its life.
    EXPECT_EQ(f1->CreateInstance(static_cast<ISample*>(outer), IID_ISample, reinterpret_cast<void**>(&inner)),
              CLASS_E_NOAGGREGATION);
    ASSERT_EQ(f1->CreateInstance(static_cast<ISample*>(outer), IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    // The outer and the inner object; the refused attempt above left none behind.
    EXPECT_EQ(g_alive, 2);
    ISample* viaInner = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_ISample, reinterpret_cast<void**>(&viaInner)), S_OK);
    EXPECT_EQ(outer->m_dwRef, 2); // the inner interface counts on the outer object
    // Must come before the inner object goes: this pointer leads into the inner object, although
    // its reference is counted on the outer one.
    viaInner->Release();
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(outer->Release(), 0u);

    f2->Release();
    f1->Release();
}

TEST_F(ClassLibrary, RegistrationForMachineAndUser)
{
    // Without a command line the classes are written for the machine, under HKLM.
    ASSERT_EQ(g_module.DllRegisterServer(), S_OK);
    std::string self = plat_com_detail::modulePath();
    EXPECT_EQ(NS_PLAT::ComRegistry::value(
                  "HKLM\\Software\\Classes\\CLSID\\{0A1B2C3D-0000-4000-8000-000000000003}\\InprocServer32"),
              self);
    EXPECT_EQ(
        NS_PLAT::ComRegistry::value("HKLM\\Software\\Classes\\TypeLib\\{0A1B2C3D-0000-4000-8000-000000000004}\\1.0"),
        "EventsLib");
    ASSERT_EQ(g_module.DllUnregisterServer(), S_OK);
    EXPECT_FALSE(NS_PLAT::ComRegistry::classesKeyExists("Sample.Obj"));

    // The command must be the whole word "user" in any case. A longer or shorter word, or null,
    // means registration for the machine.
    struct Case {
        const OLECHAR* cmd;
        bool perUser;
    } cases[] = {{OLESTR("user"), true},      {OLESTR("USER"), true}, {OLESTR("User"), true},
                 {OLESTR("username"), false}, {OLESTR("use"), false}, {nullptr, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(g_module.DllInstall(TRUE, c.cmd), S_OK);
        // The class must appear in one of the two places and be absent from the other.
        EXPECT_EQ(NS_PLAT::ComRegistry::value("HKCU\\Software\\Classes\\Sample.Obj\\CLSID").has_value(), c.perUser);
        EXPECT_EQ(NS_PLAT::ComRegistry::value("HKLM\\Software\\Classes\\Sample.Obj\\CLSID").has_value(), !c.perUser);
        // Removal takes the same command as the registration, so that it works on the same half of
        // the registry. m_bPerUser must be false again afterwards, or the next case would inherit
        // the user setting.
        ASSERT_EQ(g_module.DllInstall(FALSE, c.cmd), S_OK);
        EXPECT_FALSE(NS_PLAT::ComRegistry::classesKeyExists("Sample.Obj"));
        EXPECT_FALSE(g_module.m_bPerUser);
    }
}

// Calls the sink the way an event source does and checks how arguments are matched to handler
// parameters.
TEST_F(ClassLibrary, EventSinkPartDispatchesByDispid)
{
    CComObject<CSample>* obj = nullptr;
    ASSERT_EQ(CComObject<CSample>::CreateInstance(&obj), S_OK);
    obj->AddRef();
    _IDispEvent* events = obj;
    EXPECT_EQ(static_cast<void*>(obj->GetDispEventPointer()), static_cast<void*>(events));
    // The part answers for itself and holds no references.
    void* same = nullptr;
    ASSERT_EQ(events->_LocDEQueryInterface(DIID_IEvents, &same), S_OK);
    EXPECT_EQ(same, static_cast<void*>(events));
    // Still the single reference from AddRef above, so the pointer in same must not be released.
    EXPECT_EQ(obj->m_dwRef, 1);

    // Owned by the test and freed once at the end. The VARIANTs and their copies below only borrow
    // it, so none of them may be cleared.
    BSTR text = SysAllocString(OLESTR("hello"));
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = text;
    DISPPARAMS one{args, nullptr, 1, 0};
    // The event library is not registered yet.
    EXPECT_EQ(events->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr),
              TYPE_E_LIBNOTREGISTERED);
    ASSERT_EQ(NS_PLAT::RegisterTypeLibDesc(*CTestModule::GetTypeLibDesc(), PLAT_COM_TEST_TYPELIB, false), S_OK);
    // The same call that failed before now succeeds, so an earlier failed lookup is not held
    // against the sink.
    EXPECT_EQ(events->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(obj->lastText, "hello");
    // No entry for the DISPID: nothing happens.
    obj->lastText.clear();
    EXPECT_EQ(events->Invoke(9, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(obj->lastText, "");
    // Positional arguments come last-first.
    args[1].vt = VT_I4;
    // The last element is the first parameter: args[1] is the LONG 7 and args[0] the string,
    // giving "7:hello".
    args[1].lVal = 7;
    DISPPARAMS two{args, nullptr, 2, 0};
    EXPECT_EQ(events->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &two, nullptr, nullptr, nullptr), S_FALSE);
    EXPECT_EQ(obj->lastText, "7:hello");
    // Named arguments carry their position.
    VARIANT named[2];
    named[0] = args[1]; // position 0
    named[1] = args[0]; // position 1
    DISPID positions[2] = {0, 1};
    DISPPARAMS byName{named, positions, 2, 2};
    obj->lastText.clear();
    EXPECT_EQ(events->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &byName, nullptr, nullptr, nullptr), S_FALSE);
    EXPECT_EQ(obj->lastText, "7:hello");
    // Wrong types and missing arguments.
    DISPPARAMS swapped{named, nullptr, 2, 0};
    // The same array without positions is read last-first, so the string in named[1] meets the
    // LONG parameter.
    EXPECT_EQ(events->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &swapped, nullptr, nullptr, nullptr),
              DISP_E_TYPEMISMATCH);
    // The only argument counts as the first parameter, and a string does not fit the LONG there.
    EXPECT_EQ(events->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr), DISP_E_TYPEMISMATCH);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(events->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_PARAMNOTFOUND);
    // Three arguments for the one parameter of OnText: a surplus is refused, not ignored.
    VARIANT three[3] = {args[0], args[0], args[0]};
    DISPPARAMS tooMany{three, nullptr, 3, 0};
    EXPECT_EQ(events->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &tooMany, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // A handler without arguments.
    obj->lastText.clear();
    EXPECT_EQ(events->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(obj->lastText, "ping");
    EXPECT_EQ(events->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr), DISP_E_BADPARAMCOUNT);
    SysFreeString(text);
    EXPECT_EQ(obj->Release(), 0u);
}

TEST_F(ClassLibrary, SmartPointer)
{
    ComSmartPtr<ISample> p;
    EXPECT_FALSE(p);
    try {
        LONG sum;
        // Going through an empty pointer throws before any call is made, so sum is never written.
        p->Add(1, 2, &sum);
        FAIL() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_POINTER);
    }
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // A name missing from the registry and a GUID text one digit short both count as a bad class
    // string. A well-formed id gets past that step and fails only because the class is not
    // registered in this test's registry.
    EXPECT_EQ(p.CreateInstance("No.Such.Server"), CO_E_CLASSSTRING);
    EXPECT_EQ(p.CreateInstance("{0A1B2C3D-0000-4000-8000-00000000000}"), CO_E_CLASSSTRING);
    EXPECT_EQ(p.CreateInstance("{0A1B2C3D-0000-4000-8000-000000000003}"), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(p);
    CoUninitialize();

    CComObject<CSample>* obj = nullptr;
    ASSERT_EQ(CComObject<CSample>::CreateInstance(&obj), S_OK);
    {
        // Takes a reference of its own on the object, which starts at zero.
        ComSmartPtr<ISample> a(obj);
        EXPECT_EQ(obj->m_dwRef, 1);
        ComSmartPtr<ISample> b = a;
        EXPECT_EQ(obj->m_dwRef, 2);
        // A move hands the reference over, so the count stays at 2 and b is left empty.
        ComSmartPtr<ISample> c = std::move(b);
        EXPECT_EQ(obj->m_dwRef, 2);
        c = nullptr;
        EXPECT_EQ(obj->m_dwRef, 1);
        // Drops the last reference and destroys the object; obj must not be used from here on.
        a.Release();
        EXPECT_FALSE(a);
    }
    EXPECT_EQ(g_alive, 0);
}

} // namespace

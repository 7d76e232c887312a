#pragma once
// Helpers of the simulator's tests: a temporary registry, raw calls on the
// server object and a recording sink.

#include "core_readfile.h"
#include "plat_childprocess.h"
#include "plat_com_runtime.h"
#include "plat_com_text.h"
#include "plat_process.h"
#include "core_tempdir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace wpsimtest {

// The folder of the staged programs.
inline const std::string kBin = std::string(PORTWELL_STAGE_DIR) + "/bin";

// IID of the server interface, written out here on purpose: the tests pin
// the simulator's identity and method positions independently of any header
// that declares the server interface.
inline constexpr IID kServerIid = NS_PLAT::guidLiteral("{BF3EBC54-109D-4668-8834-C03B62DF7537}");

// Calls the method at `pos` of the object's method table.
template <class... A>
HRESULT slot(void* obj, int pos, A... args)
{
    using Fn = HRESULT (*)(void*, A...);
    return reinterpret_cast<Fn>((*static_cast<void***>(obj))[pos])(obj, args...);
}

// A staged program's path.
inline std::string stagedProgram(const std::string& name)
{
    return kBin + "/" + name + PORTWELL_EXE_SUFFIX;
}

// Runs a program with added environment variables; answers its exit code (-1
// when it did not start or end normally) and its output (standard output and
// error together).
inline int runTool(const std::string& program, const std::vector<std::string>& args, std::string* output,
                   const std::vector<std::pair<std::string, std::string>>& environment = {})
{
    NS_PLAT::ProgramStart start;
    start.program = program;
    start.args = args;
    start.environment = environment;
    const NS_PLAT::ChildRun r = NS_PLAT::runProgram(start);
    if (output) *output = r.out;
    if (!r.ran) return -1;
    for (int code = 0; code < 256; ++code)
        if (NS_PLAT::childExitedWith(r, code)) return code;
    return -1;
}

// A temporary folder (0700) with the registry file of the test.
class TempRegistry {
public:
    TempRegistry()
    {
        dir = coretest::makeTempDir(::testing::TempDir() + "wpsim_test_");
        if (dir.empty()) std::abort();
        registry = dir + "/registry.reg";
        if (!NS_PLAT::setEnvironment("PORTWELL_REGISTRY", registry)) std::abort();
    }
    ~TempRegistry()
    {
        NS_PLAT::removeEnvironment("PORTWELL_REGISTRY");
        coretest::removeTree(dir);
        std::error_code ec;
        if (std::filesystem::exists(dir, ec) || ec) std::abort();
    }
    std::string dir;
    std::string registry;
};

using coretest::readFile;

// The sink as the bridge's sink looks to WinPak: IDispatch, then the
// event-text handler (7) and the server-error handler (8).
class RecordingSink : public IDispatch {
public:
    HRESULT QueryInterface(REFIID iid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG Release() override { return static_cast<ULONG>(--refs); }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    virtual HRESULT OnEventText(BSTR text)
    {
        texts.push_back(text == nullptr ? std::string("<null>") : NS_PLAT::bstrToUtf8(text));
        return S_OK;
    }
    virtual HRESULT OnServerError()
    {
        ++serverErrors;
        return S_OK;
    }

    int refs = 1; // the test's own
    std::vector<std::string> texts;
    int serverErrors = 0;
};

} // namespace wpsimtest

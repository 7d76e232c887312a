// The registry file, key tables and type-library keys.

#include "plat_com_registry.h"

#include "plat_com_runtime.h"
#include "core_tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using NS_PLAT::ComRegistry;

// Runs the file-backed registry through scripts, single values and type-library keys, each test on
// its own file in a temporary directory named by PORTWELL_REGISTRY. Tests write through
// ComRegistry and then check either the values read back or the raw text of the file, which shows
// that a refused operation left it untouched. Some place a file by hand or change its mode to see
// it refused. Class lookups such as CLSIDFromProgID work on the same file, so they follow its
// state.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_dir = coretest::makeTempDir("/tmp/plat_com_registry_");
        ASSERT_FALSE(d_dir.empty());
        d_file = d_dir + "/registry.reg";
        setenv("PORTWELL_REGISTRY", d_file.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("PORTWELL_REGISTRY");
        std::string cmd = "rm -rf '" + d_dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Returns the raw content for before-and-after comparisons; a file that does not exist yet
    // gives an empty string.
    std::string fileText() const
    {
        std::ifstream in(d_file);
        std::ostringstream os;
        os << in.rdbuf();
        return os.str();
    }
    // The inner block closes the stream, so the text is on disk before the mode changes. The
    // explicit chmod makes the mode independent of the process's umask.
    void writeFile(const std::string& text, mode_t mode)
    {
        {
            std::ofstream out(d_file);
            out << text;
        }
        ASSERT_EQ(chmod(d_file.c_str(), mode), 0);
    }

    std::string d_dir;
    std::string d_file;
};

// Covers the script grammar in one piece: default and named values, nested keys, NoRemove and
// ForceRemove, quoted names, a number, and the escapes for a quote and a percent sign. It needs
// replacements for both MODULE and EXTRA.
const char kScript[] = "HKCR\n"
                       "{\n"
                       "  Sample.Thing = s 'Sample class'\n"
                       "  {\n"
                       "    CLSID = s '{11111111-2222-3333-4444-555555555555}'\n"
                       "  }\n"
                       "  NoRemove CLSID\n"
                       "  {\n"
                       "    ForceRemove {11111111-2222-3333-4444-555555555555} = s 'Sample class'\n"
                       "    {\n"
                       "      InprocServer32 = s '%MODULE%'\n"
                       "      {\n"
                       "        val ThreadingModel = s 'Apartment'\n"
                       "      }\n"
                       "      'Quoted Name' = s 'it''s 100%% %EXTRA%'\n"
                       "      Count = d '42'\n"
                       "    }\n"
                       "  }\n"
                       "}\n";

TEST_F(Registry, FilePathComesFromTheEnvironment)
{
    EXPECT_EQ(ComRegistry::filePath(), d_file);
}

TEST_F(Registry, ScriptRegistersAndRemoves)
{
    std::map<std::string, std::string> repl = {{"MODULE", "/opt/x/libsample.so"}, {"EXTRA", "more"}};
    // The third argument chooses between registering and removing, the fourth between the user's
    // classes and the machine's.
    ASSERT_EQ(ComRegistry::runScript(kScript, repl, true, false), S_OK);
    EXPECT_EQ(ComRegistry::classesValue("Sample.Thing\\CLSID"), "{11111111-2222-3333-4444-555555555555}");
    const std::string key = "CLSID\\{11111111-2222-3333-4444-555555555555}";
    EXPECT_EQ(ComRegistry::classesValue(key + "\\InprocServer32"), "/opt/x/libsample.so");
    // Written as InprocServer32 and ThreadingModel: key and value names are found regardless of
    // case.
    EXPECT_EQ(ComRegistry::classesValue(key + "\\inprocserver32", "threadingmodel"), "Apartment");
    // The doubled quote becomes one, %% becomes a percent sign and %EXTRA% becomes "more".
    EXPECT_EQ(ComRegistry::classesValue(key + "\\Quoted Name"), "it's 100% more");
    EXPECT_EQ(ComRegistry::classesValue(key + "\\Count"), "42");
    // HKCR in a script lands under the machine's classes here, and the empty name stands for a
    // key's default value.
    EXPECT_EQ(ComRegistry::value("HKLM\\Software\\Classes\\" + key, ""), "Sample class");
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"Sample.Thing", &clsid), S_OK);
    EXPECT_EQ(NS_PLAT::guidToString(clsid), "{11111111-2222-3333-4444-555555555555}");

    struct stat st {};
    ASSERT_EQ(stat(d_file.c_str(), &st), 0);
    // The file must be created for its owner alone, since one that others can write is refused on
    // the next access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Something another server put under CLSID stays on removal.
    ASSERT_EQ(ComRegistry::setValue("HKCR\\CLSID\\{99999999-2222-3333-4444-555555555555}", "", "other"), S_OK);
    // A stray key under ForceRemove goes with it.
    ASSERT_EQ(ComRegistry::createKey("HKCR\\" + key + "\\Stray"), S_OK);
    // Removal runs the same script. Keys of its own go with all they contain, while CLSID stays
    // because of NoRemove, along with the other server's entry.
    ASSERT_EQ(ComRegistry::runScript(kScript, repl, false, false), S_OK);
    EXPECT_FALSE(ComRegistry::classesKeyExists(key));
    EXPECT_FALSE(ComRegistry::classesKeyExists("Sample.Thing"));
    EXPECT_TRUE(ComRegistry::classesKeyExists("CLSID"));
    EXPECT_EQ(ComRegistry::classesValue("CLSID\\{99999999-2222-3333-4444-555555555555}"), "other");
    EXPECT_EQ(CLSIDFromProgID(u"Sample.Thing", &clsid), CO_E_CLASSSTRING);
}

TEST_F(Registry, ForceRemoveReplacesOldContent)
{
    std::map<std::string, std::string> repl = {{"MODULE", "/a.so"}, {"EXTRA", ""}};
    // A leftover from an earlier registration: ForceRemove must empty the class key before the new
    // content is written.
    ASSERT_EQ(ComRegistry::createKey("HKCR\\CLSID\\{11111111-2222-3333-4444-555555555555}\\Old"), S_OK);
    ASSERT_EQ(ComRegistry::runScript(kScript, repl, true, false), S_OK);
    EXPECT_FALSE(ComRegistry::classesKeyExists("CLSID\\{11111111-2222-3333-4444-555555555555}\\Old"));
}

TEST_F(Registry, BadScriptChangesNothing)
{
    // Gives the file some content, so that the comparison at the end would notice a change.
    ASSERT_EQ(ComRegistry::setValue("HKCU\\Software\\Keep", "", "1"), S_OK);
    std::string before = fileText();
    testing::internal::CaptureStderr();
    // Unknown replacement.
    EXPECT_EQ(ComRegistry::runScript(kScript, {{"MODULE", "/a.so"}}, true, false), E_INVALIDARG);
    // Syntax errors.
    EXPECT_EQ(ComRegistry::runScript("HKCR { Key = s 'unterminated }", {}, true, false), E_INVALIDARG);
    // In turn: a missing closing brace, an unknown root key and an unknown value type.
    EXPECT_EQ(ComRegistry::runScript("HKCR { Key { }", {}, true, false), E_INVALIDARG);
    EXPECT_EQ(ComRegistry::runScript("HKXX { Key }", {}, true, false), E_INVALIDARG);
    EXPECT_EQ(ComRegistry::runScript("HKCR { Key = q 'x' }", {}, true, false), E_INVALIDARG);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fileText(), before);
}

TEST_F(Registry, UserClassesOverMachineClasses)
{
    ASSERT_EQ(
        ComRegistry::runScript("HKCR { P.Id { CLSID = s '{11111111-2222-3333-4444-555555555555}' } }", {}, true, false),
        S_OK);
    // The same ProgID with another class, this time for the user. Both entries exist side by side.
    ASSERT_EQ(
        ComRegistry::runScript("HKCR { P.Id { CLSID = s '{22222222-2222-3333-4444-555555555555}' } }", {}, true, true),
        S_OK);
    EXPECT_EQ(ComRegistry::value("HKEY_CURRENT_USER\\Software\\Classes\\P.Id\\CLSID"),
              "{22222222-2222-3333-4444-555555555555}");
    // The merged view prefers the user's entry over the machine's.
    EXPECT_EQ(ComRegistry::classesValue("P.Id\\CLSID"), "{22222222-2222-3333-4444-555555555555}");
    // On removal the names in the script count, not the values, so 'x' does as well as the real
    // id. With the user's entry gone, the machine's shows through again.
    ASSERT_EQ(ComRegistry::runScript("HKCR { P.Id { CLSID = s 'x' } }", {}, false, true), S_OK);
    EXPECT_EQ(ComRegistry::classesValue("P.Id\\CLSID"), "{11111111-2222-3333-4444-555555555555}");
}

TEST_F(Registry, DumpIsSortedAndRoundTrips)
{
    // The value holds a quote, a backslash and a line break, the characters that need escaping in
    // the file. The keys are written out of order on purpose.
    ASSERT_EQ(ComRegistry::setValue("HKCU\\b", "v", "quote \" backslash \\ newline \n end"), S_OK);
    ASSERT_EQ(ComRegistry::setValue("HKCU\\A", "", "first"), S_OK);
    ASSERT_EQ(ComRegistry::setValue("HKLM\\c", "", "x"), S_OK);
    std::string text;
    ASSERT_EQ(ComRegistry::dump(text), S_OK);
    EXPECT_LT(text.find("[HKEY_CURRENT_USER\\A]"), text.find("[HKEY_CURRENT_USER\\b]"));
    EXPECT_LT(text.find("[HKEY_CURRENT_USER\\b]"), text.find("[HKEY_LOCAL_MACHINE\\c]"));
    // The dump and the stored file are the same text, so the order checked above holds for the
    // file too.
    EXPECT_EQ(text, fileText());
    EXPECT_EQ(ComRegistry::value("HKCU\\B", "V"), "quote \" backslash \\ newline \n end");
    EXPECT_EQ(ComRegistry::deleteTree("HKCU\\b"), S_OK);
    // Deleting a key that is not there is no error, but S_FALSE tells it from a real removal.
    EXPECT_EQ(ComRegistry::deleteTree("HKCU\\b"), S_FALSE);
    EXPECT_FALSE(ComRegistry::value("HKCU\\b", "v").has_value());
}

TEST_F(Registry, RefusesFilesOthersCanWrite)
{
    ASSERT_EQ(
        ComRegistry::runScript("HKCR { P.Id { CLSID = s '{11111111-2222-3333-4444-555555555555}' } }", {}, true, false),
        S_OK);
    std::string good = fileText();
    // Writable by everyone, by the group alone and by others alone: one such bit is enough for a
    // refusal.
    for (mode_t mode : {0666, 0620, 0602}) {
        ASSERT_EQ(chmod(d_file.c_str(), mode), 0);
        testing::internal::CaptureStderr();
        CLSID clsid;
        // To a reader a refused file looks like an empty registry, while a writer gets an error.
        EXPECT_EQ(CLSIDFromProgID(u"P.Id", &clsid), CO_E_CLASSSTRING);
        EXPECT_FALSE(ComRegistry::classesKeyExists("P.Id"));
        EXPECT_EQ(ComRegistry::setValue("HKCU\\x", "", "y"), E_ACCESSDENIED);
        std::string err = testing::internal::GetCapturedStderr();
        // One line for the problem, however many operations met it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("group- or world-writable"), std::string::npos) << err;
        EXPECT_NE(err.find(d_file), std::string::npos) << err;
        EXPECT_NE(ComRegistry::lastError().find("refused"), std::string::npos);
        // The failed write must not replace the refused file with a new one.
        EXPECT_EQ(fileText(), good);
    }
    ASSERT_EQ(chmod(d_file.c_str(), 0600), 0);
    // The refusal is not remembered: once the mode is right, the old content is available again in
    // the same process.
    EXPECT_TRUE(ComRegistry::classesKeyExists("P.Id"));
}

TEST_F(Registry, RefusesMalformedFiles)
{
    // In turn: a value without quotes, a value before the first key, an unknown root key, and a
    // dword of nine digits where 32 bits take at most eight.
    for (const char* text : {"[HKEY_LOCAL_MACHINE\\a]\n@=unquoted\n", "@=\"outside a key\"\n", "[NOWHERE\\a]\n",
                             "[HKEY_LOCAL_MACHINE\\a]\n\"n\"=dword:123456789\n"}) {
        writeFile(text, 0600);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ComRegistry::classesKeyExists("a"));
        // A write must fail as well, because saving over a file that could not be read would lose
        // its content.
        EXPECT_EQ(ComRegistry::setValue("HKLM\\b", "", "c"), E_ACCESSDENIED);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("refused"), std::string::npos) << text;
        EXPECT_EQ(fileText(), text);
    }
}

TEST_F(Registry, ConcurrentWritersLoseNothing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // The threads use different keys but share one file. A writer that read the file,
            // changed its copy and saved it without keeping the others out would drop their keys,
            // and some of the 100 would be missing below.
            for (int i = 0; i < 25; ++i)
                ComRegistry::setValue("HKCU\\T" + std::to_string(t) + "\\K" + std::to_string(i), "", "v");
        });
    // Reading starts only after all writers are done.
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_TRUE(ComRegistry::value("HKCU\\T" + std::to_string(t) + "\\K" + std::to_string(i)).has_value());
}

TEST_F(Registry, TypeLibraryKeys)
{
    NS_PLAT::TypeLibDesc desc{NS_PLAT::guidLiteral("{F8EFDA04-97DF-11D3-9438-00902730004E}"),
                              "Accw",
                              1,
                              0,
                              0,
                              {{NS_PLAT::guidLiteral("{BF3EBC54-109D-4668-8834-C03B62DF7537}"), "IMTSCBServer"}}};
    BSTR path = nullptr;
    EXPECT_EQ(QueryPathOfRegTypeLib(desc.libid, 1, 0, 0, &path), TYPE_E_LIBNOTREGISTERED);
    ASSERT_EQ(NS_PLAT::RegisterTypeLibDesc(desc, "/opt/lib/libaccw.so", true), S_OK);
    EXPECT_EQ(QueryPathOfRegTypeLib(desc.libid, 1, 0, 0x409, &path), S_OK);
    EXPECT_EQ(std::u16string(path), u"/opt/lib/libaccw.so");
    // The path is a new string that belongs to the caller.
    SysFreeString(path);
    EXPECT_EQ(ComRegistry::classesValue("TypeLib\\{F8EFDA04-97DF-11D3-9438-00902730004E}\\1.0"), "Accw");
    // The interface's entry points back to its library and names the version, built from the major
    // number 1 and the minor number 0.
    EXPECT_EQ(ComRegistry::classesValue("Interface\\{BF3EBC54-109D-4668-8834-C03B62DF7537}\\TypeLib", "Version"),
              "1.0");
    // Another major version does not match the registered 1.0.
    EXPECT_EQ(QueryPathOfRegTypeLib(desc.libid, 2, 0, 0, &path), TYPE_E_LIBNOTREGISTERED);
    ASSERT_EQ(NS_PLAT::UnRegisterTypeLibDesc(desc, true), S_OK);
    EXPECT_EQ(QueryPathOfRegTypeLib(desc.libid, 1, 0, 0, &path), TYPE_E_LIBNOTREGISTERED);
    // Removal takes the interface entries as well as the library's own key.
    EXPECT_FALSE(ComRegistry::classesKeyExists("TypeLib\\{F8EFDA04-97DF-11D3-9438-00902730004E}"));
    EXPECT_FALSE(ComRegistry::classesKeyExists("Interface\\{BF3EBC54-109D-4668-8834-C03B62DF7537}"));
}

TEST_F(Registry, UnknownProgIdsAndClasses)
{
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"accw.MTSCBServer", &clsid), CO_E_CLASSSTRING);
    EXPECT_EQ(CLSIDFromProgID(u"", &clsid), CO_E_CLASSSTRING);
    // A backslash would turn the name into a path to some other key, so it must not resolve as a
    // ProgID.
    EXPECT_EQ(CLSIDFromProgID(u"CLSID\\x", &clsid), CO_E_CLASSSTRING);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(NS_PLAT::guidLiteral("{11111111-2222-3333-4444-555555555555}"), nullptr, CLSCTX_ALL,
                               IID_IUnknown, &p),
              REGDB_E_CLASSNOTREG);
    // With a server path registered, the failure moves one step on: the class is found, but its
    // file is not, which gives a different error and a message naming the file.
    ASSERT_EQ(ComRegistry::setValue("HKCR\\CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", "",
                                    d_dir + "/missing.so"),
              S_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(CoCreateInstance(NS_PLAT::guidLiteral("{11111111-2222-3333-4444-555555555555}"), nullptr, CLSCTX_ALL,
                               IID_IUnknown, &p),
              CO_E_DLLNOTFOUND);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing.so"), std::string::npos);
    CoUninitialize();
}

} // namespace

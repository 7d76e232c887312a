// keygen and fingerprint, run as the tool and compared with the openssl
// command line where the host's programs can be run from here; elsewhere
// (Windows) with the key as this program reads it.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core_tempdir.h"
#include "plat_childprocess.h"
#include "plat_process.h"
#include "vmspeer_keys.h"

namespace {

// rc stays -1 when the command could not be started or did not exit normally, so it never matches
// an expected exit code.
struct Result {
    int rc = -1;
    std::string out;
};

// A command line of the host's shell (the openssl command); rc -1 where the
// host's programs cannot be run from here.
Result host(const std::string& command)
{
    Result r;
    if (!NS_PLAT::runHostCommand(command, r.out, r.rc)) r.rc = -1;
    return r;
}

bool onWindows()
{
    return NS_PLAT::platformName().rfind("win", 0) == 0;
}

// Writes a private key in PEM, encrypted with the passphrase when one is
// given. False when it cannot be made.
bool writeKey(EVP_PKEY* key, const std::string& path, const std::string& passphrase = std::string())
{
    if (!key) return false;
    BIO* bio = BIO_new_file(path.c_str(), "w");
    const bool encrypted = !passphrase.empty();
    const bool ok =
        bio && PEM_write_bio_PrivateKey(bio, key, encrypted ? EVP_aes_128_cbc() : nullptr,
                                        encrypted ? reinterpret_cast<const unsigned char*>(passphrase.data()) : nullptr,
                                        static_cast<int>(passphrase.size()), nullptr, nullptr) == 1;
    BIO_free(bio);
    EVP_PKEY_free(key);
    return ok;
}

class VmsPeerKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tool = std::getenv("VMSPEER");
        ASSERT_NE(tool, nullptr) << "VMSPEER names the tool";
        d_tool = tool;
        d_openssl = host("openssl version >/dev/null 2>&1").rc == 0;
        if (!d_openssl && !onWindows()) GTEST_SKIP() << "no openssl command";
        d_dir = coretest::makeTempDir((std::filesystem::temp_directory_path() / "vmspeer-keys-").string());
        ASSERT_FALSE(d_dir.empty());
    }
    void TearDown() override
    {
        if (!d_dir.empty()) coretest::removeTree(d_dir);
    }
    std::string path(const char* name) const { return (d_dir / name).string(); }

    NS_PLAT::ProgramStart toolStart(const std::vector<std::string>& args) const
    {
        NS_PLAT::ProgramStart start;
        start.program = d_tool;
        start.args = args;
        return start;
    }

    // Runs the tool; out holds its standard output and standard error.
    Result run(const std::vector<std::string>& args) const
    {
        const NS_PLAT::ChildRun c = NS_PLAT::runProgram(toolStart(args));
        return Result{NS_PLAT::childExitCode(c), c.out};
    }

    // The key file's fingerprint: openssl's where it runs, else of the key
    // as this program reads it ("" when it cannot be read).
    std::string expectedFingerprint(const std::string& key) const
    {
        if (!d_openssl) {
            NS_CRYPT::RSAWrapper loaded;
            std::string error;
            return NS_VMSPEER::loadKeyFile(key, loaded, error) ? loaded.fingerprint() : std::string();
        }
        // "MD5(stdin)= aa:bb:..." in upper or lower case depending on the version.
        Result r = host("openssl pkey -in '" + key + "' -pubout -outform DER | openssl dgst -md5 -c");
        std::string fp = r.out.substr(r.out.find('=') + 1);
        fp.erase(std::remove_if(fp.begin(), fp.end(), [](unsigned char c) { return std::isspace(c); }), fp.end());
        std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char c) { return std::tolower(c); });
        return fp;
    }

    // The key's size in bits as this program reads it (0 when unreadable).
    static int keyBits(const std::string& key)
    {
        NS_CRYPT::RSAWrapper loaded;
        std::string error;
        return NS_VMSPEER::loadKeyFile(key, loaded, error) ? EVP_PKEY_get_bits(loaded.key()) : 0;
    }

    // Readable and writable by the owner alone (Windows files have no mode
    // bits: their folder's access rules apply).
    static void expectOwnerOnly(const std::string& key)
    {
        if (onWindows()) return;
        namespace fs = std::filesystem;
        EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }

    std::string d_tool;
    bool d_openssl = false;
    std::filesystem::path d_dir;
};

TEST_F(VmsPeerKeys, KeygenWritesPrivatePemThatOpensslReads)
{
    const std::string key = path("server.pem");
    Result gen = run({"keygen", "--key", key});
    ASSERT_EQ(gen.rc, 0) << gen.out;
    expectOwnerOnly(key);
    EXPECT_EQ(keyBits(key), 2048);

    if (d_openssl) {
        Result text = host("openssl pkey -in '" + key + "' -noout -text 2>&1");
        ASSERT_EQ(text.rc, 0) << text.out;
        EXPECT_NE(text.out.find("Private-Key: (2048 bit"), std::string::npos) << text.out.substr(0, 200);
        EXPECT_EQ(host("openssl rsa -in '" + key + "' -noout -check 2>&1").out.find("RSA key ok") != std::string::npos,
                  true);
    }

    // keygen prints the fingerprint; fingerprint prints it and nothing else.
    const std::string expected = expectedFingerprint(key);
    ASSERT_EQ(expected.size(), 47u) << expected;
    EXPECT_EQ(gen.out, expected + "\n");
    Result fp = run({"fingerprint", "--key", key});
    EXPECT_EQ(fp.rc, 0);
    EXPECT_EQ(fp.out, expected + "\n");
}

TEST_F(VmsPeerKeys, SecondKeygenIsRefusedUnlessForced)
{
    const std::string key = path("k.pem");
    ASSERT_EQ(run({"keygen", "--bits", "1024", "--key", key}).rc, 0);
    const std::string before = expectedFingerprint(key);

    Result again = run({"keygen", "--bits", "1024", "--key", key});
    EXPECT_EQ(again.rc, 1);
    EXPECT_NE(again.out.find("exists"), std::string::npos) << again.out;
    EXPECT_EQ(expectedFingerprint(key), before);

    Result forced = run({"keygen", "--bits", "1024", "--force", "--key", key});
    EXPECT_EQ(forced.rc, 0) << forced.out;
    EXPECT_NE(expectedFingerprint(key), before);
    EXPECT_EQ(forced.out, expectedFingerprint(key) + "\n");
    expectOwnerOnly(key);
    EXPECT_EQ(keyBits(key), 1024);
    if (d_openssl) {
        EXPECT_NE(host("openssl pkey -in '" + key + "' -noout -text").out.find("(1024 bit"), std::string::npos);
    }
}

TEST_F(VmsPeerKeys, LocalErrorsGiveExitCodeOne)
{
    std::ofstream(path("junk.pem")) << "not a key\n";
    // An encrypted key needs a passphrase the tool never asks for.
    ASSERT_TRUE(writeKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)), path("enc.pem"), "x"));
    ASSERT_TRUE(writeKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), path("ec.pem")));
    const std::vector<std::vector<std::string>> cases = {
        {"fingerprint", "--key", path("missing.pem")}, {"fingerprint", "--key", path("junk.pem")},
        {"fingerprint", "--key", path("enc.pem")},     {"fingerprint", "--key", path("ec.pem")},
        {"keygen", "--key", path("nodir/k.pem")},      {"fingerprint"},
        {"keygen", "--key", "x", "--bits", "100"},
    };
    for (const std::vector<std::string>& args : cases) {
        Result r = run(args);
        EXPECT_EQ(r.rc, 1) << args.back() << ": " << r.out;
        // One line naming the failure; usage errors add the usage line.
        EXPECT_NE(r.out.find("vmspeer: "), std::string::npos) << r.out;
        EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(path("nodir")));
}

TEST_F(VmsPeerKeys, HelpDescribesTheCommands)
{
    Result r = run({"--help"});
    EXPECT_EQ(r.rc, 0);
    for (const char* word : {"keygen", "fingerprint", "connect", "Exit codes"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    EXPECT_EQ(run({}).rc, 1);
}

// Calls the key functions directly instead of running the tool, so it needs neither VMSPEER nor
// openssl and does without the fixture.
TEST(VmsPeerKeyFile, LoadedKeyMatchesGeneratedKey)
{
    const std::string dir = coretest::makeTempDir((std::filesystem::temp_directory_path() / "vmspeer-key-").string());
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/key.pem";
    // Two separate objects: the matching fingerprints show that the key survived the trip through
    // the file.
    NS_CRYPT::RSAWrapper made, loaded;
    std::string error;
    ASSERT_TRUE(NS_VMSPEER::generateKeyFile(file, 1024, false, made, error)) << error;
    ASSERT_TRUE(NS_VMSPEER::loadKeyFile(file, loaded, error)) << error;
    EXPECT_TRUE(loaded.hasPrivate());
    EXPECT_EQ(made.fingerprint(), loaded.fingerprint());
    std::filesystem::remove(file);
}

} // namespace

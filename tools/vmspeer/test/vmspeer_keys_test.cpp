// keygen and fingerprint, run as the tool and compared with the openssl
// command line.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vmspeer_keys.h"
#include "core_tempdir.h"

namespace {

struct Result {
    int rc = -1;
    std::string out;
};

// Runs a shell command; its standard output (and standard error with err2out).
Result run(const std::string& command)
{
    Result r;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class VmsPeerKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tool = std::getenv("VMSPEER");
        ASSERT_NE(tool, nullptr) << "VMSPEER names the tool";
        d_tool = tool;
        if (run("openssl version >/dev/null 2>&1").rc != 0) GTEST_SKIP() << "no openssl command";
        d_dir = coretest::makeTempDir((std::filesystem::temp_directory_path() / "vmspeer-keys-").string());
        ASSERT_FALSE(d_dir.empty());
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!d_dir.empty()) std::filesystem::remove_all(d_dir, ec);
    }
    std::string path(const char* name) const { return (d_dir / name).string(); }
    std::string opensslFingerprint(const std::string& key) const
    {
        // "MD5(stdin)= aa:bb:..." in upper or lower case depending on the version.
        Result r = run("openssl pkey -in '" + key + "' -pubout -outform DER | openssl dgst -md5 -c");
        std::string fp = r.out.substr(r.out.find('=') + 1);
        fp.erase(std::remove_if(fp.begin(), fp.end(), [](unsigned char c) { return std::isspace(c); }), fp.end());
        std::transform(fp.begin(), fp.end(), fp.begin(), [](unsigned char c) { return std::tolower(c); });
        return fp;
    }

    std::string d_tool;
    std::filesystem::path d_dir;
};

TEST_F(VmsPeerKeys, KeygenWritesPrivatePemThatOpensslReads)
{
    const std::string key = path("server.pem");
    Result gen = run("'" + d_tool + "' keygen --key '" + key + "' 2>&1");
    ASSERT_EQ(gen.rc, 0) << gen.out;

    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Result text = run("openssl pkey -in '" + key + "' -noout -text 2>&1");
    ASSERT_EQ(text.rc, 0) << text.out;
    EXPECT_NE(text.out.find("Private-Key: (2048 bit"), std::string::npos) << text.out.substr(0, 200);
    EXPECT_EQ(run("openssl rsa -in '" + key + "' -noout -check 2>&1").out.find("RSA key ok") != std::string::npos,
              true);

    // keygen prints the fingerprint; fingerprint prints it and nothing else.
    const std::string expected = opensslFingerprint(key);
    ASSERT_EQ(expected.size(), 47u) << expected;
    EXPECT_EQ(gen.out, expected + "\n");
    Result fp = run("'" + d_tool + "' fingerprint --key '" + key + "' 2>/dev/null");
    EXPECT_EQ(fp.rc, 0);
    EXPECT_EQ(fp.out, expected + "\n");
}

TEST_F(VmsPeerKeys, SecondKeygenIsRefusedUnlessForced)
{
    const std::string key = path("k.pem");
    ASSERT_EQ(run("'" + d_tool + "' keygen --bits 1024 --key '" + key + "' >/dev/null 2>&1").rc, 0);
    const std::string before = opensslFingerprint(key);

    Result again = run("'" + d_tool + "' keygen --bits 1024 --key '" + key + "' 2>&1");
    EXPECT_EQ(again.rc, 1);
    EXPECT_NE(again.out.find("exists"), std::string::npos) << again.out;
    EXPECT_EQ(opensslFingerprint(key), before);

    Result forced = run("'" + d_tool + "' keygen --bits 1024 --force --key '" + key + "' 2>&1");
    EXPECT_EQ(forced.rc, 0) << forced.out;
    EXPECT_NE(opensslFingerprint(key), before);
    EXPECT_EQ(forced.out, opensslFingerprint(key) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(run("openssl pkey -in '" + key + "' -noout -text").out.find("(1024 bit"), std::string::npos);
}

TEST_F(VmsPeerKeys, LocalErrorsGiveExitCodeOne)
{
    std::ofstream(path("junk.pem")) << "not a key\n";
    // An encrypted key needs a passphrase the tool never asks for.
    ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes-128-cbc -pass pass:x -out '" +
                  path("enc.pem") + "' 2>/dev/null")
                  .rc,
              0);
    ASSERT_EQ(
        run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + path("ec.pem") + "' 2>/dev/null")
            .rc,
        0);
    for (const std::string& args : {std::string("fingerprint --key '") + path("missing.pem") + "'",
                                    std::string("fingerprint --key '") + path("junk.pem") + "'",
                                    std::string("fingerprint --key '") + path("enc.pem") + "'",
                                    std::string("fingerprint --key '") + path("ec.pem") + "'",
                                    std::string("keygen --key '") + path("nodir/k.pem") + "'",
                                    std::string("fingerprint"), std::string("keygen --key x --bits 100")}) {
        Result r = run("'" + d_tool + "' " + args + " </dev/null 2>&1");
        EXPECT_EQ(r.rc, 1) << args << ": " << r.out;
        // One line naming the failure; usage errors add the usage line.
        EXPECT_NE(r.out.find("vmspeer: "), std::string::npos) << r.out;
        EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(path("nodir")));
}

TEST_F(VmsPeerKeys, HelpDescribesTheCommands)
{
    Result r = run("'" + d_tool + "' --help");
    EXPECT_EQ(r.rc, 0);
    for (const char* word : {"keygen", "fingerprint", "connect", "Exit codes"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    EXPECT_EQ(run("'" + d_tool + "' 2>/dev/null").rc, 1);
}

TEST(VmsPeerKeyFile, LoadedKeyMatchesGeneratedKey)
{
    const std::string dir = coretest::makeTempDir((std::filesystem::temp_directory_path() / "vmspeer-key-").string());
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/key.pem";
    NS_CRYPT::RSAWrapper made, loaded;
    std::string error;
    ASSERT_TRUE(NS_VMSPEER::generateKeyFile(file, 1024, false, made, error)) << error;
    ASSERT_TRUE(NS_VMSPEER::loadKeyFile(file, loaded, error)) << error;
    EXPECT_TRUE(loaded.hasPrivate());
    EXPECT_EQ(made.fingerprint(), loaded.fingerprint());
    std::filesystem::remove(file);
}

} // namespace

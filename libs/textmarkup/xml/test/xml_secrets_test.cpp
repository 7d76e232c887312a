// A login password must never reach a log line or standard error, whatever
// the document that carries it. Every log type goes to the console in a child
// process, whose standard output and error are then searched.

#include "core_childprocess.h"
#include "core_compressor.h"
#include "xml_testsupport.h"
#include "xml_xnode.h"

using NS_XML::XNode;
using namespace MarkupTest;

namespace {

// Loads login documents that carry this password in a child process with console logging on, then
// searches everything the child printed. The documents cover XML, JSON and compressed input, both
// well formed and broken at various points. In each round exercise() loads one, dumps it with only
// the username shown, saves it, then loads and dumps the result again. The parent process demands
// proof that logging took place before it looks for the password.
const std::string PASSWORD = "Zq7-Hunter2-pw";

std::vector<std::string> documents()
{
    const std::string pw = PASSWORD;
    std::vector<std::string> docs = {
        "<root><username>alice</username><password>" + pw + "</password></root>",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><username>alice</username><password>" + pw +
            "\xC3</password></root>",
        "<root><username>alice</username><password>" + pw + "</passw",
        "<root><username>alice</username><password>&x;" + pw + "</password></root>",
        "<root password=\"" + pw + "\"><username>alice</username></root>",
        "<root><username>alice</username><password>" + pw + "</password><bad name>1</bad name></root>",
        "<root><xmlbad>" + pw + "</xmlbad></root>",
        "{\"username\":\"alice\",\"password\":\"" + pw + "\"}",
        "{\"username\":\"alice\",\"password\":\"" + pw + "\xC3\"}",
        "{\"username\":\"alice\",\"password\":\"\\u00e9" + pw + "\"}",
        "{\"username\":\"alice\",\"password\":\"" + pw + "\"",
        "{\"username\":\"alice\",\"password\":\"" + pw + "\",}",
        "{\"username\":\"alice\",\"password\":\"" + pw + "\" x}",
        "{\"username\":\"alice\",\"password\":" + pw + "}",
        "{\"username\":\"alice\",\"password\":\"" + pw + "\\q\"}",
        "{\"username\":\"alice\",\"password\":[\"" + pw + "\",[1]]}",
        "{\"username\":\"alice\",\"p\":{\"password\":\"" + pw + "\",\"x\":tru}}",
    };
    // Index 7 is the well-formed JSON login. An entry added before it would change what gets
    // compressed.
    GUniqueBuf packed = NS_CORE::Compressor::compress(view(docs[7]));
    docs.push_back(str(packed));
    std::string cut = str(packed);
    // Dropping the last four bytes gives a compressed block with a broken end.
    cut.resize(cut.size() - 4);
    docs.push_back(cut);
    return docs;
}

// Runs every document through the tree with all output on; the child's exit
// code, 0.
int exercise()
{
    // Failed checks must print their own messages here, since those are part of the output to be
    // searched.
    NS_CORE::Assert::setFailureHandler(&NS_CORE::Assert::failDefault);
    NS_CORE::Assert::clearAbort();
    NS_CORE::Assert::setAssertLevel(1);
    for (NS_CORE::LogType t : {NS_CORE::CRIT, NS_CORE::WARN, NS_CORE::INFO, NS_CORE::NORM})
        NS_CORE::MasterLogger::setConsole(t, true);
    LOGW(NS_CORE::INFO, "exercise starts");
    for (const std::string& d : documents()) {
        XNode n("");
        n.load(view(d));
        n.dumpElided(NS_CORE::INFO, {"username"});
        (void)n.child("username").text();
        (void)n.child("password").toInt();
        (void)n.child("missing").toInt();
        GUniqueBuf saved = n.save();
        XNode again("");
        again.load(saved.view());
        // The second dump uses another log type and a tree that went through save(), which may
        // differ from the first after a failed load.
        again.dumpElided(NS_CORE::WARN, {"username"});
    }
    LOGW(NS_CORE::INFO, "exercise ends");
    // Empties the stdio buffers so that no logged text is missing from the search when the child
    // ends.
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}

} // namespace

TEST(SecretsTest, PasswordNeverReachesLogsOrStandardError)
{
    // Running in a child keeps the console and handler settings away from the other tests.
    const pwtest::ChildResult r = pwtest::runChild(&exercise);
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;

    const std::string output = r.out + r.err;
    // The run did log: reports, warnings and elided dumps are all there.
    EXPECT_NE(output.find("exercise ends"), std::string::npos);
    EXPECT_NE(output.find("falling back to legacy JSON ()"), std::string::npos);
    EXPECT_NE(output.find("failed loading legacy JSON"), std::string::npos);
    EXPECT_NE(output.find("invalid UTF-8 in a text of"), std::string::npos);
    EXPECT_NE(output.find("username = 'alice'"), std::string::npos);
    EXPECT_NE(output.find("password = <hidden>"), std::string::npos);
    EXPECT_EQ(output.find(PASSWORD), std::string::npos) << output;
    // Also catches a password that was quoted in part, which the search for the whole text would
    // miss.
    EXPECT_EQ(output.find("Hunter"), std::string::npos);
}

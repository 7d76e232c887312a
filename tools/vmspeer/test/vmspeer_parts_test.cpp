// The tool's building blocks: option parsing, the documents it sends and
// reads, the JSON line writer and the password sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vmspeer_documents.h"
#include "vmspeer_jsonline.h"
#include "vmspeer_options.h"
#include "vmspeer_password.h"
#include "xml_xnode.h"
#include "core_tempdir.h"
#include "plat_process.h"

namespace NS_VMSPEER {
namespace {

// Returns a copy that owns its bytes, so a test may pass in a temporary such as the result of
// buildLogin and keep using the text afterwards.
std::string text(const GUniqueBuf& buf)
{
    return std::string(buf.view().toStringView());
}

// Takes the arguments by value because the program name has to be put in front: parseOptions
// expects the layout of main's argv, with the first real argument at index 1. No null pointer
// closes the array, so the count is the only bound the parser gets.
bool parse(std::vector<const char*> args, Options& out, std::string& error)
{
    args.insert(args.begin(), "vmspeer");
    return parseOptions(static_cast<int>(args.size()), args.data(), out, error);
}

TEST(VmsPeerOptions, ConnectWithEveryOption)
{
    Options o;
    std::string error;
    // Every value here differs from the one the Defaults test expects, so an option that was
    // accepted but not stored would show. The option --command comes twice, and its values must
    // add up in order, not replace each other.
    ASSERT_TRUE(parse({"connect",
                       "--key",
                       "k.pem",
                       "--host",
                       "10.1.2.3",
                       "--port",
                       "4000",
                       "--source",
                       "127.0.0.2",
                       "--user",
                       "op",
                       "--password-env",
                       "PW",
                       "--command",
                       "12:lock",
                       "--command",
                       "-7:8:30",
                       "--seconds",
                       "2.5",
                       "--json",
                       "--mode",
                       "raw",
                       "--hello-version",
                       "3",
                       "--hello-min",
                       "2",
                       "--no-heartbeat",
                       "--heartbeat-ms",
                       "200"},
                      o, error))
        << error;
    EXPECT_EQ(o.command, Options::Command::Connect);
    EXPECT_EQ(o.keyFile, "k.pem");
    EXPECT_EQ(o.host, "10.1.2.3");
    EXPECT_EQ(o.port, 4000);
    EXPECT_EQ(o.source, "127.0.0.2");
    EXPECT_EQ(o.user, "op");
    EXPECT_EQ(o.passwordEnv, "PW");
    ASSERT_EQ(o.commands.size(), 2u);
    // "12:lock" has no seconds part and names the command, which becomes number 5. "-7:8:30" gives
    // the command as a number and adds 30 seconds; its leading minus belongs to the id and does
    // not make the value an option.
    EXPECT_EQ(o.commands[0].id, 12);
    EXPECT_EQ(o.commands[0].command, 5);
    EXPECT_EQ(o.commands[1].id, -7);
    EXPECT_EQ(o.commands[1].command, 8);
    EXPECT_EQ(o.commands[1].seconds, 30);
    EXPECT_DOUBLE_EQ(o.seconds, 2.5);
    EXPECT_TRUE(o.json);
    EXPECT_EQ(o.mode, PrefixMode::Raw);
    EXPECT_EQ(o.helloVersion, 3u);
    EXPECT_EQ(o.helloMin, 2u);
    EXPECT_FALSE(o.heartbeat);
    EXPECT_EQ(o.heartbeatMs, 200u);
}

TEST(VmsPeerOptions, Defaults)
{
    Options o;
    std::string error;
    ASSERT_TRUE(parse({"connect", "--key", "k.pem"}, o, error)) << error;
    EXPECT_EQ(o.host, "127.0.0.1");
    EXPECT_EQ(o.port, 34500);
    // No number of seconds was given, and the default shows that by being negative. A command line
    // cannot ask for the same with -1, which UsageErrors expects to be refused.
    EXPECT_LT(o.seconds, 0);
    EXPECT_EQ(o.mode, PrefixMode::Encrypted);
    EXPECT_EQ(o.helloVersion, 1u);
    EXPECT_EQ(o.helloMin, 0u);
    EXPECT_TRUE(o.heartbeat);
    EXPECT_EQ(o.heartbeatMs, 20000u);
    // The same Options object goes through a second parse, now for another command, and the values
    // checked next are those of keygen.
    ASSERT_TRUE(parse({"keygen", "--key", "k.pem"}, o, error)) << error;
    EXPECT_EQ(o.bits, 2048);
    EXPECT_FALSE(o.force);
    // Without encryption no key is needed.
    EXPECT_TRUE(parse({"connect", "--mode", "legacy"}, o, error)) << error;
}

TEST(VmsPeerOptions, HelpAnywhere)
{
    Options o;
    std::string error;
    // A request for help wins over whatever else is wrong or missing: "connect --help" gives no
    // key and still parses. It counts in any position, also after complete options.
    for (auto args : std::vector<std::vector<const char*>>{
             {"--help"}, {"help"}, {"-h"}, {"connect", "--help"}, {"keygen", "--key", "k", "--help"}}) {
        ASSERT_TRUE(parse(args, o, error)) << args[0];
        EXPECT_EQ(o.command, Options::Command::Help);
    }
    // This looks for words that must occur somewhere in the help. The next test goes the other
    // way, from the options listed in the help to the parser, so together they catch an option
    // missing from the help and one that exists only there.
    const std::string help = helpText();
    for (const char* word :
         {"keygen",         "fingerprint",    "connect",  "--key",  "--bits",          "--force",
          "--host",         "--port",         "--source", "--user", "--password-env",  "--password-file",
          "--command",      "--seconds",      "--json",   "--mode", "--hello-version", "--hello-min",
          "--no-heartbeat", "--heartbeat-ms", "--verbose"})
        EXPECT_NE(help.find(word), std::string::npos) << word;
}

// Every option the help lists under "Options of ..." is one the parser takes
// for the commands of that heading, and the help fits 80 columns.
TEST(VmsPeerOptions, HelpListsWhatTheParserTakes)
{
    // The help is read line by line with one piece of state: commands holds the commands of the
    // current heading, and while it is empty no line counts as an option.
    std::istringstream help(helpText());
    std::vector<std::string> commands;
    size_t listed = 0;
    for (std::string line; std::getline(help, line);) {
        EXPECT_LE(line.size(), 80u) << line;
        if (line.rfind("Options of ", 0) == 0) {
            commands.clear();
            // Skips the 11 characters of "Options of " and drops the last character of the line.
            // "Options of keygen:" has 18 characters, so 6 are taken from position 11, which gives
            // "keygen".
            std::string names = line.substr(11, line.size() - 12);
            if (names == "every command") names = "keygen, fingerprint, connect";
            // Splits at ", ". For "keygen, connect" the first round takes positions 0 to 5 and
            // goes on at 8; the second finds no comma, so min turns npos into the length 15, and
            // at becomes 17, which ends the loop.
            for (size_t at = 0; at < names.size();) {
                const size_t end = std::min(names.find(", ", at), names.size());
                commands.push_back(names.substr(at, end - at));
                at = end + 2;
            }
            continue;
        }
        // A blank line or the exit code section closes the list, so that later lines starting with
        // dashes are not tried as options of the last heading.
        if (line.empty() || line.rfind("Exit codes", 0) == 0) commands.clear();
        // An option line has exactly two blanks before its dashes. Lines indented further, such as
        // the continuation of a description, are passed over.
        if (commands.empty() || line.rfind("  --", 0) != 0) continue;
        // The name runs from position 2 to the next blank: in "  --key FILE" the blank is at 7, so
        // 5 characters are taken. Without a blank the length is huge and substr stops at the end
        // of the line.
        const std::string option = line.substr(2, line.find(' ', 2) - 2);
        ++listed;
        for (const std::string& command : commands) {
            Options o;
            std::string error;
            // A value that no option takes: whatever the error, it is not
            // that this option is unknown.
            if (parse({command.c_str(), option.c_str(), "?"}, o, error)) continue;
            EXPECT_EQ(error.find("unknown option '" + option + "'"), std::string::npos)
                << command << " " << option << ": " << error;
        }
    }
    // Guards the loop itself: if the headings or the indentation changed, nothing might match and
    // every check above would be skipped silently. The number counts option lines, so an option
    // listed under two headings counts twice, and a new option line in the help changes it.
    EXPECT_EQ(listed, 18u);
}

TEST(VmsPeerOptions, UsageErrors)
{
    // The arguments leave out the program name, which parse adds. The reason is only a part of the
    // expected message, so the wording around it can change.
    struct Case {
        std::vector<const char*> args;
        const char* reason;
    };
    // Each row is complete except for the one mistake it is about. The rows with a bad --command
    // therefore also give a user and a password source; without them the complaint could be "needs
    // --user" instead. Several values sit just past a limit: 65536 is one more than a 16-bit port
    // can hold, and 4294967296 is 2^32, one more than 32 bits can hold.
    const std::vector<Case> cases = {
        {{}, "no command"},
        {{"bogus"}, "unknown command"},
        {{"keygen"}, "needs --key"},
        {{"fingerprint", "--bits", "1024", "--key", "k"}, "unknown option"},
        {{"keygen", "--key", "k", "--bits", "512"}, "--bits"},
        {{"keygen", "--key", "k", "--bits", "20x"}, "--bits"},
        {{"connect", "--key"}, "needs a value"},
        {{"connect", "--key", "k", "--port", "0"}, "--port"},
        {{"connect", "--key", "k", "--port", "65536"}, "--port"},
        {{"connect", "--key", "k", "--host", ""}, "--host"},
        {{"connect", "--key", "k", "--seconds", "4000001"}, "--seconds"},
        {{"connect", "--key", "k", "--source", "1.2.3"}, "IPv4"},
        {{"connect", "--key", "k", "--user", "u"}, "needs --password-env"},
        {{"connect", "--key", "k", "--password-env", "PW"}, "needs --user"},
        {{"connect", "--key", "k", "--user", "u", "--password-env", "PW", "--password-file", "f"}, "not both"},
        {{"connect", "--key", "k", "--user", "u", "--password", "secret"}, "never given on the command line"},
        {{"connect", "--key", "k", "--command", "1:lock"}, "needs --user"},
        {{"connect", "--key", "k", "--user", "u", "--password-env", "P", "--command", "1:open"}, "unknown command"},
        {{"connect", "--key", "k", "--user", "u", "--password-env", "P", "--command", "1"}, "ID:CMD"},
        {{"connect", "--key", "k", "--user", "u", "--password-env", "P", "--command", "x:lock"}, "device id"},
        {{"connect", "--key", "k", "--user", "u", "--password-env", "P", "--command", "4294967296:lock"}, "device id"},
        {{"connect", "--key", "k", "--user", "u", "--password-env", "P", "--command", "1:8:-5"}, "seconds"},
        {{"connect", "--key", "k", "--user", "u", "--password-env", "P", "--command", "1:9"}, "unknown command"},
        {{"connect", "--key", "k", "--seconds", "-1"}, "--seconds"},
        {{"connect", "--key", "k", "--mode", "tls"}, "--mode"},
        {{"connect", "--key", "k", "--hello-version", "4294967296"}, "--hello-version"},
        {{"connect", "--key", "k", "--heartbeat-ms", "5"}, "--heartbeat-ms"},
        {{"connect", "--key", "k", "--json=1"}, "unknown option"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        // The row with no arguments needs its own branch in the message, because back() of an
        // empty vector is undefined.
        EXPECT_FALSE(parse(c.args, o, error)) << (c.args.empty() ? "" : c.args.back());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(VmsPeerCommands, NamesAndNumbers)
{
    // Zero means "no such command", so it can never be a valid number. The match is exact: the
    // names are in lower case only, and a number is a single digit from 1 to 8, which is why
    // "Lock" and "05" both give 0.
    const std::vector<std::pair<const char*, int>> table = {
        {"shunt", 1}, {"unshunt", 2}, {"energize", 3}, {"de-energize", 4},
        {"lock", 5},  {"unlock", 6},  {"pulse", 7},    {"pulse-for-seconds", 8},
        {"1", 1},     {"8", 8},       {"0", 0},        {"9", 0},
        {"Lock", 0},  {"", 0},        {"05", 0}};
    for (const auto& [name, number] : table) EXPECT_EQ(commandNumber(name), number) << name;
    // The way back from number to name has no failure result either; a number outside the table
    // gives "?", which can be printed as it is.
    EXPECT_STREQ(commandName(4), "de-energize");
    EXPECT_STREQ(commandName(9), "?");

    CommandSpec spec;
    std::string error;
    // Ids of 2^31 and above travel as their negative 32-bit form.
    ASSERT_TRUE(parseCommandSpec("4294967295:unlock", spec, error)) << error;
    EXPECT_EQ(spec.id, -1);
    // The lowest 32-bit id is accepted, and so is an explicit 0 for the seconds, here with a
    // command other than 8.
    ASSERT_TRUE(parseCommandSpec("-2147483648:7:0", spec, error)) << error;
    EXPECT_EQ(spec.id, INT32_MIN);
    EXPECT_EQ(spec.command, 7);
    // One step past each end: the id is one below the 32-bit minimum, and 2147483648 seconds is
    // 2^31, one above the maximum of a signed 32-bit number. A fourth part is refused, not
    // ignored.
    EXPECT_FALSE(parseCommandSpec("-2147483649:7", spec, error));
    EXPECT_FALSE(parseCommandSpec("1:8:2147483648", spec, error));
    EXPECT_FALSE(parseCommandSpec("1:8:3:4", spec, error));
}

TEST(VmsPeerDocuments, LoginEscapesEveryName)
{
    // The user name holds all five characters that have a predefined XML entity, and a two-byte
    // UTF-8 letter that must pass through unchanged. Searching from <root> on leaves the XML
    // declaration in front out of the comparison.
    const std::string xml = text(buildLogin("a&b<c>\"d'\xC3\xA9", "p&<>w"));
    EXPECT_NE(xml.find("<root><username>a&amp;b&lt;c&gt;&quot;d&apos;\xC3\xA9</username>"
                       "<password>p&amp;&lt;&gt;w</password></root>"),
              std::string::npos)
        << xml;
    // Read back as the service reads it.
    NS_XML::XNode doc("");
    // After load, doc stands for the root element itself, so username and password are its direct
    // children. The round trip shows that the escaping is undone exactly once.
    ASSERT_TRUE(doc.load(GBufView(xml)));
    EXPECT_EQ(doc.child("username").text(), "a&b<c>\"d'\xC3\xA9");
    EXPECT_EQ(doc.child("password").text(), "p&<>w");
}

TEST(VmsPeerDocuments, Command)
{
    // The values are id, command and seconds in that order; the seconds travel in the element
    // called time.
    CommandSpec spec{-12, 8, 30};
    const std::string xml = text(buildCommand(spec));
    EXPECT_NE(xml.find("<root><id>-12</id><command>8</command><time>30</time></root>"), std::string::npos) << xml;
}

TEST(VmsPeerDocuments, CredentialTexts)
{
    std::string error;
    // A tab is allowed although it is a control character, and so are letters outside ASCII as
    // long as their UTF-8 is valid.
    EXPECT_TRUE(checkCredentialText("J\xC3\xB6rg\tx", "user name", error));
    // The second argument says what the text is and becomes the start of the message. The byte
    // 0x01 is refused here, and 0xFF below because it never occurs in UTF-8.
    EXPECT_FALSE(checkCredentialText("a\x01", "password", error));
    EXPECT_EQ(error, "password holds a control character");
    EXPECT_FALSE(checkCredentialText("secret\xFF", "password", error));
    // The reason never quotes the text.
    EXPECT_EQ(error.find("secret"), std::string::npos);
}

TEST(VmsPeerDocuments, DeviceDecoding)
{
    NS_XML::XNode doc("");
    // The document is built with the XML library, so its escaping of the name and the decoder's
    // reading are checked against each other.
    doc.addChild("Name", std::string("Door & <Gate> \xC3\x9F"));
    doc.addChild("Id", -5);
    doc.addChild("Type", 2);
    doc.addChild("Status", 801);
    const GUniqueBuf xml = doc.save();
    Device device;
    std::string error;
    ASSERT_TRUE(decodeDevice(xml, device, error)) << error;
    EXPECT_EQ(device.name, "Door & <Gate> \xC3\x9F");
    EXPECT_EQ(device.id, -5);
    EXPECT_EQ(device.type, 2);
    EXPECT_EQ(device.status, 801);

    struct Case {
        const char* xml;
        const char* reason;
    };
    // Each document has one defect, so only one reason can apply: no text, a root that is not
    // closed, a missing element, a word in place of a number, and 2^32, which does not fit 32
    // bits.
    const std::vector<Case> bad = {
        {"", "not a markup document"},
        {"<root><Name>x</Name>", "not a markup document"},
        {"<root><Id>1</Id><Type>1</Type><Status>1</Status></root>", "no Name"},
        {"<root><Name>x</Name><Type>1</Type><Status>1</Status></root>", "no Id"},
        {"<root><Name>x</Name><Id>1</Id><Type>one</Type><Status>1</Status></root>", "Type is not"},
        {"<root><Name>x</Name><Id>1</Id><Type>1</Type><Status>4294967296</Status></root>", "Status is not"},
    };
    // The device still holds the values decoded above; after a failure only the result and the
    // reason are looked at.
    for (const Case& c : bad) {
        EXPECT_FALSE(decodeDevice(GBufView(std::string_view(c.xml)), device, error)) << c.xml;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

TEST(VmsPeerJson, Escaping)
{
    // Two inputs are built with an explicit length; for "a\0b" this is necessary, since the
    // constructor would otherwise stop at the zero byte. The slash stays as it is, while DEL
    // (0x7f) is escaped although JSON does not ask for it. Each bad byte gives its own U+FFFD (EF
    // BF BD), so the three bytes of a surrogate give three.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {std::string("\n\r\t\b\f\x01\x1f\x7f", 8), "\"\\n\\r\\t\\b\\f\\u0001\\u001f\\u007f\""},
        {std::string("a\0b", 3), "\"a\\u0000b\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        // Bytes outside valid UTF-8: a lone continuation, a cut sequence, an
        // overlong form, a surrogate, a code point above U+10FFFF.
        {"\x80", "\"\xEF\xBF\xBD\""},
        {"a\xC3", "\"a\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(JsonLine::quote(in), out);
    // The border of Unicode: F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80 would
    // be U+110000.
    EXPECT_TRUE(JsonLine::isValidUtf8("\xF4\x8F\xBF\xBF"));
    EXPECT_FALSE(JsonLine::isValidUtf8("\xF4\x90\x80\x80"));
}

TEST(VmsPeerJson, Fields)
{
    // The name given to the constructor becomes the first field, and the others follow in the
    // order of the calls, which can be chained.
    JsonLine line("received");
    line.add("type", 3)
        .add("name", std::string("x"))
        .add("id", static_cast<int64_t>(INT32_MIN))
        .addBool("ok", true)
        .addNull("none");
    EXPECT_EQ(line.str(), "{\"event\":\"received\",\"type\":3,\"name\":\"x\",\"id\":-2147483648,\"ok\":true,"
                          "\"none\":null}");
}

class VmsPeerPassword : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_dir = coretest::makeTempDir((std::filesystem::temp_directory_path() / "vmspeer-pw-").string());
        ASSERT_FALSE(d_dir.empty());
    }
    void TearDown() override { coretest::removeTree(d_dir); }
    // Binary mode keeps "\r\n" and "\n" as written on every platform. The stream is a temporary
    // that closes at the end of its statement, so the content is in the file before the path is
    // returned.
    std::string write(const std::string& name, const std::string& content)
    {
        const std::string path = (d_dir / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::filesystem::path d_dir;
};

TEST_F(VmsPeerPassword, FromFileFirstLine)
{
    // The password is the first line without its end, be that "\n" or "\r\n", or the whole file if
    // it has no line end. Blanks belong to it. An empty file or line is no error: it gives an
    // empty password.
    const std::vector<std::pair<std::string, std::string>> table = {{"s3cret\n", "s3cret"},
                                                                    {"s3cret\r\nsecond\n", "s3cret"},
                                                                    {"no end", "no end"},
                                                                    {"\n", ""},
                                                                    {"", ""},
                                                                    {" blanks kept \n", " blanks kept "}};
    // Numbers the files p0, p1 and so on, so no row can read what an earlier one left behind.
    int n = 0;
    for (const auto& [content, expected] : table) {
        std::string out, error;
        ASSERT_TRUE(passwordFromFile(write("p" + std::to_string(n++), content), out, error)) << error;
        EXPECT_EQ(out, expected);
    }
    std::string out, error;
    EXPECT_FALSE(passwordFromFile((d_dir / "missing").string(), out, error));
    EXPECT_NE(error.find("missing"), std::string::npos);
}

TEST_F(VmsPeerPassword, FromEnvironment)
{
    // The environment belongs to the whole process, so the variable has a name of its own and is
    // removed again before the lookup that must fail.
    ASSERT_TRUE(NS_PLAT::setEnvironment("VMSPEER_TEST_PW", "from env"));
    std::string out, error;
    ASSERT_TRUE(passwordFromEnv("VMSPEER_TEST_PW", out, error));
    EXPECT_EQ(out, "from env");
    ASSERT_TRUE(NS_PLAT::removeEnvironment("VMSPEER_TEST_PW"));
    EXPECT_FALSE(passwordFromEnv("VMSPEER_TEST_PW", out, error));
    EXPECT_NE(error.find("VMSPEER_TEST_PW"), std::string::npos);
    // wipe must leave an empty string, not one of the old length with its characters overwritten.
    wipe(out);
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace NS_VMSPEER

// The dispatch guard: what a throwing callback leads to under each policy.

#include <stdexcept>
#include <string>
#include <vector>

#include "kern_dispatchguard_inline.h"
#include "kern_testsupport.h"

using NS_KERN::CaughtException;

namespace {

// Checks a guard that runs a callable, catches whatever it throws, logs one line at the level its
// policy names and returns true only when the callable came back normally. A table goes through
// the policies and kinds of throw, and a second test counts how often the function that makes the
// log text is called.
class DispatchGuardTest : public kerntest::Capture {};

struct Case {
    const char* name;
    CaughtException policy;
    int thrown; // 0 nothing, 1 a std::exception, 2 an int
    bool returned;
    const char* line; // the one line expected, empty for none
};

TEST_F(DispatchGuardTest, EachPolicyLogsAtItsLevelAndReportsTheThrow)
{
    const Case cases[] = {
        {"returns", CaughtException::CRIT_AND_GO_ON, 0, true, ""},
        {"std crit", CaughtException::CRIT_AND_GO_ON, 1, false, "[CRIT] Site::fn - from obj: peer data"},
        {"other crit", CaughtException::CRIT_AND_GO_ON, 2, false, "[CRIT] Site::fn - from obj: unknown"},
        {"std warn", CaughtException::WARN_AND_END, 1, false, "[WARN] Site::fn - from obj: peer data"},
        {"other warn", CaughtException::WARN_AND_END, 2, false, "[WARN] Site::fn - from obj: unknown"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the count of one line below belongs to this case alone.
        kerntest::lines().clear();
        int ran = 0;
        const bool returned = NS_KERN::dispatchGuarded(
            c.policy, "Site::fn",
            [&] {
                // Counted before the throw, so a throwing case also shows exactly one run.
                ++ran;
                if (c.thrown == 1) throw std::runtime_error("peer data");
                // An int has no what(), so the text function gets null and its answer becomes
                // "from obj: unknown".
                if (c.thrown == 2) throw 42;
            },
            [](const char* what) { return std::string("from obj: ") + (what ? what : "unknown"); });
        EXPECT_EQ(ran, 1) << c.name;
        EXPECT_EQ(returned, c.returned) << c.name;
        if (*c.line) {
            ASSERT_EQ(kerntest::lines().size(), 1u) << c.name;
            EXPECT_EQ(kerntest::lines()[0], c.line) << c.name;
        } else {
            EXPECT_TRUE(kerntest::lines().empty()) << c.name;
        }
    }
    EXPECT_TRUE(kerntest::reports().empty());
}

TEST_F(DispatchGuardTest, TextIsMadeOnlyForAThrowAtAnEnabledLevel)
{
    int made = 0;
    auto text = [&](const char*) {
        ++made;
        return std::string("x");
    };
    EXPECT_TRUE(NS_KERN::dispatchGuarded(
        CaughtException::CRIT_AND_GO_ON, "f", [] {}, text));
    EXPECT_EQ(made, 0);
    const bool wasOn = NS_CORE::MasterLogger::isEnabled(NS_CORE::WARN);
    NS_CORE::MasterLogger::setEnabled(NS_CORE::WARN, false);
    EXPECT_FALSE(NS_KERN::dispatchGuarded(
        CaughtException::WARN_AND_END, "f", [] { throw std::logic_error("e"); }, text));
    NS_CORE::MasterLogger::setEnabled(NS_CORE::WARN, wasOn);
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(kerntest::lines().empty());
}

TEST_F(DispatchGuardTest, CaughtRunsForEveryThrowWhateverTheLevel)
{
    const bool wasOn = NS_CORE::MasterLogger::isEnabled(NS_CORE::WARN);
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        NS_CORE::MasterLogger::setEnabled(NS_CORE::WARN, on);
        std::vector<std::string> caught;
        auto keep = [&](const char* what) { caught.push_back(what ? what : "(none)"); };
        auto text = [](const char*) { return std::string("x"); };
        EXPECT_TRUE(NS_KERN::dispatchGuarded(
            CaughtException::WARN_AND_END, "f", [] {}, text, keep));
        EXPECT_FALSE(NS_KERN::dispatchGuarded(
            CaughtException::WARN_AND_END, "f", [] { throw std::runtime_error("peer data"); }, text, keep));
        EXPECT_FALSE(NS_KERN::dispatchGuarded(
            CaughtException::WARN_AND_END, "f", [] { throw 42; }, text, keep));
        EXPECT_EQ(caught, (std::vector<std::string>{"peer data", "(none)"}));
        EXPECT_EQ(kerntest::lines().size(), on ? 2u : 0u);
        kerntest::lines().clear();
    }
    NS_CORE::MasterLogger::setEnabled(NS_CORE::WARN, wasOn);
}

} // namespace

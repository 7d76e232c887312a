// Owner back-pointers and callback holders: loops, deletion inside a call,
// finalised links.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_callback_inline.h"
#include "core_checkcapture.h"
#include "core_owner_inline.h"

namespace {

// Upper points at Lower and Lower's link points back at Upper, so one has to be declared early.
// Upper::up uses members of Lower and is therefore defined after both.
struct Lower;

struct Upper {
    int calls = 0;
    int downs = 0;
    Lower* lower = nullptr;
    bool reenter = false;
    bool destroyLower = false;
    void up(int v);
    void down(const std::string&) { ++downs; }
};

struct Lower {
    NS_CORE::Owner<Upper> owner;
    explicit Lower(Upper* u) : owner(u) {}
};

// The count goes up before anything else, so a nested call that got through would show as a second
// count. With destroyLower set, the object whose link is running this very call is deleted, so
// lower must then come from new.
void Upper::up(int)
{
    ++calls;
    if (reenter) lower->owner.call(&Upper::up, 2);
    if (destroyLower) {
        delete lower;
        lower = nullptr;
    }
}

class Guards : public pwtest::CheckCapture {};

// The outer call reaches up, which counts 1 and calls back through the same link. That inner call
// is refused with one report, so calls stays at 1, while the outer call still answers true.
TEST_F(Guards, NestedCallIsRefused)
{
    Upper u;
    Lower l(&u);
    u.lower = &l;
    u.reenter = true;
    EXPECT_TRUE(l.owner.call(&Upper::up, 1));
    EXPECT_EQ(u.calls, 1);
    EXPECT_EQ(messages(), std::vector<std::string>{"loop in callback"});
    // Without this the next call would nest again and add a second loop report.
    u.reenter = false;
    EXPECT_TRUE(l.owner.call(&Upper::up, 1)); // the guard is idle again
    EXPECT_EQ(u.calls, 2);
}

// There is no delete at the end because up has already destroyed the Lower. The link has to notice
// that it died during its own call, which gives two reports in this order.
TEST_F(Guards, OwnerDestroyedInsideItsCall)
{
    Upper u;
    u.lower = new Lower(&u);
    u.destroyLower = true;
    u.lower->owner.call(&Upper::up, 1);
    EXPECT_EQ(u.calls, 1);
    EXPECT_EQ(messages(), (std::vector<std::string>{"deleted in callback", "0"}));
}

TEST_F(Guards, FinalisedAndUnsetLinksReachNobody)
{
    Upper u;
    Lower l(&u);
    // The final call is still delivered, so downs becomes 1. The link is closed only towards later
    // calls.
    EXPECT_TRUE(l.owner.callAndFinalise(&Upper::down, std::string("gone")));
    EXPECT_EQ(u.downs, 1);
    EXPECT_TRUE(l.owner.isFinalised());
    EXPECT_FALSE(l.owner.call(&Upper::up, 1));
    EXPECT_EQ(u.calls, 0);
    EXPECT_EQ(messages(), std::vector<std::string>{""});
    // This check has an empty message, so the condition text is what tells it apart from others.
    EXPECT_EQ(pwtest::reports().back().condition, "!isFinalised()");

    pwtest::reports().clear();
    // A finalised link refuses a new owner even when it is the same object as before.
    l.owner.setOwner(&u);
    EXPECT_EQ(messages(), std::vector<std::string>{"trying to set owner after finalised"});

    pwtest::reports().clear();
    NS_CORE::Owner<Upper> unset(nullptr);
    EXPECT_FALSE(unset.hasBeenSet());
    EXPECT_FALSE(unset.call(&Upper::up, 1));
    // Stops the test here if nothing was reported, since back() on an empty list is undefined.
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(pwtest::reports().back().condition, "hasBeenSet()");

    pwtest::reports().clear();
    // Setting null is reported but does not spoil the link: the real owner set next is accepted.
    // calls ends at 1 because both earlier refusals never reached up.
    unset.setOwner(nullptr);
    EXPECT_EQ(messages(), std::vector<std::string>{"setting owner to null"});
    unset.setOwner(&u);
    EXPECT_TRUE(unset.call(&Upper::up, 1));
    EXPECT_EQ(u.calls, 1);
}

TEST_F(Guards, CallbackHolder)
{
    int got = 0;
    NS_CORE::Callback<void(uint32_t, uint32_t)>* holder = nullptr;
    // The lambda captures holder by reference and reads it only when called, after the assignment
    // is done. One pass adds 2 + 3 = 5; a nested pass that ran would have added 2 more.
    holder = new NS_CORE::Callback<void(uint32_t, uint32_t)>([&](uint32_t a, uint32_t b) {
        got += static_cast<int>(a + b);
        holder->call(1u, 1u); // nested: refused
    });
    EXPECT_TRUE(holder->call(2u, 3u));
    EXPECT_EQ(got, 5);
    EXPECT_EQ(messages(), std::vector<std::string>{"loop in callback"});
    delete holder;

    pwtest::reports().clear();
    // A holder destroyed by its own function: the function still finishes.
    auto big = std::make_shared<std::string>(200, 'x');
    // big is captured by value, so the function owns a second reference. Reading it after the
    // delete works only if the holder keeps the function alive until it returns.
    holder = new NS_CORE::Callback<void(uint32_t, uint32_t)>([&, big](uint32_t, uint32_t) {
        delete holder;
        holder = nullptr;
        got = static_cast<int>(big->size());
    });
    holder->call(0u, 0u);
    EXPECT_EQ(got, 200);
    EXPECT_EQ(messages(), (std::vector<std::string>{"deleted in callback", "0"}));
    EXPECT_EQ(big.use_count(), 1); // the function was destroyed after the call

    pwtest::reports().clear();
    NS_CORE::Callback<void(uint32_t, uint32_t)> empty;
    EXPECT_FALSE(empty.call(1u, 2u));
    EXPECT_EQ(pwtest::reports().back().condition, "hasBeenSet()");
}

struct Thrower {
    int calls = 0;
    void fail()
    {
        ++calls;
        throw std::runtime_error("peer data");
    }
    void ok() { ++calls; }
};

// Both counts of zero reports are taken after the inner scopes close, so they cover the
// destructors too. In the first block fail and ok each add one call, giving 2, and finalising
// takes effect even though the final call throws.
TEST_F(Guards, ExceptionFromACallLeavesTheGuardIdle)
{
    Thrower t;
    {
        NS_CORE::Owner<Thrower> guard(&t);
        EXPECT_THROW(guard.call(&Thrower::fail), std::runtime_error);
        // The guard is idle again: no "loop in callback", and its destructor
        // neither reports nor touches the frame of the finished call.
        EXPECT_TRUE(guard.call(&Thrower::ok));
        EXPECT_EQ(t.calls, 2);
        EXPECT_THROW(guard.callAndFinalise(&Thrower::fail), std::runtime_error);
        EXPECT_TRUE(guard.isFinalised());
    }
    EXPECT_EQ(count(), 0u);

    int calls = 0;
    {
        // Captured by reference, so clearing it later turns the same stored function into one that
        // succeeds.
        bool fail = true;
        NS_CORE::Callback<void(uint32_t, uint32_t)> holder([&](uint32_t, uint32_t) {
            ++calls;
            if (fail) throw std::runtime_error("peer data");
        });
        EXPECT_THROW(holder.call(1u, 2u), std::runtime_error);
        fail = false;
        EXPECT_TRUE(holder.call(1u, 2u));
    }
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(count(), 0u);
}

} // namespace

namespace {

// Each holder reports its checks at its own file, one line per check, so that
// the exclusion list can name any one of them.
TEST_F(Guards, ChecksAreReportedAtTheHoldersOwnSites)
{
    struct Reported {
        std::string file;
        int line;
    };
    // Copies the newest report, so it has to be read before another check is provoked.
    auto last = [] { return Reported{pwtest::reports().back().file, pwtest::reports().back().line}; };

    Upper u;
    Lower l(&u);
    u.lower = &l;
    u.reenter = true;
    l.owner.call(&Upper::up, 1);
    const Reported ownerLoop = last();
    NS_CORE::Owner<Upper> unset(nullptr);
    unset.call(&Upper::up, 1);
    const Reported ownerNeverSet = last();
    unset.setOwner(nullptr);
    const Reported ownerNull = last();

    NS_CORE::Callback<void(uint32_t, uint32_t)>* holder = nullptr;
    holder = new NS_CORE::Callback<void(uint32_t, uint32_t)>([&](uint32_t, uint32_t) { holder->call(1u, 1u); });
    holder->call(0u, 0u);
    delete holder;
    const Reported callbackLoop = last();
    NS_CORE::Callback<void(uint32_t, uint32_t)> empty;
    empty.call(1u, 2u);
    const Reported callbackNeverSet = last();

    for (const Reported& r : {ownerLoop, ownerNeverSet, ownerNull}) EXPECT_EQ(r.file, "core_owner_inline");
    for (const Reported& r : {callbackLoop, callbackNeverSet}) EXPECT_EQ(r.file, "core_callback_inline");
    // The three owner checks are compared pairwise and the two callback checks with each other.
    // Lines of different files need no comparison, as the file name already separates them.
    EXPECT_NE(ownerLoop.line, ownerNeverSet.line);
    EXPECT_NE(ownerLoop.line, ownerNull.line);
    EXPECT_NE(ownerNeverSet.line, ownerNull.line);
    EXPECT_NE(callbackLoop.line, callbackNeverSet.line);
    for (const Reported& r : {ownerLoop, ownerNeverSet, ownerNull, callbackLoop, callbackNeverSet})
        EXPECT_GT(r.line, 0);
}

} // namespace

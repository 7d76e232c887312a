// Descriptor interest and dispatch: deferred removal and revival during a
// walk, order, double registration, disabling, exceptions, and the active
// socket wrapper.

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core_smartsocket.h"
#include "kern_descriptorinterface.h"
#include "kern_stddescriptormanager.h"
#include "kern_stdkernel.h"
#include "kern_tactivesocket.h"
#include "kern_testsupport.h"
#include "plat_socket.h"

using kerntest::countLines;
using kerntest::hasLine;
using kerntest::hasReport;
using kerntest::reports;
using NS_KERN::SOCKET;

namespace ktest {

// Feeds descriptor sets with made-up ready sets, so that most tests need no real socket:
// dispatch() walks the set and calls the notifiers, and Notifier records each pair of descriptor
// and type before it runs an optional callback that changes the registrations in the middle of the
// walk. Notifiers are not handed a manager but use the one that exists, so the fixture builds it
// first. The later tests use socket pairs under a StdKernel, which brings its own manager, to
// check the real loop and TActiveSocket.
struct Notifier : NS_KERN::DescriptorInterface {
    std::function<void(SOCKET, uint32_t)> fn;
    std::vector<std::pair<SOCKET, uint32_t>> seen;
    void handleDescriptor(SOCKET fd, uint32_t type) override
    {
        seen.emplace_back(fd, type);
        // Must stay the last step: the callback may delete this object, after which no member may
        // be touched.
        if (fn) fn(fd, type);
    }
};

} // namespace ktest

using ktest::Notifier;

class DescriptorTest : public kerntest::Capture {
protected:
    void SetUp() override
    {
        Capture::SetUp();
        d_manager = std::make_unique<NS_KERN::StdDescriptorManager>();
    }
    void TearDown() override
    {
        d_manager.reset();
        Capture::TearDown();
    }
    static NS_PLAT::FdSet ready(std::initializer_list<SOCKET> fds)
    {
        NS_PLAT::FdSet s;
        for (SOCKET fd : fds) s.add(fd);
        return s;
    }
    NS_KERN::DescriptorSet& readSet() { return d_manager->readSet(); }
    std::unique_ptr<NS_KERN::StdDescriptorManager> d_manager;
};

TEST_F(DescriptorTest, HandlerRemovingItsOwnDescriptorDoesNotHideLaterOnes)
{
    Notifier a, b;
    a.fn = [&](SOCKET fd, uint32_t) { a.removeReadDescriptor(fd); };
    a.addReadDescriptor(10);
    b.addReadDescriptor(11);
    b.addReadDescriptor(12);
    readSet().dispatch(ready({12, 10, 11}));
    EXPECT_EQ(a.seen.size(), 1u);
    EXPECT_EQ(b.seen, (std::vector<std::pair<SOCKET, uint32_t>>{{11, 1}, {12, 1}})); // ascending
    EXPECT_EQ(readSet().size(), 2u);
    EXPECT_FALSE(readSet().fdSet().contains(10));
    EXPECT_EQ(readSet().highestSocket(), 12);
    EXPECT_TRUE(reports().empty());
}

TEST_F(DescriptorTest, HandlerRemovingALaterDescriptorPreventsItsReport)
{
    Notifier a, b;
    // 21 is already in the ready set handed to dispatch(), so its registration has to be looked at
    // again when its turn comes.
    a.fn = [&](SOCKET, uint32_t) { b.removeReadDescriptor(21); };
    a.addReadDescriptor(20);
    b.addReadDescriptor(21);
    readSet().dispatch(ready({20, 21}));
    EXPECT_TRUE(b.seen.empty());
    EXPECT_EQ(readSet().size(), 1u);
}

TEST_F(DescriptorTest, RemoveThenAddDuringAWalkRevivesWithoutWarning)
{
    Notifier a;
    a.fn = [&](SOCKET fd, uint32_t) {
        // The removal is only deferred while the walk runs, so the add that follows meets the old
        // entry. It has to revive that entry instead of warning about a duplicate, and the end of
        // the walk must not drop it.
        a.removeReadDescriptor(fd);
        a.addReadDescriptor(fd);
    };
    a.addReadDescriptor(30);
    readSet().dispatch(ready({30}));
    EXPECT_EQ(readSet().notifier(30), &a);
    EXPECT_EQ(countLines("already exists"), 0);
    readSet().dispatch(ready({30}));
    EXPECT_EQ(a.seen.size(), 2u);
}

TEST_F(DescriptorTest, RegisteringTwiceWarnsOnceAndKeepsOneEntry)
{
    Notifier a;
    a.addReadDescriptor(40);
    a.addReadDescriptor(40);
    EXPECT_EQ(readSet().size(), 1u);
    EXPECT_EQ(readSet().fdSet().count(), 1u);
    EXPECT_EQ(countLines("^\\[WARN\\] KERN::DescriptorSet::addDescriptor\\(40,0x[0-9a-f]+\\) - already exists with "
                         "notifier 0x[0-9a-f]+$"),
              1);
}

TEST_F(DescriptorTest, DisableDispatchStopsTheWalkUntilEnabled)
{
    Notifier a, b;
    a.fn = [&](SOCKET, uint32_t) { d_manager->disableDispatch(); };
    a.addReadDescriptor(50);
    b.addReadDescriptor(51);
    readSet().dispatch(ready({50, 51}));
    EXPECT_TRUE(b.seen.empty());
    // Dispatching stays off after the walk that was cut short. Neither this call nor the next one
    // may reach a handler, so a still has one call afterwards.
    d_manager->writeSet().dispatch(ready({50, 51}));
    readSet().dispatch(ready({50, 51}));
    EXPECT_EQ(a.seen.size(), 1u);
    d_manager->enableDispatch();
    // Without this the handler of a would switch dispatching off again, and b would be missed in
    // the last walk too.
    a.fn = nullptr;
    readSet().dispatch(ready({50, 51}));
    EXPECT_EQ(a.seen.size(), 2u);
    EXPECT_EQ(b.seen.size(), 1u);
}

TEST_F(DescriptorTest, RemovingAnUnregisteredDescriptorIsReported)
{
    Notifier a, b;
    a.removeWriteDescriptor(60);
    EXPECT_TRUE(hasReport("^type=2,fd=60,n=0x[0-9a-f]+$"));
    a.addReadDescriptor(61);
    // The descriptor is registered, but by a. A notifier can withdraw only its own interest, so
    // this is reported and the entry of a stays.
    b.removeReadDescriptor(61);
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_EQ(readSet().notifier(61), &a);
}

TEST_F(DescriptorTest, DestroyingANotifierRemovesAllItsInterests)
{
    {
        Notifier a;
        a.addReadDescriptor(70);
        a.addWriteDescriptor(70);
        // Each kind of interest has its own set: 70 stands in two of them and 71 in the third, and
        // the destructor has to clear all three.
        a.addExceptionDescriptor(71);
    }
    EXPECT_EQ(readSet().size() + d_manager->writeSet().size() + d_manager->exceptionSet().size(), 0u);
    EXPECT_EQ(readSet().fdSet().count(), 0u);
}

TEST_F(DescriptorTest, NotifierDeletedInItsHandlerIsRemovedAfterTheWalk)
{
    auto a = std::make_unique<Notifier>();
    Notifier b;
    // Destroys the notifier while its own handler runs. Its second descriptor, 81, is also ready,
    // so the walk must skip it rather than call the dead object, and then still reach 82.
    a->fn = [&](SOCKET, uint32_t) { a.reset(); };
    a->addReadDescriptor(80);
    a->addReadDescriptor(81);
    b.addReadDescriptor(82);
    readSet().dispatch(ready({80, 81, 82}));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.seen.size(), 1u);
    EXPECT_EQ(readSet().size(), 1u);
}

TEST_F(DescriptorTest, ExceptionFromAHandlerIsLoggedAndTheWalkGoesOn)
{
    Notifier a, b;
    a.fn = [&](SOCKET fd, uint32_t) {
        a.removeReadDescriptor(fd);
        throw std::runtime_error("bad peer");
    };
    a.addReadDescriptor(90);
    b.addReadDescriptor(91);
    readSet().dispatch(ready({90, 91}));
    EXPECT_EQ(b.seen.size(), 1u);
    EXPECT_TRUE(hasLine("^\\[CRIT\\] .*descriptor 90 .*ktest::Notifier: bad peer$"));
    EXPECT_FALSE(readSet().isDispatching());
    EXPECT_EQ(readSet().size(), 1u); // the deferred removal was carried out
}

TEST_F(DescriptorTest, DescriptorRecordFormsCheckTheirFlags)
{
    Notifier a;
    NS_KERN::Descriptor d;
    a.addReadDescriptor(d); // no socket
    EXPECT_EQ(reports().size(), 1u);
    d.d_fd = 100;
    a.addReadDescriptor(d);
    a.addReadDescriptor(d); // already set
    EXPECT_EQ(reports().size(), 2u);
    EXPECT_TRUE(d.d_read);
    a.removeWriteDescriptor(d); // not set
    EXPECT_EQ(reports().size(), 3u);
    a.removeReadDescriptor(d);
    EXPECT_FALSE(d.d_read);
    EXPECT_EQ(readSet().size(), 0u);
}

TEST_F(DescriptorTest, NotifierWithoutManager)
{
    // The notifier is created after the manager is gone. Its add is reported at once, while the
    // warning comes from its destructor at the end of the block.
    d_manager.reset();
    {
        Notifier a;
        a.addReadDescriptor(5);
        EXPECT_EQ(reports().size(), 1u);
    }
    EXPECT_TRUE(hasLine("^\\[WARN\\] KERN::DescriptorInterface::~DescriptorInterface - destroyed but no manager$"));
}

// Through the loop and the real wait ---------------------------------------------

TEST_F(DescriptorTest, ReadIsReportedBeforeWrite)
{
    d_manager.reset();
    NS_KERN::StdKernel kernel(0, nullptr);
    kernel.setCatchSignals(false);
    SOCKET sv[2];
    ASSERT_EQ(NS_PLAT::socketPair(sv), 0);
    ASSERT_EQ(NS_PLAT::sendSocket(sv[1], "x", 1, 0), 1);
    Notifier n;
    n.fn = [&](SOCKET, uint32_t) { kernel.setStillRunning(false); };
    n.addWriteDescriptor(sv[0]);
    n.addReadDescriptor(sv[0]);
    kernel.run();
    EXPECT_EQ(n.seen, (std::vector<std::pair<SOCKET, uint32_t>>{{sv[0], 1}, {sv[0], 2}}));
    n.removeReadDescriptor(sv[0]);
    n.removeWriteDescriptor(sv[0]);
    NS_PLAT::closesocket(sv[0]);
    NS_PLAT::closesocket(sv[1]);
}

// Active sockets ------------------------------------------------------------------

class ActiveSocketTest : public kerntest::Capture {
protected:
    void SetUp() override
    {
        Capture::SetUp();
        ASSERT_EQ(NS_PLAT::socketPair(d_sv), 0);
    }
    void TearDown() override
    {
        if (d_sv[1] != INVALID_SOCKET) NS_PLAT::closesocket(d_sv[1]);
        Capture::TearDown();
    }
    SOCKET d_sv[2] = {INVALID_SOCKET, INVALID_SOCKET};
};

TEST_F(ActiveSocketTest, InterestsRegisterOnceAndFollowTheSocket)
{
    NS_KERN::StdKernel kernel(0, nullptr);
    auto* dm = static_cast<NS_KERN::StdDescriptorManager*>(NS_KERN::DescriptorManager::descriptorManager());
    const size_t base = dm->readSet().size(); // the kernel's own
    {
        NS_KERN::TActiveSocket s;
        s.setFunc([](NS_KERN::SocketEvent) {});
        s.setSocket(NS_CORE::SmartSocket(d_sv[0]));
        s.enable(NS_KERN::SocketEvent::READ);
        s.enable(NS_KERN::SocketEvent::READ);
        s.enable(NS_KERN::SocketEvent::WRITE);
        EXPECT_EQ(dm->readSet().size(), base + 1);
        EXPECT_TRUE(s.isWaitingOnRead());
        s.disable(NS_KERN::SocketEvent::EXCEPTION); // not registered: nothing
        SOCKET other[2];
        ASSERT_EQ(NS_PLAT::socketPair(other), 0);
        NS_PLAT::closesocket(other[1]);
        s.setSocket(NS_CORE::SmartSocket(other[0]));
        EXPECT_FALSE(NS_PLAT::isOpenSocket(d_sv[0])); // the old socket is closed
        EXPECT_EQ(dm->readSet().size(), base);
        EXPECT_EQ(dm->writeSet().size(), 0u);
        EXPECT_FALSE(s.isWaitingOnRead());
        s.enable(NS_KERN::SocketEvent::READ);
        s.handleDescriptor(other[0], 0);
        EXPECT_EQ(reports().size(), 1u);
        EXPECT_EQ(reports()[0].file, "kern_tactivesocket");
        s.enable(static_cast<NS_KERN::SocketEvent>(7));
        EXPECT_EQ(reports().size(), 2u);
        const SOCKET fd = other[0];
        EXPECT_EQ(s.socket(), fd);
    }
    EXPECT_EQ(dm->readSet().size(), base);
    EXPECT_TRUE(reports().size() == 2u);
}

TEST_F(ActiveSocketTest, DetachAndAttachMovesInterestsToAnotherKernelThread)
{
    auto s = std::make_unique<NS_KERN::TActiveSocket>();
    std::vector<NS_KERN::SocketEvent> events;
    {
        NS_KERN::StdKernel kernel(0, nullptr);
        s->setFunc([&](NS_KERN::SocketEvent e) {
            events.push_back(e);
            NS_KERN::Kernel::singleton()->setStillRunning(false);
        });
        s->setSocket(NS_CORE::SmartSocket(d_sv[0]));
        s->enable(NS_KERN::SocketEvent::READ);
        s->enable(NS_KERN::SocketEvent::WRITE);
        s->detach();
        s->enable(NS_KERN::SocketEvent::READ); // detached: refused
        EXPECT_EQ(reports().size(), 1u);
    }
    ASSERT_EQ(NS_PLAT::sendSocket(d_sv[1], "x", 1, 0), 1);
    std::thread other([&] {
        NS_KERN::StdKernel kernel(0, nullptr);
        kernel.setCatchSignals(false);
        s->attach();
        EXPECT_TRUE(s->isWaitingOnRead());
        EXPECT_TRUE(s->isWaitingOnWrite());
        kernel.run();
        s.reset();
    });
    other.join();
    EXPECT_EQ(events, (std::vector<NS_KERN::SocketEvent>{NS_KERN::SocketEvent::READ, NS_KERN::SocketEvent::WRITE}));
    EXPECT_EQ(reports().size(), 1u);
}

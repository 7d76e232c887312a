// The index from timer id to slot: finds what was inserted and not erased,
// whether the id is still in the window or moved to the overflow map, and
// keeps the window in proportion to the live ids.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

#include "kern_timeridindex.h"

using NS_KERN::TimerIdIndex;

TEST(TimerIdIndex, AgreesWithAMapUnderRandomStartsAndKills)
{
    TimerIdIndex index;
    std::map<int64_t, uint32_t> model;
    std::mt19937 random(7);
    int64_t next = 1;
    // A few long-lived ids stay while a hundred thousand come and go.
    for (int i = 0; i < 100000; ++i) {
        if (model.size() < 50 || random() % 2 == 0) {
            const uint32_t slot = static_cast<uint32_t>(random() % 100000);
            index.insert(next, slot);
            model[next] = slot;
            ++next;
        } else {
            auto it = model.begin();
            // Mostly young ids; the oldest few only rarely.
            std::advance(it, static_cast<long>(model.size() > 8 ? 8 + random() % (model.size() - 8) : 0));
            index.erase(it->first);
            model.erase(it);
        }
        if (i % 997 == 0) {
            for (const auto& [id, slot] : model) ASSERT_EQ(index.find(id), slot) << id;
            ASSERT_EQ(index.size(), model.size());
        }
    }
    for (int64_t id = 1; id < next; ++id) {
        auto it = model.find(id);
        ASSERT_EQ(index.find(id), it == model.end() ? TimerIdIndex::NONE : it->second) << id;
    }
    EXPECT_EQ(index.find(next), TimerIdIndex::NONE);
    EXPECT_EQ(index.find(0), TimerIdIndex::NONE);
    // The window spans about the live ids, not every id handed out.
    EXPECT_LT(index.windowLength(), 2 * model.size() + 2048);
}

TEST(TimerIdIndex, ALongLivedIdDoesNotHoldTheWindowOpen)
{
    TimerIdIndex index;
    index.insert(1, 42);
    for (int64_t id = 2; id < 1000000; ++id) {
        index.insert(id, 7);
        index.erase(id);
    }
    EXPECT_EQ(index.find(1), 42u);
    EXPECT_EQ(index.size(), 1u);
    EXPECT_LT(index.windowLength(), 4096u);
    index.erase(1);
    EXPECT_EQ(index.find(1), TimerIdIndex::NONE);
    EXPECT_EQ(index.size(), 0u);
    index.erase(1); // erasing twice changes nothing
    EXPECT_EQ(index.size(), 0u);
}

// Status texts: every code of the table, and the default for anything else.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "rest_types.h"

namespace {

using NS_COMIF::statusText;

TEST(StatusText, KnownCodesHaveTheirTexts)
{
    const std::vector<std::pair<int, const char*>> table = {
        {200, "OK"},
        {204, "No content"},
        {206, "Part"},
        {400, "Bad request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not found"},
        {408, "Request timeout"},
        {495, "Certificate error"},
        {500, "Internal server error"},
        {900, "Link down"},
        {901, "Link timeout"},
        {902, "Corrupt"},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(statusText(code), text) << code;
}

TEST(StatusText, OtherCodesAreUnhandled)
{
    // 201, 899 and 903 lie right beside listed codes, and the last two values are the largest and
    // smallest int. The smallest is written as a subtraction because 2147483648 does not fit in an
    // int.
    for (int code : {0, -1, 999, 201, 899, 903, 2147483647, -2147483647 - 1})
        EXPECT_EQ(statusText(code), "Unhandled status") << code;
    // One stored text: the reference is the same object every time.
    EXPECT_EQ(&statusText(0), &statusText(999));
}

TEST(StatusText, FirstUseFromManyThreadsAgrees)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own element and needs no
    // lock; the elements are read after all joins.
    std::vector<const std::string*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &statusText(902); });
    for (auto& t : threads) t.join();
    // Comparing addresses shows that the threads got one stored text, not equal copies.
    for (const auto* p : seen) EXPECT_EQ(p, &statusText(902));
    EXPECT_EQ(statusText(902), "Corrupt");
}

} // namespace

// The logger under several threads: whole lines, thread numbers in order of
// first use, reconfiguration while others log, and exit while a thread logs.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core_childprocess.h"
#include "core_v2masterlogger.h"

using namespace NS_CORE;
using pwtest::runChild;

namespace NS_X {
// The member names matter: the log lines carry X::Worker::spin and X::Worker::quiet, and the
// patterns below look for them.
struct Worker {
    void spin(char tag, int n) { LOGF(CRIT, "t=%c n=%d", tag, n); }
    void quiet(int n) { LOGF(NORM, "norm %d", n); }
};
} // namespace NS_X

// Three threads log while the main thread keeps switching settings for NORM. CRIT is left alone,
// so each of its lines must arrive, whereas NORM lines may come and go.
TEST(LoggerThreads, WholeLinesWhileReconfiguring)
{
    constexpr int kLines = 10000;
    auto r = runChild([] {
        std::atomic<int> turn{0};
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        const char tags[] = {'A', 'B', 'C'};
        for (int i = 0; i < 3; ++i) {
            // The index is copied because the loop goes on changing it. The rest is captured by
            // reference, which holds because the threads are joined before these locals end.
            threads.emplace_back([&, i] {
                NS_X::Worker w;
                while (turn.load() != i) std::this_thread::yield();
                w.spin(tags[i], 0); // the first line takes the thread's number
                // Lets the next thread log its first line only after this one has, so A, B and C
                // take numbers 1, 2 and 3.
                turn.store(i + 1);
                for (int n = 1; n < kLines; ++n) {
                    w.spin(tags[i], n);
                    w.quiet(n);
                }
                done.fetch_add(1);
            });
        }
        NS_X::Worker w;
        bool on = false;
        // Keeps switching until the third worker is done, so the changes overlap with the whole
        // run of logging.
        while (done.load() < 3) {
            on = !on;
            MasterLogger::setConsole(NORM, on);
            MasterLogger::setSeverity(NORM, on ? 1 : 0);
            MasterLogger::setEnabled(LibraryLogTypes::TCPIO, on);
            w.quiet(-1);
        }
        for (auto& t : threads) t.join();
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    const std::regex crit(R"(\[CRIT\] \{([0-9]+)\} X::Worker::spin - t=([ABC]) n=([0-9]+))");
    const std::regex norm(R"(\[NORM\] (\{[0-9]+\} )?X::Worker::quiet - norm -?[0-9]+)");
    std::map<char, int> next{{'A', 0}, {'B', 0}, {'C', 0}};
    std::istringstream in(r.out);
    std::string line;
    size_t critLines = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, crit)) {
            const char tag = m[2].str()[0];
            // For tag C this expects 'C' - 'A' + 1 = 3.
            EXPECT_EQ(std::stoi(m[1].str()), tag - 'A' + 1) << line;
            EXPECT_EQ(std::stoi(m[3].str()), next[tag]) << line;
            // Continues from the number actually read, so one lost line is reported once and not
            // again for each line after it.
            next[tag] = std::stoi(m[3].str()) + 1;
            ++critLines;
        } else {
            // A line torn or mixed with another thread's text matches neither pattern and ends the
            // test here.
            ASSERT_TRUE(std::regex_match(line, norm)) << "malformed line: " << line;
        }
    }
    EXPECT_EQ(critLines, 3u * kLines);
    EXPECT_EQ(r.out.back(), '\n');
}

TEST(LoggerThreads, ExitWhileAThreadKeepsLogging)
{
    // The clash between exit and logging depends on timing, so a single run would prove little.
    for (int run = 0; run < 200; ++run) {
        auto r = runChild([] {
            std::atomic<int> lines{0};
            // The detached thread refers to a local of the child's function. That local stays
            // alive because std::exit doesn't unwind the stack.
            std::thread([&lines] {
                NS_X::Worker w;
                for (int n = 0;; ++n) {
                    w.spin('Z', n);
                    LOGWF(WARN, "warn %d", n);
                    LOGR(1, CRIT, "limited");
                    lines.fetch_add(1, std::memory_order_relaxed);
                }
            }).detach();
            while (lines.load(std::memory_order_relaxed) < 20) std::this_thread::yield();
            // Static objects are destroyed here while the other thread is still logging. A crash
            // or an abort would show as a status other than a plain exit with 0.
            std::exit(0); // what returning from main does
            return 0;
        });
        ASSERT_TRUE(r.exitedWith(0)) << "run " << run << " status " << r.status;
    }
}

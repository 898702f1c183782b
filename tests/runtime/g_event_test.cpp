/* g_event_test.cpp -- reset semantics of g_event and its release of blocked
 * waiters; what it shares with the other primitives is in g_in_flight_test. */
#include "runtime/g_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/runtime/test_clock.h"

TEST(GEvent, AutoResetSignalBeforeWaitCountsOnce) {
    g_event ev;
    ASSERT_EQ(ev.init(false, false), 0u);
    EXPECT_EQ(ev.signal(), 0u);
    EXPECT_EQ(ev.signal(), 0u);
    EXPECT_EQ(ev.wait(), 0u);
    EXPECT_EQ(ev.wait_time(20), G_ERR_TIMEOUT);

    // initially signalled: one wait consumes it
    g_event on;
    ASSERT_EQ(on.init(false, true), 0u);
    EXPECT_EQ(on.wait_time(0), 0u);
    EXPECT_EQ(on.wait_time(0), G_ERR_TIMEOUT);
}

TEST(GEvent, ManualResetStaysUntilReset) {
    g_event ev;
    ASSERT_EQ(ev.init(true, false), 0u);
    EXPECT_EQ(ev.wait_time(0), G_ERR_TIMEOUT);
    ASSERT_EQ(ev.signal(), 0u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ev.wait(), 0u);
        EXPECT_EQ(ev.wait_time(0), 0u);
    }
    EXPECT_EQ(ev.reset(), 0u);
    EXPECT_EQ(ev.wait_time(0), G_ERR_TIMEOUT);
}

TEST(GEvent, SignalReleasesBlockedWaiters) {
    struct row {
        bool manual;
        int released_by_one_signal;
    };
    for (row r : {row{false, 1}, row{true, 3}}) {
        g_event ev;
        ASSERT_EQ(ev.init(r.manual, false), 0u);
        std::atomic<int> done{0};
        std::atomic<int> started{0};
        std::vector<uint32_t> results(3, 99);
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; i++)
            waiters.emplace_back([&, i] {
                started++;
                results[i] = i == 0 ? ev.wait() : ev.wait_time(60000);
                done++;
            });
        ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
        sleep_ms(20);  // let them reach the condition wait
        ASSERT_EQ(ev.signal(), 0u);
        ASSERT_TRUE(eventually([&] { return done.load() >= r.released_by_one_signal; }));
        sleep_ms(100);
        EXPECT_EQ(done.load(), r.released_by_one_signal) << "manual " << r.manual;
        // release the rest, one signal each for auto reset
        while (done.load() < 3) {
            ev.signal();
            sleep_ms(5);
        }
        for (auto& t : waiters) t.join();
        for (uint32_t res : results) EXPECT_EQ(res, 0u);
    }
}


// The monotonic wait gives the results of wait_time(): not initialised,
// the time-out (never early: its deadline is not truncated), a signal given
// meanwhile, and a close meanwhile.
TEST(GEvent, WaitMonotonicResults) {
    g_event ev;
    EXPECT_EQ(ev.wait_monotonic(0), G_ERR_NOT_INIT);
    ASSERT_EQ(ev.init(false, false), 0u);
    for (uint32_t ms : {0u, 1u, 25u, 150u}) {
        double t0 = now_ms();
        EXPECT_EQ(ev.wait_monotonic(ms), G_ERR_TIMEOUT) << ms;
        double took = now_ms() - t0;
        EXPECT_GE(took, static_cast<double>(ms)) << ms;
        EXPECT_LT(took, ms + SLACK_MS) << ms;
    }
    ASSERT_EQ(ev.signal(), 0u);
    EXPECT_EQ(ev.wait_monotonic(0), 0u);
    EXPECT_EQ(ev.wait_monotonic(0), G_ERR_TIMEOUT);  // consumed

    struct row {
        const char* what;
        bool close;
        uint32_t expect;
    };
    for (row r : {row{"signal", false, 0u}, row{"close", true, G_ERR_NOT_INIT}}) {
        g_event e;
        ASSERT_EQ(e.init(false, false), 0u);
        uint32_t result = 99;
        double took = 0;
        std::thread waiter([&] {
            double t0 = now_ms();
            result = e.wait_monotonic(60000);
            took = now_ms() - t0;
        });
        sleep_ms(50);
        EXPECT_EQ(r.close ? e.close() : e.signal(), 0u) << r.what;
        waiter.join();
        EXPECT_EQ(result, r.expect) << r.what;
        EXPECT_LT(took, SLACK_MS) << r.what;
    }
}

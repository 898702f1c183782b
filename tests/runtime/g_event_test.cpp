/* g_event_test.cpp -- reset semantics, time-outs and close of g_event. */
#include "runtime/g_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/runtime/test_clock.h"

// Every operation but init on an object that is not live.
static void expect_all_not_init(g_event& ev) {
    EXPECT_EQ(ev.signal(), G_ERR_NOT_INIT);
    EXPECT_EQ(ev.reset(), G_ERR_NOT_INIT);
    EXPECT_EQ(ev.wait(), G_ERR_NOT_INIT);
    EXPECT_EQ(ev.wait_time(0), G_ERR_NOT_INIT);
    EXPECT_EQ(ev.wait_time(1000), G_ERR_NOT_INIT);
    EXPECT_EQ(ev.close(), G_ERR_NOT_INIT);
}

TEST(GEvent, NotInitialisedAndClosedRefuseEverything) {
    EXPECT_EQ(G_ERR_NOT_INIT, 43u);
    g_event ev;
    EXPECT_FALSE(ev.b_valid);
    expect_all_not_init(ev);

    ASSERT_EQ(ev.init(false, false), 0u);
    EXPECT_TRUE(ev.b_valid);
    EXPECT_EQ(ev.close(), 0u);
    EXPECT_FALSE(ev.b_valid);
    expect_all_not_init(ev);

    // a closed event can be initialised again
    ASSERT_EQ(ev.init(true, true), 0u);
    EXPECT_EQ(ev.wait_time(0), 0u);
}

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

TEST(GEvent, WaitTimeRunsOutNeverEarly) {
    // The deadline is the time of day truncated to the millisecond, so the
    // wait may end up to 1 ms before ms have passed since the call.
    for (uint32_t ms : {0u, 1u, 25u, 150u}) {
        g_event ev;
        ASSERT_EQ(ev.init(false, false), 0u);
        double t0 = now_ms();
        EXPECT_EQ(ev.wait_time(ms), G_ERR_TIMEOUT) << ms;
        double took = now_ms() - t0;
        EXPECT_GE(took, static_cast<double>(ms) - 1.0) << ms;
        EXPECT_LT(took, ms + SLACK_MS) << ms;
    }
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
        std::vector<uint32_t> results(3, 99);
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; i++)
            waiters.emplace_back([&, i] {
                results[i] = i == 0 ? ev.wait() : ev.wait_time(60000);
                done++;
            });
        ASSERT_TRUE(eventually([&] { return ev.users.load() == 3; }));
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

TEST(GEvent, CloseWakesBlockedWaitersWithNotInit) {
    g_event ev;
    ASSERT_EQ(ev.init(false, false), 0u);
    constexpr int n = 8;
    std::vector<uint32_t> results(n, 99);
    std::vector<std::thread> waiters;
    for (int i = 0; i < n; i++)
        waiters.emplace_back([&, i] { results[i] = i % 2 ? ev.wait() : ev.wait_time(60000); });
    ASSERT_TRUE(eventually([&] { return ev.users.load() == n; }));
    sleep_ms(20);
    double t0 = now_ms();
    EXPECT_EQ(ev.close(), 0u);
    for (auto& t : waiters) t.join();
    EXPECT_LT(now_ms() - t0, SLACK_MS);
    for (uint32_t res : results) EXPECT_EQ(res, G_ERR_NOT_INIT);
    EXPECT_EQ(ev.wait(), G_ERR_NOT_INIT);
}

// close() frees nothing a waiter still uses: the event is deleted right
// after close() returns while its woken waiters are still on their way out
// (ASan and TSan see any late touch of the mutex or condition variable).
TEST(GEvent, CloseRacingManyWaitersThenDelete) {
    constexpr int rounds = 60;
    constexpr int n = 6;
    for (int round = 0; round < rounds; round++) {
        bool manual = round % 2 == 0;
        bool signal_first = round % 4 < 2;
        auto ev = std::make_unique<g_event>();
        ASSERT_EQ(ev->init(manual, false), 0u);
        std::vector<uint32_t> results(n, 99);
        std::vector<std::thread> waiters;
        for (int i = 0; i < n; i++)
            waiters.emplace_back([&, i] {
                g_event* e = ev.get();
                results[i] = i % 2 ? e->wait() : e->wait_time(60000);
            });
        // all calls have entered; some may not be asleep yet
        ASSERT_TRUE(eventually([&] { return ev->users.load() == n; }));
        if (signal_first) {
            EXPECT_EQ(ev->signal(), 0u);
        }
        EXPECT_EQ(ev->close(), 0u);
        ev.reset();
        for (auto& t : waiters) t.join();
        // a waiter may have taken the signal before the close
        int passed = 0;
        for (uint32_t r : results) {
            if (r == 0) {
                passed++;
            } else {
                EXPECT_EQ(r, G_ERR_NOT_INIT);
            }
        }
        EXPECT_LE(passed, signal_first ? (manual ? n : 1) : 0) << round;
    }
}

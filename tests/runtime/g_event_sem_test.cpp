/* g_event_sem_test.cpp -- g_event_sem as event and as lock, time-outs, close. */
#include "runtime/g_event_sem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/runtime/test_clock.h"

static void expect_all_not_init(g_event_sem& s) {
    EXPECT_EQ(s.signal(), G_ERR_NOT_INIT);
    EXPECT_EQ(s.reset(), G_ERR_NOT_INIT);
    EXPECT_EQ(s.wait(), G_ERR_NOT_INIT);
    EXPECT_EQ(s.wait_time(0), G_ERR_NOT_INIT);
    EXPECT_EQ(s.wait_time(1000), G_ERR_NOT_INIT);
    EXPECT_EQ(s.close(), G_ERR_NOT_INIT);
}

TEST(GEventSem, NotInitialisedAndClosedRefuseEverything) {
    g_event_sem s;
    EXPECT_FALSE(s.b_valid);
    EXPECT_EQ(s.sem, nullptr);
    expect_all_not_init(s);
    ASSERT_EQ(s.init(false, true), 0u);
    EXPECT_TRUE(s.b_valid);
    EXPECT_NE(s.sem, nullptr);
    EXPECT_EQ(s.close(), 0u);
    EXPECT_EQ(s.sem, nullptr);
    expect_all_not_init(s);
}

TEST(GEventSem, AsLockOneHolderAtATime) {
    g_event_sem lock;
    ASSERT_EQ(lock.init(false, true), 0u);
    EXPECT_EQ(lock.wait(), 0u);
    EXPECT_EQ(lock.wait_time(30), G_ERR_TIMEOUT);
    EXPECT_EQ(lock.signal(), 0u);
    EXPECT_EQ(lock.wait_time(0), 0u);
    EXPECT_EQ(lock.wait_time(0), G_ERR_TIMEOUT);
    EXPECT_EQ(lock.signal(), 0u);

    // a plain counter guarded only by the lock (TSan sees a missing order)
    long counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&] {
            for (int i = 0; i < 2000; i++) {
                ASSERT_EQ(lock.wait(), 0u);
                counter++;
                lock.signal();
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(counter, 8000);
}

TEST(GEventSem, AutoResetSignalsBeforeWaitCountAsOne) {
    g_event_sem s;
    ASSERT_EQ(s.init(false, false), 0u);
    EXPECT_EQ(s.wait_time(0), G_ERR_TIMEOUT);
    EXPECT_EQ(s.signal(), 0u);
    EXPECT_EQ(s.signal(), 0u);
    EXPECT_EQ(s.signal(), 0u);
    EXPECT_EQ(s.wait_time(0), 0u);
    EXPECT_FALSE(s.b_signalled);
    EXPECT_EQ(s.wait_time(0), G_ERR_TIMEOUT);
    // reset drops a pending signal
    EXPECT_EQ(s.signal(), 0u);
    EXPECT_EQ(s.reset(), 0u);
    EXPECT_EQ(s.wait_time(0), G_ERR_TIMEOUT);
}

TEST(GEventSem, ManualResetLetsEveryWaiterThrough) {
    g_event_sem s;
    ASSERT_EQ(s.init(true, false), 0u);
    std::vector<uint32_t> results(4, 99);
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; i++)
        waiters.emplace_back([&, i] { results[i] = i % 2 ? s.wait() : s.wait_time(60000); });
    ASSERT_TRUE(eventually([&] { return s.users.load() == 4; }));
    sleep_ms(20);
    EXPECT_EQ(s.signal(), 0u);
    for (auto& t : waiters) t.join();
    for (uint32_t r : results) EXPECT_EQ(r, 0u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(s.wait_time(0), 0u);
    EXPECT_EQ(s.reset(), 0u);
    EXPECT_EQ(s.wait_time(0), G_ERR_TIMEOUT);
}

TEST(GEventSem, WaitTimeRunsOutNeverEarly) {
    for (uint32_t ms : {0u, 1u, 25u, 150u}) {
        g_event_sem s;
        ASSERT_EQ(s.init(false, false), 0u);
        double t0 = now_ms();
        EXPECT_EQ(s.wait_time(ms), G_ERR_TIMEOUT) << ms;
        double took = now_ms() - t0;
        EXPECT_GE(took, static_cast<double>(ms)) << ms;
        EXPECT_LT(took, ms + SLACK_MS) << ms;
    }
}

TEST(GEventSem, SignalWhileBlockedReleasesOneWaiter) {
    g_event_sem s;
    ASSERT_EQ(s.init(false, false), 0u);
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++)
        waiters.emplace_back([&] {
            EXPECT_EQ(s.wait_time(60000), 0u);
            done++;
        });
    ASSERT_TRUE(eventually([&] { return s.users.load() == 2; }));
    EXPECT_EQ(s.signal(), 0u);
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
    sleep_ms(100);
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(s.signal(), 0u);
    for (auto& t : waiters) t.join();
}

TEST(GEventSem, CloseWakesBlockedWaitersWithNotInit) {
    for (bool manual : {false, true}) {
        g_event_sem s;
        ASSERT_EQ(s.init(manual, false), 0u);
        constexpr int n = 6;
        std::vector<uint32_t> results(n, 99);
        std::vector<std::thread> waiters;
        for (int i = 0; i < n; i++)
            waiters.emplace_back([&, i] { results[i] = i % 2 ? s.wait() : s.wait_time(60000); });
        ASSERT_TRUE(eventually([&] { return s.users.load() == n; }));
        sleep_ms(20);
        EXPECT_EQ(s.close(), 0u);
        for (auto& t : waiters) t.join();
        for (uint32_t r : results) EXPECT_EQ(r, G_ERR_NOT_INIT) << "manual " << manual;
        EXPECT_EQ(s.wait(), G_ERR_NOT_INIT);
    }
}

TEST(GEventSem, InitOnValidObjectClosesItFirst) {
    g_event_sem s;
    ASSERT_EQ(s.init(false, false), 0u);
    uint32_t result = 99;
    std::thread waiter([&] { result = s.wait(); });
    ASSERT_TRUE(eventually([&] { return s.users.load() == 1; }));
    sleep_ms(20);
    ASSERT_EQ(s.init(true, true), 0u);
    waiter.join();
    EXPECT_EQ(result, G_ERR_NOT_INIT);
    // the new settings: manual reset, signalled
    EXPECT_EQ(s.wait(), 0u);
    EXPECT_EQ(s.wait_time(0), 0u);
}

// More waiters than close() signals at once still all get out.
TEST(GEventSem, CloseReleasesMoreThanItsFirstSignals) {
    g_event_sem s;
    ASSERT_EQ(s.init(false, false), 0u);
    // Stand-ins for blocked waiters: each takes one of close()'s signals
    // without leaving, so close() must give more than its first 1024.
    s.users.fetch_add(1100);
    std::atomic<int> left{0};
    std::thread closer([&] { EXPECT_EQ(s.close(), 0u); });
    std::thread takers([&] {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 30;
        for (int i = 0; i < 1100; i++) {
            if (sem_clockwait(&s.sem_store, CLOCK_MONOTONIC, &deadline) != 0) {
                if (errno == EINTR) continue;
                s.users.fetch_sub(1100 - i);  // let close() finish
                break;
            }
            left++;
            s.users.fetch_sub(1);
        }
    });
    takers.join();
    closer.join();
    EXPECT_EQ(left.load(), 1100);
}

// close() destroys nothing a waiter still uses: the object is deleted right
// after close() returns while released waiters may still be leaving.
TEST(GEventSem, CloseRacingManyWaitersThenDelete) {
    constexpr int n = 6;
    for (int round = 0; round < 60; round++) {
        bool manual = round % 2 == 0;
        auto s = std::make_unique<g_event_sem>();
        ASSERT_EQ(s->init(manual, false), 0u);
        std::vector<uint32_t> results(n, 99);
        std::vector<std::thread> waiters;
        for (int i = 0; i < n; i++)
            waiters.emplace_back([&, i] {
                g_event_sem* p = s.get();
                results[i] = i % 2 ? p->wait() : p->wait_time(60000);
            });
        ASSERT_TRUE(eventually([&] { return s->users.load() == n; }));
        if (round % 4 < 2) {
            EXPECT_EQ(s->signal(), 0u);
        }
        EXPECT_EQ(s->close(), 0u);
        s.reset();
        for (auto& t : waiters) t.join();
        for (uint32_t r : results) EXPECT_TRUE(r == 0 || r == G_ERR_NOT_INIT) << r;
    }
}

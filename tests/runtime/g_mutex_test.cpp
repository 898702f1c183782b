/* g_mutex_test.cpp -- g_mutex life cycle, the timed lock and mac_timedlock. */
#include "runtime/g_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/g_event.h"
#include "tests/runtime/test_clock.h"

TEST(GMutex, NotInitialisedAndClosedRefuseEverything) {
    g_mutex m;
    for (int pass = 0; pass < 2; pass++) {
        EXPECT_FALSE(m.b_valid);
        EXPECT_EQ(m.lock(), G_ERR_NOT_INIT);
        EXPECT_EQ(m.lock_time(0), G_ERR_NOT_INIT);
        EXPECT_EQ(m.unlock(), G_ERR_NOT_INIT);
        EXPECT_EQ(m.close(), G_ERR_NOT_INIT);
        ASSERT_EQ(m.init(), 0u);
        EXPECT_EQ(m.close(), 0u);
    }
}

TEST(GMutex, InitRefusedOnLiveMutexOrBadSource) {
    g_mutex m, fresh, source;
    ASSERT_EQ(m.init(), 0u);
    EXPECT_EQ(m.init(), G_ERR_REFUSED);
    EXPECT_EQ(m.init(true), G_ERR_REFUSED);
    EXPECT_EQ(m.init(&source), G_ERR_REFUSED);
    // still the same working, unlocked mutex
    EXPECT_EQ(m.lock_time(0), 0u);
    EXPECT_EQ(m.unlock(), 0u);

    EXPECT_EQ(fresh.init(nullptr), G_ERR_REFUSED);
    EXPECT_EQ(fresh.init(&source), G_ERR_REFUSED);  // source not initialised
    EXPECT_FALSE(fresh.b_valid);
    ASSERT_EQ(source.init(), 0u);
    EXPECT_EQ(fresh.init(&source), 0u);
    // separate mutexes afterwards
    EXPECT_EQ(source.lock(), 0u);
    EXPECT_EQ(fresh.lock_time(0), 0u);
    EXPECT_EQ(fresh.unlock(), 0u);
    EXPECT_EQ(source.unlock(), 0u);
}

TEST(GMutex, LockTimeOnHeldMutexRunsOutNeverEarly) {
    g_mutex m;
    ASSERT_EQ(m.init(true), 0u);  // held by this thread
    for (uint32_t ms : {0u, 1u, 30u, 150u}) {
        double took = 0;
        uint32_t r = 99;
        std::thread other([&] {
            double t0 = now_ms();
            r = m.lock_time(ms);
            took = now_ms() - t0;
        });
        other.join();
        EXPECT_EQ(r, G_ERR_TIMEOUT) << ms;
        EXPECT_GE(took, static_cast<double>(ms)) << ms;
        EXPECT_LT(took, ms + SLACK_MS) << ms;
    }
    EXPECT_EQ(m.unlock(), 0u);
}

TEST(GMutex, LockTimeGetsMutexReleasedInTime) {
    g_mutex m;
    ASSERT_EQ(m.init(), 0u);
    g_event held;
    ASSERT_EQ(held.init(true, false), 0u);
    std::thread holder([&] {
        ASSERT_EQ(m.lock(), 0u);
        held.signal();
        sleep_ms(100);
        m.unlock();
    });
    ASSERT_EQ(held.wait(), 0u);
    double t0 = now_ms();
    EXPECT_EQ(m.lock_time(30000), 0u);
    EXPECT_LT(now_ms() - t0, 30000.0);
    EXPECT_EQ(m.unlock(), 0u);
    holder.join();
}

TEST(GMutex, GuardsSharedCounter) {
    g_mutex m;
    ASSERT_EQ(m.init(), 0u);
    long counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 1000; i++) {
                ASSERT_EQ(t % 2 ? m.lock() : m.lock_time(60000), 0u);
                counter++;
                m.unlock();
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(counter, 4000);
}

TEST(GMutex, CloseByHolderReleasesBlockedLockersWithNotInit) {
    g_mutex m;
    ASSERT_EQ(m.init(true), 0u);
    std::vector<uint32_t> results(4, 99);
    std::vector<std::thread> lockers;
    for (int i = 0; i < 4; i++)
        lockers.emplace_back([&, i] { results[i] = i % 2 ? m.lock() : m.lock_time(60000); });
    // the held lock counts as one
    ASSERT_TRUE(eventually([&] { return m.users.load() == 5; }));
    EXPECT_EQ(m.close(), 0u);
    for (auto& t : lockers) t.join();
    for (uint32_t r : results) EXPECT_EQ(r, G_ERR_NOT_INIT);
    // the platform mutex is back at its initial, free state
    ASSERT_EQ(m.init(), 0u);
    EXPECT_EQ(m.lock_time(0), 0u);
    EXPECT_EQ(m.unlock(), 0u);
}

TEST(GMutex, CloseWaitsForAnotherHoldersUnlock) {
    g_mutex m;
    ASSERT_EQ(m.init(), 0u);
    g_event held, release;
    ASSERT_EQ(held.init(true, false), 0u);
    ASSERT_EQ(release.init(true, false), 0u);
    uint32_t unlocked = 99;
    std::thread holder([&] {
        ASSERT_EQ(m.lock(), 0u);
        held.signal();
        release.wait();
        unlocked = m.unlock();
    });
    ASSERT_EQ(held.wait(), 0u);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_EQ(m.close(), 0u);
        closed = true;
    });
    ASSERT_TRUE(eventually([&] { return !m.b_valid; }));
    sleep_ms(50);
    EXPECT_FALSE(closed.load());  // a held mutex is not destroyed
    release.signal();
    closer.join();
    holder.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(unlocked, G_ERR_NOT_INIT);
    // back at the initial state: a new init works
    ASSERT_EQ(m.init(), 0u);
    EXPECT_EQ(m.lock_time(0), 0u);
    EXPECT_EQ(m.unlock(), 0u);
}

TEST(GMutex, MacTimedlockTries) {
    pthread_mutex_t free_m = PTHREAD_MUTEX_INITIALIZER;
    timespec zero = {0, 0};
    EXPECT_EQ(g_mutex::mac_timedlock(&free_m, &zero), 0);
    // now held by this thread: a time-out of 0 is one try and ETIMEDOUT
    double t0 = now_ms();
    int r = -1;
    std::thread other([&] { r = g_mutex::mac_timedlock(&free_m, &zero); });
    other.join();
    EXPECT_EQ(r, ETIMEDOUT);
    EXPECT_LT(now_ms() - t0, SLACK_MS);
    pthread_mutex_unlock(&free_m);
}

TEST(GMutex, MacTimedlockTwoSecondsOnHeldMutex) {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    int r = -1;
    double took = 0;
    std::thread other([&] {
        timespec two = {2, 0};
        double t0 = now_ms();
        r = g_mutex::mac_timedlock(&m, &two);
        took = now_ms() - t0;
    });
    other.join();
    pthread_mutex_unlock(&m);
    EXPECT_EQ(r, ETIMEDOUT);
    EXPECT_GE(took, 2000.0);
    EXPECT_LT(took, 2000.0 + SLACK_MS);
}

static void on_usr1(int) {}

TEST(GMutex, MacTimedlockInterruptedSleepEndsWithEintr) {
    struct sigaction sa = {};
    sa.sa_handler = on_usr1;  // no SA_RESTART: the sleep returns EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    std::atomic<int> r{-1};
    std::thread other([&] {
        timespec long_wait = {60, 0};
        r = g_mutex::mac_timedlock(&m, &long_wait);
    });
    pthread_t h = other.native_handle();
    ASSERT_TRUE(eventually([&] {
        pthread_kill(h, SIGUSR1);
        return r.load() != -1;
    }));
    other.join();
    EXPECT_EQ(r.load(), EINTR);
    // not held by the interrupted thread
    pthread_mutex_unlock(&m);
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);
    sigaction(SIGUSR1, &old, nullptr);
}

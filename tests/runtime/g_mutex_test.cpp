/* g_mutex_test.cpp -- g_mutex init forms, close by a non-holder, and the
 * polling lock mac_timedlock; what it shares with the other primitives is in
 * g_in_flight_test. */
#include "runtime/g_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/g_event.h"
#include "tests/runtime/test_clock.h"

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
    double cpu = 0;
    std::thread closer([&] {
        timespec c0, c1;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
        EXPECT_EQ(m.close(), 0u);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
        cpu = double(c1.tv_sec - c0.tv_sec) * 1000.0 + double(c1.tv_nsec - c0.tv_nsec) / 1e6;
        closed = true;
    });
    ASSERT_TRUE(eventually([&] { return !m.b_valid; }));
    sleep_ms(200);
    EXPECT_FALSE(closed.load());  // a held mutex is not destroyed
    release.signal();
    closer.join();
    holder.join();
    EXPECT_TRUE(closed.load());
    // the closer slept on the holder's release instead of spinning for it
    EXPECT_LT(cpu, 50.0);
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

/* g_event_sem_test.cpp -- g_event_sem as event and as lock, its release of
 * waiters and its close beyond the first signals; what it shares with the
 * other primitives is in g_in_flight_test. */
#include "runtime/g_event_sem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/g_thread.h"
#include "tests/runtime/test_clock.h"

// Each test sets up a g_event_sem with init(), whose flags choose manual reset and the initial
// signalled state, and checks the codes its calls return. The single-threaded tests use
// wait_time(0) as a probe that takes a pending signal or times out at once. The blocking tests
// park threads on the object, act on it from the test thread with signal(), init() or close(), and
// join before they read plain results. The object is local to the test, so its waiters have to be
// finished before the test returns.
TEST(GEventSem, SemaphoreExistsOnlyWhileValid) {
    g_event_sem s;
    EXPECT_EQ(s.sem, nullptr);
    ASSERT_EQ(s.init(false, true), 0u);
    EXPECT_NE(s.sem, nullptr);
    EXPECT_EQ(s.close(), 0u);
    EXPECT_EQ(s.sem, nullptr);
}

TEST(GEventSem, AsLockOneHolderAtATime) {
    g_event_sem lock;
    // Auto reset and initially signalled makes a free lock: a wait takes it and signal() gives it
    // back.
    ASSERT_EQ(lock.init(false, true), 0u);
    EXPECT_EQ(lock.wait(), 0u);
    // The holder itself times out here, so the lock is not recursive.
    EXPECT_EQ(lock.wait_time(30), G_ERR_TIMEOUT);
    EXPECT_EQ(lock.signal(), 0u);
    EXPECT_EQ(lock.wait_time(0), 0u);
    EXPECT_EQ(lock.wait_time(0), G_ERR_TIMEOUT);
    EXPECT_EQ(lock.signal(), 0u);
}

TEST(GEventSem, AutoResetSignalsBeforeWaitCountAsOne) {
    g_event_sem s;
    ASSERT_EQ(s.init(false, false), 0u);
    EXPECT_EQ(s.wait_time(0), G_ERR_TIMEOUT);
    EXPECT_EQ(s.signal(), 0u);
    EXPECT_EQ(s.signal(), 0u);
    EXPECT_EQ(s.signal(), 0u);
    // Three signals leave one pending: this wait takes it and clears b_signalled, and the next one
    // times out.
    EXPECT_EQ(s.wait_time(0), 0u);
    EXPECT_FALSE(s.b_signalled);
    EXPECT_EQ(s.wait_time(0), G_ERR_TIMEOUT);
    // reset drops a pending signal
    EXPECT_EQ(s.signal(), 0u);
    EXPECT_EQ(s.reset(), 0u);
    EXPECT_EQ(s.wait_time(0), G_ERR_TIMEOUT);
}

// Starts n waiters running fn(i) and returns once all have begun and had
// time to block.
template <typename Fn>
static std::vector<std::thread> start_waiters(int n, Fn fn) {
    std::atomic<int> started{0};
    std::vector<std::thread> waiters;
    // Each thread owns a copy of fn and i, since it runs on after this function returns. Whatever
    // fn captured by reference must outlive the threads.
    for (int i = 0; i < n; i++)
        waiters.emplace_back([&started, fn, i] {
            started++;
            fn(i);
        });
    EXPECT_TRUE(eventually([&] { return started.load() == n; }));
    // The count rises before fn runs, so it cannot show that a thread is blocked already.
    sleep_ms(20);
    return waiters;
}

TEST(GEventSem, ManualResetLetsEveryWaiterThrough) {
    g_event_sem s;
    ASSERT_EQ(s.init(true, false), 0u);
    // 99 marks a slot no waiter has written, which would fail the comparison with 0.
    std::vector<uint32_t> results(4, 99);
    auto waiters = start_waiters(4, [&](int i) { results[i] = i % 2 ? s.wait() : s.wait_time(60000); });
    EXPECT_EQ(s.signal(), 0u);
    for (auto& t : waiters) t.join();
    for (uint32_t r : results) EXPECT_EQ(r, 0u);
    // With manual reset a successful wait consumes nothing, so repeated probes pass until reset().
    for (int i = 0; i < 3; i++) EXPECT_EQ(s.wait_time(0), 0u);
    EXPECT_EQ(s.reset(), 0u);
    EXPECT_EQ(s.wait_time(0), G_ERR_TIMEOUT);
}

TEST(GEventSem, SignalWhileBlockedReleasesOneWaiter) {
    g_event_sem s;
    ASSERT_EQ(s.init(false, false), 0u);
    std::atomic<int> done{0};
    auto waiters = start_waiters(2, [&](int) {
        EXPECT_EQ(s.wait_time(60000), 0u);
        done++;
    });
    EXPECT_EQ(s.signal(), 0u);
    ASSERT_TRUE(eventually([&] { return done.load() == 1; }));
    // Gives a second waiter, wrongly released, time to show up in done.
    sleep_ms(100);
    EXPECT_EQ(done.load(), 1);
    // The waiter still blocked needs its own signal, or its wait would run to the 60000 ms limit
    // and fail.
    EXPECT_EQ(s.signal(), 0u);
    for (auto& t : waiters) t.join();
}

TEST(GEventSem, InitOnValidObjectClosesItFirst) {
    g_event_sem s;
    ASSERT_EQ(s.init(false, false), 0u);
    uint32_t result = 99;
    auto waiter = start_waiters(1, [&](int) { result = s.wait(); });
    ASSERT_EQ(s.init(true, true), 0u);
    waiter[0].join();
    // The old waiter gets the close code, not 0, although the object is signalled again by its new
    // init().
    EXPECT_EQ(result, G_ERR_NOT_INIT);
    // the new settings: manual reset, signalled
    EXPECT_EQ(s.wait(), 0u);
    EXPECT_EQ(s.wait_time(0), 0u);
}

// More blocked waiters than close() gives signals still all get out.
TEST(GEventSem, CloseReleasesMoreWaitersThanItsSignals) {
    constexpr int n = 1100;
    g_event_sem s;
    ASSERT_EQ(s.init(false, false), 0u);
    std::atomic<int> started{0}, not_init{0};
    struct waiter {
        g_event_sem* s;
        std::atomic<int>* started;
        std::atomic<int>* not_init;
    } w{&s, &started, &not_init};
    // The lambda captures nothing, so all it needs comes through arg; the threads share the one w.
    auto body = [](void* arg) -> void* {
        waiter* me = static_cast<waiter*>(arg);
        ++*me->started;
        // A waiter let out with any other code is not counted, which leaves the total below 1100.
        if (me->s->wait() == G_ERR_NOT_INIT) ++*me->not_init;
        return nullptr;
    };
    std::vector<g_thread> threads(n);
    for (auto& t : threads) {
        t.conf_stack(256 * 1024, true);  // 1100 default stacks are a lot of address space
        ASSERT_EQ(t.create(body, &w), 0u);
    }
    ASSERT_TRUE(eventually([&] { return started.load() == n; }));
    sleep_ms(200);
    EXPECT_EQ(s.close(), 0u);
    for (auto& t : threads) {
        // Every thread is waited for before not_init is read, so the total is final.
        EXPECT_EQ(t.wait(), 0u);
        t.close();
    }
    EXPECT_EQ(not_init.load(), n);
}

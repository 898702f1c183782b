/* g_in_flight_test.cpp -- the calls-in-flight guard alone, then what it
 * gives g_event, g_event_sem and g_mutex alike, as one typed suite: the
 * life cycle, timed takes, the lock, and close() against blocked callers. */
#include "runtime/g_in_flight.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/g_event.h"
#include "runtime/g_event_sem.h"
#include "runtime/g_mutex.h"
#include "tests/runtime/test_clock.h"

static double thread_cpu_ms() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs fn(i) on n threads and returns once every call has begun and had
// time to block; calls that have not blocked by then still race close(),
// which every test below must survive as well.
static std::vector<std::thread> start_callers(int n, const std::function<void(int)>& fn) {
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> callers;
    for (int i = 0; i < n; i++)
        callers.emplace_back([=] {
            ++*started;
            fn(i);
        });
    EXPECT_TRUE(eventually([&] { return started->load() == n; }));
    sleep_ms(30);
    return callers;
}

static void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads) t.join();
}

// ---- the guard alone ----------------------------------------------------

TEST(GInFlight, EnterCountsOnlyWhileValid) {
    g_in_flight guard;
    std::atomic<bool> valid{false};
    EXPECT_FALSE(guard.enter(valid));
    guard.wait_idle();  // nothing counted: returns at once
    valid = true;
    ASSERT_TRUE(guard.enter(valid));
    ASSERT_TRUE(guard.enter(valid));
    guard.leave();
    guard.leave();
    guard.wait_idle();
}

TEST(GInFlight, WaitIdleSleepsUntilTheLastCallLeaves) {
    g_in_flight guard;
    std::atomic<bool> valid{true};
    ASSERT_TRUE(guard.enter(valid));
    ASSERT_TRUE(guard.enter(valid));
    std::atomic<bool> idle{false};
    double cpu = 0;
    std::thread closer([&] {
        valid = false;
        double c0 = thread_cpu_ms();
        guard.wait_idle();
        cpu = thread_cpu_ms() - c0;
        idle = true;
    });
    sleep_ms(100);
    guard.leave();
    sleep_ms(100);
    EXPECT_FALSE(idle.load());  // one call is still inside
    guard.leave();
    closer.join();
    EXPECT_TRUE(idle.load());
    // a sleeping closer, not a spinning one: far less CPU than the 200 ms
    EXPECT_LT(cpu, 50.0);
}

// Callers hammer enter/leave while a closer clears the flag and waits:
// once wait_idle() returns, no caller is inside, and none gets in later. A
// refused caller goes away, as the primitives' callers do: callers that kept
// retrying a closed object could hold the count above 0 for as long as they
// like, and a slow (sanitized, loaded) closer would never see it reach 0.
TEST(GInFlight, NoCallInsideOnceIdle) {
    for (int round = 0; round < 20; round++) {
        g_in_flight guard;
        std::atomic<bool> valid{true};
        std::atomic<int> inside{0};
        std::atomic<bool> stop{false};
        std::atomic<int> violations{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; t++)
            callers.emplace_back([&] {
                while (!stop.load()) {
                    if (!guard.enter(valid)) break;
                    ++inside;
                    --inside;
                    guard.leave();
                }
            });
        sleep_ms(2);
        valid = false;
        guard.wait_idle();
        for (int i = 0; i < 200; i++)
            if (inside.load() != 0) ++violations;
        stop = true;
        join_all(callers);
        EXPECT_EQ(violations.load(), 0) << round;
    }
}

// ---- the three primitives -------------------------------------------------

// What the suite needs of each primitive: a "take" that can block, its
// timed form, the "give" that lets one taker through, and a variant flag
// (manual reset for the events; the mutex has none).
template <class T>
struct sync_ops;

// Both events: take is a wait, give a signal; the variant is manual reset.
template <class E, int EARLY>
struct event_ops {
    static constexpr bool HAS_VARIANT = true;
    static constexpr bool TAKER_HOLDS = false;  // a taker need not give back
    static constexpr double EARLY_MS = EARLY;
    static uint32_t init_free(E& o) { return o.init(false, true); }
    static uint32_t init_taken(E& o, bool manual) { return o.init(manual, false); }
    static uint32_t take(E& o) { return o.wait(); }
    static uint32_t take_time(E& o, uint32_t ms) { return o.wait_time(ms); }
    static uint32_t give(E& o) { return o.signal(); }
    static std::vector<uint32_t> all_but_init(E& o) {
        return {o.signal(), o.reset(), o.wait(), o.wait_time(0), o.wait_time(1000), o.close()};
    }
};

// g_event's deadline is truncated to the millisecond: up to 1 ms early.
template <>
struct sync_ops<g_event> : event_ops<g_event, 1> {};
template <>
struct sync_ops<g_event_sem> : event_ops<g_event_sem, 0> {};

template <>
struct sync_ops<g_mutex> {
    static constexpr bool HAS_VARIANT = false;
    static constexpr bool TAKER_HOLDS = true;
    static constexpr double EARLY_MS = 0;
    static uint32_t init_free(g_mutex& o) { return o.init(); }
    // held by the calling thread
    static uint32_t init_taken(g_mutex& o, bool) { return o.init(true); }
    static uint32_t take(g_mutex& o) { return o.lock(); }
    static uint32_t take_time(g_mutex& o, uint32_t ms) { return o.lock_time(ms); }
    static uint32_t give(g_mutex& o) { return o.unlock(); }
    static std::vector<uint32_t> all_but_init(g_mutex& o) {
        return {o.lock(), o.lock_time(0), o.unlock(), o.close()};
    }
};

template <class T>
class Sync : public ::testing::Test {
protected:
    using ops = sync_ops<T>;
    static std::vector<bool> variants() {
        return ops::HAS_VARIANT ? std::vector<bool>{false, true} : std::vector<bool>{false};
    }
    // Odd callers block without limit, even ones with a long time-out.
    static uint32_t take_either(T& o, int i) {
        return i % 2 ? ops::take(o) : ops::take_time(o, 60000);
    }
};

using SyncTypes = ::testing::Types<g_event, g_event_sem, g_mutex>;
TYPED_TEST_SUITE(Sync, SyncTypes);

TYPED_TEST(Sync, NotInitialisedAndClosedRefuseEverything) {
    using ops = typename TestFixture::ops;
    EXPECT_EQ(G_ERR_NOT_INIT, 43u);
    TypeParam o;
    EXPECT_FALSE(o.b_valid);
    for (uint32_t r : ops::all_but_init(o)) EXPECT_EQ(r, G_ERR_NOT_INIT);

    ASSERT_EQ(ops::init_free(o), 0u);
    EXPECT_TRUE(o.b_valid);
    EXPECT_EQ(o.close(), 0u);
    EXPECT_FALSE(o.b_valid);
    for (uint32_t r : ops::all_but_init(o)) EXPECT_EQ(r, G_ERR_NOT_INIT);

    // a closed object can be initialised again, back at its initial state
    ASSERT_EQ(ops::init_free(o), 0u);
    EXPECT_EQ(ops::take_time(o, 0), 0u);
    EXPECT_EQ(ops::give(o), 0u);
}

TYPED_TEST(Sync, TimedTakeRunsOutNeverEarly) {
    using ops = typename TestFixture::ops;
    TypeParam o;
    ASSERT_EQ(ops::init_taken(o, false), 0u);
    for (uint32_t ms : {0u, 1u, 25u, 150u}) {
        uint32_t r = 99;
        double took = 0;
        // another thread: the mutex is held by this one
        std::thread other([&] {
            double t0 = now_ms();
            r = ops::take_time(o, ms);
            took = now_ms() - t0;
        });
        other.join();
        EXPECT_EQ(r, G_ERR_TIMEOUT) << ms;
        EXPECT_GE(took, static_cast<double>(ms) - ops::EARLY_MS) << ms;
        EXPECT_LT(took, ms + SLACK_MS) << ms;
    }
}

TYPED_TEST(Sync, TimedTakeGetsItWhenGivenInTime) {
    using ops = typename TestFixture::ops;
    TypeParam o;
    ASSERT_EQ(ops::init_taken(o, false), 0u);
    uint32_t r = 99;
    double took = 0;
    std::thread taker([&] {
        double t0 = now_ms();
        r = ops::take_time(o, 30000);
        took = now_ms() - t0;
        if (r == 0 && ops::TAKER_HOLDS) ops::give(o);
    });
    sleep_ms(100);
    EXPECT_EQ(ops::give(o), 0u);
    taker.join();
    EXPECT_EQ(r, 0u);
    EXPECT_LT(took, 30000.0);
}

// A plain counter guarded only by the object (TSan sees a missing order).
TYPED_TEST(Sync, GuardsSharedCounter) {
    using ops = typename TestFixture::ops;
    TypeParam o;
    ASSERT_EQ(ops::init_free(o), 0u);
    long counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < 1000; i++) {
                ASSERT_EQ(TestFixture::take_either(o, t), 0u);
                counter++;
                ops::give(o);
            }
        });
    join_all(workers);
    EXPECT_EQ(counter, 4000);
}

// close() is the stop signal: every blocked caller wakes with the
// not-initialised code (for the mutex, close() by its holder).
TYPED_TEST(Sync, CloseWakesBlockedCallersWithNotInit) {
    using ops = typename TestFixture::ops;
    for (bool variant : TestFixture::variants()) {
        TypeParam o;
        ASSERT_EQ(ops::init_taken(o, variant), 0u);
        constexpr int n = 8;
        std::vector<uint32_t> results(n, 99);
        auto callers = start_callers(n, [&](int i) { results[i] = TestFixture::take_either(o, i); });
        double t0 = now_ms();
        EXPECT_EQ(o.close(), 0u);
        join_all(callers);
        EXPECT_LT(now_ms() - t0, SLACK_MS);
        for (uint32_t r : results) EXPECT_EQ(r, G_ERR_NOT_INIT) << "variant " << variant;
        EXPECT_EQ(ops::take(o), G_ERR_NOT_INIT);
        // the platform object is back at its initial, free state
        ASSERT_EQ(ops::init_free(o), 0u);
        EXPECT_EQ(ops::take_time(o, 0), 0u);
        EXPECT_EQ(ops::give(o), 0u);
    }
}

// close() frees nothing a caller still uses: the object is deleted right
// after close() returns while its woken callers are still on their way out
// (ASan and TSan see any late touch of the platform objects).
TYPED_TEST(Sync, CloseRacingManyCallersThenDelete) {
    using ops = typename TestFixture::ops;
    constexpr int n = 6;
    for (int round = 0; round < 60; round++) {
        const bool variant = ops::HAS_VARIANT && round % 2 == 0;
        const bool give_first = round % 4 < 2;
        auto o = std::make_unique<TypeParam>();
        ASSERT_EQ(ops::init_taken(*o, variant), 0u);
        std::vector<uint32_t> results(n, 99);
        TypeParam* p = o.get();
        auto callers = start_callers(n, [&results, p](int i) {
            results[i] = TestFixture::take_either(*p, i);
            // a holder lets the next one in; close() waits for that
            if (results[i] == 0 && ops::TAKER_HOLDS) ops::give(*p);
        });
        if (give_first) {
            EXPECT_EQ(ops::give(*o), 0u);
        }
        EXPECT_EQ(o->close(), 0u);
        o.reset();
        join_all(callers);
        // a caller may have got through before the close: one per give, all
        // of them for a manual-reset event, each in turn for the mutex
        const int most = !give_first ? 0 : (variant || ops::TAKER_HOLDS ? n : 1);
        int passed = 0;
        for (uint32_t r : results) {
            if (r == 0) {
                passed++;
            } else {
                EXPECT_EQ(r, G_ERR_NOT_INIT);
            }
        }
        EXPECT_LE(passed, most) << round;
    }
}

/* g_clock_test.cpp -- the deadlines of the timed waits: the time-of-day one
 * from a given time, the monotonic one from now, and what a time-out near
 * 2^32 ms does to the waits that use them. */
#include "runtime/g_clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/g_event.h"
#include "runtime/g_thread.h"
#include "tests/runtime/test_clock.h"

TEST(GClock, WallDeadlineIsTruncatedNowPlusMs) {
    constexpr uint32_t MAX = 0xFFFFFFFFu;
    struct Case {
        const char* comment;
        long usec;
        uint32_t ms;
        time_t sec;  // beyond the 100 s of now
        long msec;
    } cases[] = {
        {"no time-out", 0, 0, 0, 0},
        {"now is truncated to the millisecond", 123456, 0, 0, 123},
        {"into the next second", 999999, 1, 1, 0},
        {"truncated now plus the rest of the second", 123456, 877, 1, 0},
        {"the largest time-out from a whole second", 0, MAX, 4294967, 295},
        {"the largest time-out carries past 2^32", 1000, MAX, 4294967, 296},
        {"the largest time-out late in a second", 999999, MAX, 4294968, 294},
    };
    for (const Case& c : cases) {
        const timeval now = {100, c.usec};
        const timespec d = wall_deadline_ms(now, c.ms);
        EXPECT_EQ(d.tv_sec, 100 + c.sec) << c.comment;
        EXPECT_EQ(d.tv_nsec, c.msec * 1000000L) << c.comment;
    }
}

TEST(GClock, MonotonicDeadlineIsNowPlusMs) {
    for (uint32_t ms : {0u, 1u, 1500u, 0xFFFFFFFFu}) {
        const uint64_t before = mono_now_ms();
        const timespec d = mono_deadline_ms(ms);
        const uint64_t at = static_cast<uint64_t>(d.tv_sec) * 1000 + static_cast<uint64_t>(d.tv_nsec) / 1000000;
        EXPECT_GE(at, before + ms) << ms;
        EXPECT_LE(at, mono_now_ms() + ms) << ms;
        EXPECT_LT(d.tv_nsec, 1000000000L) << ms;
    }
}

// The waits with the largest time-out still wait: the event for its signal,
// the join for its thread, rather than timing out at once.
TEST(GClock, LargestTimeoutStillWaits) {
    g_event ev;
    ASSERT_EQ(ev.init(false, false), 0u);
    std::thread signaller([&] {
        sleep_ms(50);
        ev.signal();
    });
    EXPECT_EQ(ev.wait_time(0xFFFFFFFFu), 0u);
    signaller.join();

    g_thread t;
    ASSERT_EQ(t.create([](void*) -> void* { sleep_ms(50); return nullptr; }, nullptr), 0u);
    EXPECT_EQ(t.wait_time(0xFFFFFFFFu), 0u);
    t.close();
}

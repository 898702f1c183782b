/* g_clock.h -- the clocks of the runtime: the monotonic clock every deadline
 * the system enforces runs on, and the time-of-day deadline of the timed
 * waits whose callers count on it (g_event::wait_time, g_thread::wait_time). */
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <ctime>

// Milliseconds on CLOCK_MONOTONIC: never steps when the time of day is set,
// so a deadline on it neither shrinks nor stretches.
inline uint64_t mono_now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// CLOCK_MONOTONIC now plus ms, in 64 bits: the absolute deadline of a
// timed wait on the monotonic clock (sem_clockwait, pthread_cond_clockwait).
inline timespec mono_deadline_ms(uint32_t ms) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    int64_t ns = static_cast<int64_t>(ms) * 1000000 + deadline.tv_nsec;
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec = static_cast<long>(ns % 1000000000);
    return deadline;
}

// The time of day now, truncated to the millisecond, plus ms. Added in 64
// bits: in 32 a time-out near 2^32 ms wraps into one that has already passed.
inline timespec wall_deadline_ms(const timeval& now, uint32_t ms) {
    const uint64_t t = static_cast<uint64_t>(now.tv_usec / 1000) + ms;
    timespec deadline;
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(t / 1000);
    deadline.tv_nsec = static_cast<long>(t % 1000) * 1000000L;
    return deadline;
}

inline timespec wall_deadline_ms(uint32_t ms) {
    timeval now;
    gettimeofday(&now, nullptr);
    return wall_deadline_ms(now, ms);
}

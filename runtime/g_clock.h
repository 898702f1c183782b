/* g_clock.h -- the deadline of the waits that count on the time of day. */
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

// The time of day truncated to the millisecond, plus ms.
inline timespec wall_deadline_ms(uint32_t ms) {
    timeval now;
    gettimeofday(&now, nullptr);
    uint32_t t = static_cast<uint32_t>(now.tv_usec / 1000) + ms;
    timespec deadline;
    deadline.tv_sec = now.tv_sec + t / 1000;
    deadline.tv_nsec = static_cast<long>(t % 1000) * 1000000L;
    return deadline;
}

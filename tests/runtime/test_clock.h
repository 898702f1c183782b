/* test_clock.h -- monotonic stopwatch and bounded polling shared by the
 * runtime tests. */
#pragma once

#include <sched.h>
#include <time.h>

#include <cstdint>

inline double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

inline void sleep_ms(int ms) {
    timespec t = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Polls pred until it holds or limit_ms pass; the result is pred's last value.
template <typename Pred>
bool eventually(Pred pred, int limit_ms = 20000) {
    double end = now_ms() + limit_ms;
    while (!pred()) {
        if (now_ms() > end) return pred();
        sched_yield();
        sleep_ms(1);
    }
    return true;
}

// Upper bound for "about the right duration": loose, CI runs sanitizers on
// a loaded machine.
constexpr double SLACK_MS = 5000;

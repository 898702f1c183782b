/* g_event.h -- a manual- or auto-reset event on one pthread mutex and one
 * condition variable; close() is also the stop signal for its waiters and
 * returns only once they have all left. Two timed waits: wait_time() keeps
 * the deadline on the time of day, truncated to the millisecond, for callers
 * that count on it (no server code does); wait_monotonic() is the one the
 * server's own deadlines use (the watchdog's steps, the writer's sleep), as
 * a step of the wall clock neither shortens nor stretches it. Results follow
 * runtime/g_error.h. */
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/g_error.h"
#include "runtime/g_in_flight.h"

struct g_event {
    pthread_cond_t  cond = PTHREAD_COND_INITIALIZER;    // waiters sleep on it
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // guards b_signalled and the wake-ups
    bool b_manual_reset = false;  // true: a signal stays until reset(); false: one wait consumes it
    std::atomic<bool> b_signalled{false};  // the state; written under mutex, except by close()
    std::atomic<bool> b_valid{false};      // true between a successful init() and close()

    // close() destroys the platform objects only once every call has left,
    // so no woken waiter touches a dead mutex.
    g_in_flight calls;

    g_event() = default;
    g_event(const g_event&) = delete;
    g_event& operator=(const g_event&) = delete;
    ~g_event() { close(); }

    uint32_t init(bool manual_reset, bool initial_state);
    uint32_t signal();
    uint32_t reset();
    uint32_t wait();
    uint32_t wait_time(uint32_t ms);
    // As wait_time(), with the deadline ms after the call on CLOCK_MONOTONIC.
    uint32_t wait_monotonic(uint32_t ms);
    uint32_t close();

private:
    uint32_t finish_wait(uint32_t last);
};

/* g_event_sem.h -- the g_event operations on a POSIX counting semaphore.
 * Initialised auto-reset and signalled it is a binary lock: wait() takes it,
 * signal() gives it back. Time-outs run on the monotonic clock, so a change
 * of the wall clock neither shortens nor stretches them; a signal handler
 * interrupting a wait does not end it. close() returns only once every call
 * in flight has left the semaphore. */
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "runtime/g_error.h"
#include "runtime/g_in_flight.h"

struct g_event_sem {
    sem_t* sem = nullptr;  // the live semaphore (points at sem_store), null when closed
    bool b_manual_reset = false;  // as for g_event
    // Set by signal() and close(), cleared by reset() and a successful
    // auto-reset wait; while set, a manual-reset wait returns at once.
    std::atomic<bool> b_signalled{false};
    std::atomic<bool> b_valid{false};  // true between a successful init() and close()

    sem_t sem_store{};  // storage of the semaphore
    // close() destroys the semaphore only once every call has left it.
    g_in_flight calls;

    g_event_sem() = default;
    g_event_sem(const g_event_sem&) = delete;
    g_event_sem& operator=(const g_event_sem&) = delete;
    ~g_event_sem() { close(); }

    uint32_t init(bool manual_reset, bool initial_state);
    uint32_t signal();
    uint32_t reset();
    uint32_t wait();
    uint32_t wait_time(uint32_t ms);
    uint32_t close();

private:
    void drain();
    uint32_t after_take();
};

/* g_mutex.h -- a pthread mutex with a lock that gives up after a time-out;
 * mac_timedlock() is the polling lock that g_event::wait_time also uses.
 * Results follow runtime/g_error.h. */
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "runtime/g_error.h"
#include "runtime/g_in_flight.h"

struct g_mutex {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // the lock
    std::atomic<bool> b_valid{false};  // true between a successful init() and close()

    // Thread that holds the lock through lock()/lock_time()/init(true), so
    // that close() can release it only for its own holder; 0 when free.
    std::atomic<pthread_t> owner{0};
    // Lock calls in flight plus a held lock: close() waits until all have
    // left, so it waits for another holder's unlock() and never destroys a
    // held mutex.
    g_in_flight calls;

    g_mutex() = default;
    g_mutex(const g_mutex&) = delete;
    g_mutex& operator=(const g_mutex&) = delete;
    ~g_mutex() { close(); }

    uint32_t init();
    uint32_t init(bool locked);
    // Not a copy of other's state: a fresh mutex with default attributes,
    // since a pthread mutex must not be copied.
    uint32_t init(g_mutex* other);
    uint32_t lock();
    uint32_t lock_time(uint32_t ms);
    uint32_t unlock();
    uint32_t close();

    // Tries m, sleeping 1 ms slices between tries, until the relative
    // timeout has run out: 0 (held), ETIMEDOUT, or the error of the try or
    // of the sleep (EINTR). Never shorter than the timeout.
    static int mac_timedlock(pthread_mutex_t* m, const timespec* timeout);
    static int mac_timedlock_ms(pthread_mutex_t* m, uint32_t ms);

private:
    uint32_t after_lock(int r);
};

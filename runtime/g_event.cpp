/* g_event.cpp -- the event on a mutex and a condition variable. */
#include "runtime/g_event.h"

#include "runtime/g_clock.h"
#include "runtime/g_mutex.h"

uint32_t g_event::init(bool manual_reset, bool initial_state) {
    int r = pthread_mutex_init(&mutex, nullptr);
    if (r != 0) return r;
    r = pthread_cond_init(&cond, nullptr);
    if (r != 0) {
        pthread_mutex_destroy(&mutex);
        mutex = PTHREAD_MUTEX_INITIALIZER;
        return r;
    }
    b_manual_reset = manual_reset;
    b_signalled.store(initial_state, std::memory_order_relaxed);
    b_valid.store(true);
    return 0;
}

uint32_t g_event::signal() {
    if (!calls.enter(b_valid)) return G_ERR_NOT_INIT;
    pthread_mutex_lock(&mutex);
    b_signalled.store(true, std::memory_order_relaxed);
    int r = b_manual_reset ? pthread_cond_broadcast(&cond) : pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
    calls.leave();
    return r;
}

uint32_t g_event::reset() {
    if (!calls.enter(b_valid)) return G_ERR_NOT_INIT;
    pthread_mutex_lock(&mutex);
    b_signalled.store(false, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex);
    calls.leave();
    return 0;
}

// Steps after the waiting loop, with mutex held: a close during the wait
// wins over every other result; a successful auto-reset wait consumes.
uint32_t g_event::finish_wait(uint32_t last) {
    uint32_t r = b_valid.load() ? last : G_ERR_NOT_INIT;
    if (r == 0 && !b_manual_reset) b_signalled.store(false, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex);
    calls.leave();
    return r;
}

uint32_t g_event::wait() {
    if (!calls.enter(b_valid)) return G_ERR_NOT_INIT;
    pthread_mutex_lock(&mutex);
    int r = 0;
    while (!b_signalled.load(std::memory_order_relaxed)) {
        r = pthread_cond_wait(&cond, &mutex);
        if (r != 0) break;
    }
    return finish_wait(r);
}

uint32_t g_event::wait_time(uint32_t ms) {
    if (!calls.enter(b_valid)) return G_ERR_NOT_INIT;
    const timespec deadline = wall_deadline_ms(ms);

    int r = g_mutex::mac_timedlock_ms(&mutex, ms);
    if (r != 0) {
        calls.leave();
        return r;
    }
    while (!b_signalled.load(std::memory_order_relaxed)) {
        r = pthread_cond_timedwait(&cond, &mutex, &deadline);
        if (r != 0) break;
    }
    return finish_wait(r);
}

uint32_t g_event::wait_monotonic(uint32_t ms) {
    if (!calls.enter(b_valid)) return G_ERR_NOT_INIT;
    const timespec deadline = mono_deadline_ms(ms);
    // No polling lock: mutex is only ever held for a few instructions.
    pthread_mutex_lock(&mutex);
    int r = 0;
    while (!b_signalled.load(std::memory_order_relaxed)) {
        r = pthread_cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &deadline);
        if (r != 0) break;
    }
    return finish_wait(r);
}

uint32_t g_event::close() {
    if (!b_valid.exchange(false)) return G_ERR_NOT_INIT;
    // Under mutex, so a waiter between its test of b_signalled and its
    // sleep cannot miss the wake-up.
    pthread_mutex_lock(&mutex);
    b_signalled.store(true, std::memory_order_relaxed);
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mutex);
    // Woken waiters still re-take and release mutex on their way out.
    calls.wait_idle();
    int r = pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
    cond = PTHREAD_COND_INITIALIZER;
    mutex = PTHREAD_MUTEX_INITIALIZER;
    return r;
}

/* g_event_sem.cpp -- the event on a POSIX counting semaphore. */
#include "runtime/g_event_sem.h"

#include <time.h>

#include "runtime/g_clock.h"

// Signals close() gives; enough for every waiter this system keeps on one
// object. Any further waiter is released by the one before it.
static constexpr int CLOSE_SIGNALS = 1024;

void g_event_sem::drain() {
    while (sem_trywait(sem) == 0) {
    }
}

uint32_t g_event_sem::init(bool manual_reset, bool initial_state) {
    if (b_valid.load()) close();
    if (sem_init(&sem_store, 0, initial_state ? 1 : 0) != 0) return errno;
    sem = &sem_store;
    b_manual_reset = manual_reset;
    b_signalled.store(initial_state, std::memory_order_relaxed);
    b_valid.store(true);
    return 0;
}

uint32_t g_event_sem::signal() {
    if (!calls.enter(b_valid)) return G_ERR_NOT_INIT;
    b_signalled.store(true, std::memory_order_relaxed);
    sem_post(sem);
    calls.leave();
    return 0;
}

uint32_t g_event_sem::reset() {
    if (!calls.enter(b_valid)) return G_ERR_NOT_INIT;
    b_signalled.store(false, std::memory_order_relaxed);
    drain();
    calls.leave();
    return 0;
}

// Steps after a successful take: a close wins, and its wake-up is passed on
// to the next waiter, so close() releases any number of them; manual reset
// passes the wake-up on; auto reset makes every earlier signal count as this one.
uint32_t g_event_sem::after_take() {
    uint32_t r = 0;
    if (!b_valid.load()) {
        sem_post(sem);
        r = G_ERR_NOT_INIT;
    } else if (b_manual_reset) {
        sem_post(sem);
    } else {
        b_signalled.store(false, std::memory_order_relaxed);
        drain();
    }
    calls.leave();
    return r;
}

uint32_t g_event_sem::wait() {
    if (!calls.enter(b_valid)) return G_ERR_NOT_INIT;
    if (b_manual_reset && b_signalled.load(std::memory_order_relaxed)) {
        calls.leave();
        return 0;
    }
    // A signal handler's interruption is not a wake-up: wait on.
    while (sem_wait(sem) != 0) {
        if (errno != EINTR) {
            uint32_t e = b_valid.load() ? static_cast<uint32_t>(errno) : G_ERR_NOT_INIT;
            calls.leave();
            return e;
        }
    }
    return after_take();
}

uint32_t g_event_sem::wait_time(uint32_t ms) {
    if (!calls.enter(b_valid)) return G_ERR_NOT_INIT;
    if (b_manual_reset && b_signalled.load(std::memory_order_relaxed)) {
        calls.leave();
        return 0;
    }
    const timespec deadline = mono_deadline_ms(ms);
    while (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno != EINTR) {
            uint32_t e = b_valid.load() ? static_cast<uint32_t>(errno) : G_ERR_NOT_INIT;
            calls.leave();
            return e;
        }
    }
    return after_take();
}

uint32_t g_event_sem::close() {
    if (!b_valid.exchange(false)) return G_ERR_NOT_INIT;
    b_signalled.store(true, std::memory_order_relaxed);
    for (int i = 0; i < CLOSE_SIGNALS; i++) sem_post(sem);
    // Released waiters are still leaving sem_wait.
    calls.wait_idle();
    sem_destroy(sem);
    sem = nullptr;
    return 0;
}

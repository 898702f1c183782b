/* g_mutex.cpp -- the mutex and the polling lock. */
#include "runtime/g_mutex.h"

static constexpr int64_t SLICE_NS = 1000000;  // 1 ms between tries
static constexpr int64_t NS_PER_S = 1000000000;

int g_mutex::mac_timedlock(pthread_mutex_t* m, const timespec* timeout) {
    int64_t s = timeout->tv_sec;
    int64_t n = timeout->tv_nsec;
    for (;;) {
        int r = pthread_mutex_trylock(m);
        if (r != EBUSY) return r;
        int64_t slice = (s > 0 || n > SLICE_NS) ? SLICE_NS : n;
        timespec sleep_for = {0, static_cast<long>(slice)};
        if (nanosleep(&sleep_for, nullptr) != 0) return errno;
        // The slice counts as fully slept; oversleeping is not subtracted,
        // so the lock may last longer than the timeout, never shorter.
        if (n < slice) {
            s -= 1;
            n += NS_PER_S;
        }
        n -= slice;
        if (s < 0 || (s == 0 && n <= 0)) return ETIMEDOUT;
    }
}

int g_mutex::mac_timedlock_ms(pthread_mutex_t* m, uint32_t ms) {
    timespec timeout = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    return mac_timedlock(m, &timeout);
}

uint32_t g_mutex::init() {
    if (b_valid.load()) return G_ERR_REFUSED;
    int r = pthread_mutex_init(&mutex, nullptr);
    if (r != 0) return r;
    owner.store(pthread_t{});
    b_valid.store(true);
    return 0;
}

uint32_t g_mutex::init(bool locked) {
    uint32_t r = init();
    if (r == 0 && locked) lock();
    return r;
}

uint32_t g_mutex::init(g_mutex* other) {
    if (b_valid.load() || other == nullptr || !other->b_valid.load()) return G_ERR_REFUSED;
    return init();
}

// A lock taken stays counted in calls until unlock(). A caller that got
// the lock only after close() started does not keep it: it lets the next
// waiter through and reports the mutex gone.
uint32_t g_mutex::after_lock(int r) {
    if (r != 0) {
        calls.leave();
        return b_valid.load() ? static_cast<uint32_t>(r) : G_ERR_NOT_INIT;
    }
    if (!b_valid.load()) {
        pthread_mutex_unlock(&mutex);
        calls.leave();
        return G_ERR_NOT_INIT;
    }
    owner.store(pthread_self());
    return 0;
}

uint32_t g_mutex::lock() {
    if (!calls.enter(b_valid)) return G_ERR_NOT_INIT;
    return after_lock(pthread_mutex_lock(&mutex));
}

uint32_t g_mutex::lock_time(uint32_t ms) {
    if (!calls.enter(b_valid)) return G_ERR_NOT_INIT;
    return after_lock(mac_timedlock_ms(&mutex, ms));
}

uint32_t g_mutex::unlock() {
    bool valid = b_valid.load();
    if (owner.load() == pthread_t{}) {
        if (!valid) return G_ERR_NOT_INIT;
        return pthread_mutex_unlock(&mutex);
    }
    // The holder's release also lets a close() in progress finish.
    owner.store(pthread_t{});
    int r = pthread_mutex_unlock(&mutex);
    calls.leave();
    return valid ? static_cast<uint32_t>(r) : G_ERR_NOT_INIT;
}

uint32_t g_mutex::close() {
    if (!b_valid.exchange(false)) return G_ERR_NOT_INIT;
    if (owner.load() == pthread_self()) {
        owner.store(pthread_t{});
        pthread_mutex_unlock(&mutex);
        calls.leave();
    }
    // Callers blocked in lock() get through one by one, each unlocking for
    // the next. A lock held by another thread is waited for: a held mutex
    // must not be destroyed.
    calls.wait_idle();
    int r = pthread_mutex_destroy(&mutex);
    mutex = PTHREAD_MUTEX_INITIALIZER;
    return r;
}

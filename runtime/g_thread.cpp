/* g_thread.cpp -- the thread wrapper and the join with a deadline. */
#include "runtime/g_thread.h"

#include <sched.h>
#include <signal.h>

#include <climits>

#include "runtime/g_clock.h"

g_thread::~g_thread() {
    if (!b_valid.load()) return;
    if (!b_no_kill) pthread_kill(handle.load(), SIGTERM);
    close();
}

void g_thread::conf_stack(uint64_t size, bool) { stack_size = size; }

void g_thread::conf_flags(void* attr, uint32_t f) {
    attributes = static_cast<pthread_attr_t*>(attr);
    flags = f;
}

pthread_attr_t* g_thread::get_attributes(pthread_attr_t* attr, bool* created) {
    if (attributes != nullptr) return attributes;
    if (stack_size == 0 || attr == nullptr) return nullptr;
    if (pthread_attr_init(attr) != 0) return nullptr;
    if (pthread_attr_setstacksize(attr, static_cast<size_t>(stack_size)) != 0) {
        pthread_attr_destroy(attr);
        return nullptr;
    }
    if (created != nullptr) *created = true;
    return attr;
}

uint32_t g_thread::create(void* (*fn)(void*), void* arg) {
    pthread_attr_t own;
    bool created = false;
    // A refused stack size falls back to the defaults: the thread still runs.
    pthread_attr_t* attr = get_attributes(&own, &created);
    pthread_t h;
    int r = pthread_create(&h, attr, fn, arg);
    if (r == 0) {
        handle.store(h);
        b_valid.store(true);
    }
    if (created) pthread_attr_destroy(&own);
    return r;
}

uint32_t g_thread::wait() {
    if (!b_valid.load()) return G_ERR_NOT_INIT;
    // Taken once: the thread may clear it by closing its own object.
    pthread_t h = handle.load();
    if (h == 0) return G_ERR_NOT_INIT;
    return pthread_join(h, nullptr);
}

uint32_t g_thread::wait_time(uint32_t ms) {
    if (!b_valid.load()) return G_ERR_NOT_INIT;
    pthread_t h = handle.load();
    if (h == 0) return G_ERR_NOT_INIT;
    const timespec deadline = wall_deadline_ms(ms);
    void* value = nullptr;
    mac_thread_timed_join join(h, &value, &deadline);
    return static_cast<uint32_t>(join.result);
}

uint32_t g_thread::kill() { return kill(SIGTERM); }

uint32_t g_thread::kill(int sig) {
    if (!b_valid.load()) return G_ERR_NOT_INIT;
    pthread_t h = handle.load();
    if (h == 0) return G_ERR_NOT_INIT;
    return pthread_kill(h, sig);
}

uint32_t g_thread::cancel() {
    if (!b_valid.load()) return G_ERR_NOT_INIT;
    pthread_t h = handle.load();
    if (h == 0) return G_ERR_NOT_INIT;
    return pthread_cancel(h);
}

uint32_t g_thread::suspend() { return b_valid.load() ? G_ERR_REFUSED : G_ERR_NOT_INIT; }

uint32_t g_thread::resume() { return b_valid.load() ? G_ERR_REFUSED : G_ERR_NOT_INIT; }

uint64_t g_thread::get_affinity() { return 0; }

uint64_t g_thread::set_affinity(uint64_t) { return 0; }

int g_thread::get_priority() {
    if (!b_valid.load()) return INT_MAX;
    pthread_t h = handle.load();
    int policy = 0;
    sched_param param{};
    if (h == 0 || pthread_getschedparam(h, &policy, &param) != 0) return INT_MAX;
    return param.sched_priority;
}

void g_thread::map_priority(int priority, int* policy, int* value) {
    if (priority == 0) {
        *policy = SCHED_OTHER;
        *value = 0;
        return;
    }
    *policy = priority > 0 ? SCHED_FIFO : SCHED_RR;
    // INT_MIN has no magnitude in int: it lies below every range.
    int v = priority > 0 ? priority : (priority == INT_MIN ? INT_MIN : -priority);
    int lo = sched_get_priority_min(*policy);
    int hi = sched_get_priority_max(*policy);
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    *value = v;
}

int g_thread::set_priority(int priority) {
    if (!b_valid.load()) return -1;
    pthread_t h = handle.load();
    if (h == 0) return -1;
    int policy = 0;
    sched_param param{};
    map_priority(priority, &policy, &param.sched_priority);
    return pthread_setschedparam(h, policy, &param) == 0 ? 0 : -1;
}

uint32_t g_thread::close() {
    if (!b_valid.exchange(false)) return G_ERR_NOT_INIT;
    handle.store(0);
    stack_size = 0;
    attributes = nullptr;
    flags = 0;
    b_no_kill = false;
    return 0;
}

mac_thread_timed_join::mac_thread_timed_join(pthread_t t, void** out, const timespec* until)
    : target(t), value_out(out), deadline(until) {
    pthread_cond_init(&cond, nullptr);
    pthread_mutex_init(&mutex, nullptr);
    pthread_mutex_lock(&mutex);
    pthread_t joiner;
    auto body = [](void* join) -> void* {
        return wait_bootstrap(static_cast<mac_thread_timed_join*>(join));
    };
    if (pthread_create(&joiner, nullptr, body, this) != 0) {
        // Nothing was joined; give back what was taken and set up.
        pthread_mutex_unlock(&mutex);
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
        return;
    }
    do {
        result = pthread_cond_timedwait(&cond, &mutex, deadline);
    } while (!b_joined && join_error == 0 && result == 0);
    pthread_mutex_unlock(&mutex);
    // The joiner gives up at the same deadline, so this join is short; it
    // must be gone before this object is.
    pthread_join(joiner, nullptr);
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
    if (b_joined) result = 0;
    else if (join_error != 0) result = join_error;
}

void* mac_thread_timed_join::wait_bootstrap(mac_thread_timed_join* join) {
    // A deadline join rather than a cancelled endless one: it leaves the
    // target joinable just the same when time runs out, and cancelling a
    // thread inside pthread_join breaks the thread sanitizer.
    int r = pthread_timedjoin_np(join->target, join->value_out, join->deadline);
    pthread_mutex_lock(&join->mutex);
    if (r == 0) join->b_joined = true;
    // a join that failed (target not joinable) must not read as success
    else if (r != ETIMEDOUT) join->join_error = r;
    pthread_cond_signal(&join->cond);
    pthread_mutex_unlock(&join->mutex);
    return nullptr;
}

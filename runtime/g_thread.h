/* g_thread.h -- one platform thread: create() starts it, wait() joins it
 * (wait_time() with a deadline), close() forgets it. Knows nothing about
 * sockets or connection slots. Results follow runtime/g_error.h. */
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/g_error.h"

struct g_thread {
    uint64_t stack_size = 0;  // bytes create() asks for; 0 = platform default
    uint32_t flags = 0;       // stored by conf_flags(); nothing reads it
    pthread_attr_t* attributes = nullptr;  // caller-owned; used as is instead of stack_size
    // The started thread; 0 when none. Atomic because the thread may close
    // its own object while the owner joins it: wait() takes it once.
    std::atomic<pthread_t> handle{0};
    bool b_no_kill = false;  // destructor leaves a held thread alone when set
    std::atomic<bool> b_valid{false};  // holds a thread handle (also after it ended or was joined)

    g_thread() = default;
    g_thread(const g_thread&) = delete;
    g_thread& operator=(const g_thread&) = delete;
    ~g_thread();

    void conf_stack(uint64_t stack_size, bool flag);
    void conf_flags(void* attributes, uint32_t flags);
    // The attributes create() would use: attributes, null (defaults), or
    // attr initialised with stack_size (then *created is set to true and the
    // caller destroys attr).
    pthread_attr_t* get_attributes(pthread_attr_t* attr, bool* created);

    // A thread may close its own object only once create() has returned.
    uint32_t create(void* (*fn)(void*), void* arg);
    uint32_t wait();
    uint32_t wait_time(uint32_t ms);
    uint32_t kill();
    uint32_t kill(int sig);
    uint32_t cancel();
    uint32_t suspend();  // not supported: G_ERR_REFUSED
    uint32_t resume();   // not supported: G_ERR_REFUSED
    uint64_t get_affinity();
    uint64_t set_affinity(uint64_t mask);
    int get_priority();  // 0x7FFFFFFF when unknown
    // 0 -> SCHED_OTHER 0, n > 0 -> SCHED_FIFO n, n < 0 -> SCHED_RR |n|,
    // clamped into the policy's range; 0 or -1.
    int set_priority(int priority);
    uint32_t close();

    // The policy and priority set_priority() asks for, without asking.
    static void map_priority(int priority, int* policy, int* value);
};

// A join with an absolute deadline (time-of-day clock): a short-lived joiner
// thread joins target, giving up at the same deadline, while the
// constructor waits on cond. result is 0
// (joined), ETIMEDOUT, 0xFFFFFFFF (joiner not started), the failed join's
// error, or the wait's error.
struct mac_thread_timed_join {
    pthread_cond_t  cond = PTHREAD_COND_INITIALIZER;    // the caller waits on it
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;  // guards b_joined
    pthread_t target = 0;   // the thread to join
    int32_t result = -1;    // outcome of the timed join
    bool b_joined = false;  // set by the joiner once target has been joined
    void** value_out = nullptr;  // where the join stores target's exit value
    int join_error = 0;     // the joiner's failed join (target not joinable), else 0
    const timespec* deadline = nullptr;  // absolute, time-of-day clock; the joiner's too

    mac_thread_timed_join(pthread_t target, void** value_out, const timespec* deadline);
    mac_thread_timed_join(const mac_thread_timed_join&) = delete;
    mac_thread_timed_join& operator=(const mac_thread_timed_join&) = delete;

    static void* wait_bootstrap(mac_thread_timed_join* join);
};

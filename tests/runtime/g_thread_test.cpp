/* g_thread_test.cpp -- g_thread create/join/close, stack sizes, the timed
 * join, priorities and the destructor's signal. */
#include "runtime/g_thread.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "runtime/g_event.h"
#include "tests/runtime/test_clock.h"

namespace {

// Stack size the running thread reports for itself.
void* report_stack(void* out) {
    pthread_attr_t a;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &size);
        pthread_attr_destroy(&a);
    }
    *static_cast<size_t*>(out) = size;
    return nullptr;
}

size_t default_stack_size() {
    size_t size = 0;
    pthread_t h;
    EXPECT_EQ(pthread_create(&h, nullptr, report_stack, &size), 0);
    pthread_join(h, nullptr);
    return size;
}

// Runs until its event is signalled.
void* wait_for_event(void* ev) {
    static_cast<g_event*>(ev)->wait();
    return nullptr;
}

// Threads of this process as the kernel counts them.
int thread_count() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    int n = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "Threads: %d", &n) == 1) break;
    fclose(f);
    return n;
}

void* sleep_briefly(void*) {
    sleep_ms(20);
    return nullptr;
}

}  // namespace

TEST(GThread, EmptyObjectRefusesEverything) {
    g_thread t;
    EXPECT_FALSE(t.b_valid);
    EXPECT_EQ(t.wait(), G_ERR_NOT_INIT);
    EXPECT_EQ(t.wait_time(0), G_ERR_NOT_INIT);
    EXPECT_EQ(t.wait_time(100), G_ERR_NOT_INIT);
    EXPECT_EQ(t.kill(), G_ERR_NOT_INIT);
    EXPECT_EQ(t.kill(0), G_ERR_NOT_INIT);
    EXPECT_EQ(t.cancel(), G_ERR_NOT_INIT);
    EXPECT_EQ(t.suspend(), G_ERR_NOT_INIT);
    EXPECT_EQ(t.resume(), G_ERR_NOT_INIT);
    EXPECT_EQ(t.close(), G_ERR_NOT_INIT);
    EXPECT_EQ(t.get_priority(), INT_MAX);
    EXPECT_EQ(t.set_priority(0), -1);
    EXPECT_EQ(t.get_affinity(), 0u);
    EXPECT_EQ(t.set_affinity(~0ull), 0u);
}

TEST(GThread, StackSizeHonouredOrFallsBackToDefault) {
    const size_t def = default_stack_size();
    ASSERT_GT(def, 0u);
    // The platform may hand out a larger cached stack (glibc up to four
    // times the size) or raise a small one (sanitizers); it is honoured
    // when it is at least the size asked for and not the default.
    struct row {
        const char* what;
        uint64_t asked;
        size_t lo, hi;  // reported size must lie in [lo, hi]
    };
    const row rows[] = {
        {"platform default", 0, def, 4 * def},
        {"64 KiB as the server asks", 65536, 65536, def - 1},
        {"1 MiB", 1 << 20, 1 << 20, def - 1},
        {"refused (below the minimum): defaults", 1, def, 4 * def},
    };
    for (const row& r : rows) {
        g_thread t;
        t.conf_stack(r.asked, true);
        EXPECT_EQ(t.stack_size, r.asked);
        size_t seen = 0;
        ASSERT_EQ(t.create(report_stack, &seen), 0u) << r.what;
        EXPECT_TRUE(t.b_valid);
        ASSERT_EQ(t.wait(), 0u) << r.what;
        EXPECT_GE(seen, r.lo) << r.what;
        EXPECT_LE(seen, r.hi) << r.what;
        EXPECT_EQ(t.close(), 0u);
    }
}

TEST(GThread, CallerAttributesWinOverStackSize) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    g_thread t;
    t.conf_stack(65536, true);
    t.conf_flags(&attr, 7);
    EXPECT_EQ(t.flags, 7u);
    size_t seen = 0;
    ASSERT_EQ(t.create(report_stack, &seen), 0u);
    ASSERT_EQ(t.wait(), 0u);
    EXPECT_GE(seen, 256u * 1024);
    EXPECT_LT(seen, default_stack_size());
    pthread_attr_destroy(&attr);
}

TEST(GThread, GetAttributesChoices) {
    pthread_attr_t own, caller;
    g_thread t;
    bool created = false;
    EXPECT_EQ(t.get_attributes(&own, &created), nullptr);  // stack_size 0
    EXPECT_FALSE(created);
    t.conf_stack(65536, false);
    EXPECT_EQ(t.get_attributes(nullptr, &created), nullptr);
    EXPECT_FALSE(created);
    ASSERT_EQ(t.get_attributes(&own, &created), &own);
    EXPECT_TRUE(created);
    size_t size = 0;
    pthread_attr_getstacksize(&own, &size);
    EXPECT_EQ(size, 65536u);
    pthread_attr_destroy(&own);
    t.conf_stack(1, false);  // refused by the platform
    created = false;
    EXPECT_EQ(t.get_attributes(&own, &created), nullptr);
    EXPECT_FALSE(created);
    t.conf_flags(&caller, 0);
    EXPECT_EQ(t.get_attributes(&own, &created), &caller);
    EXPECT_FALSE(created);
}

TEST(GThread, CloseErasesConfigurationAndHandle) {
    g_thread t;
    t.conf_stack(65536, true);
    size_t seen = 0;
    ASSERT_EQ(t.create(report_stack, &seen), 0u);
    ASSERT_EQ(t.wait(), 0u);
    EXPECT_TRUE(t.b_valid);  // stays set after the join
    EXPECT_EQ(t.close(), 0u);
    EXPECT_FALSE(t.b_valid);
    EXPECT_EQ(t.stack_size, 0u);
    EXPECT_EQ(t.handle.load(), pthread_t{});
    EXPECT_EQ(t.close(), G_ERR_NOT_INIT);
    // created again without conf_stack: default stack
    ASSERT_EQ(t.create(report_stack, &seen), 0u);
    ASSERT_EQ(t.wait(), 0u);
    EXPECT_GE(seen, default_stack_size());
    t.close();
}

TEST(GThread, WaitTimeJoinsThreadThatEndsInTime) {
    for (bool already_ended : {false, true}) {
        g_thread t;
        ASSERT_EQ(t.create(sleep_briefly, nullptr), 0u);
        if (already_ended) sleep_ms(100);
        double t0 = now_ms();
        EXPECT_EQ(t.wait_time(30000), 0u);
        EXPECT_LT(now_ms() - t0, 30000.0);
        t.close();
    }
}

TEST(GThread, WaitTimeRunsOutThenThreadIsJoinedLater) {
    for (uint32_t ms : {0u, 100u}) {
        g_event ev;
        ASSERT_EQ(ev.init(true, false), 0u);
        g_thread t;
        ASSERT_EQ(t.create(wait_for_event, &ev), 0u);
        double t0 = now_ms();
        EXPECT_EQ(t.wait_time(ms), G_ERR_TIMEOUT) << ms;
        double took = now_ms() - t0;
        // deadline truncated to the millisecond
        EXPECT_GE(took, static_cast<double>(ms) - 1.0) << ms;
        EXPECT_LT(took, ms + SLACK_MS) << ms;
        // the target is still joinable: a second timed join, then the end
        EXPECT_EQ(t.wait_time(0), G_ERR_TIMEOUT);
        ev.signal();
        EXPECT_EQ(t.wait_time(60000), 0u) << ms;
        t.close();
    }
}

TEST(GThread, WaitTimeOnUnjoinableThreadIsNoSuccess) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer aborts on a join of a detached thread";
#endif
    const int before = thread_count();
    g_event ev;
    ASSERT_EQ(ev.init(true, false), 0u);
    g_thread t;
    ASSERT_EQ(t.create(wait_for_event, &ev), 0u);
    pthread_t h = t.handle.load();
    ASSERT_EQ(pthread_detach(h), 0);
    // still running, so the handle is live while the join is refused
    EXPECT_EQ(t.wait_time(10000), static_cast<uint32_t>(EINVAL));
    t.close();
    ev.signal();
    // a detached thread cannot be joined: wait until the kernel has it gone
    EXPECT_TRUE(eventually([&] { return thread_count() == before; }));
}

// Virtual memory of this process in bytes, from the kernel's count.
static long long vm_size() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long long kb = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "VmSize: %lld kB", &kb) == 1) break;
    fclose(f);
    return kb * 1024;
}

// Runs in a fresh process: with no address space left for the joiner's
// stack, the timed join reports -1, holds nothing, and the target stays
// joinable. Exit codes name the check that failed.
static void joiner_cannot_start() {
    g_event ev;
    ev.init(true, false);
    g_thread t;
    t.conf_stack(65536, true);
    if (t.create(wait_for_event, &ev) != 0) exit(2);
    rlimit old;
    getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(vm_size() + (1 << 20));
    if (setrlimit(RLIMIT_AS, &tight) != 0) exit(3);
    uint32_t r = t.wait_time(100);
    setrlimit(RLIMIT_AS, &old);
    if (r != G_ERR_REFUSED) exit(4);
    ev.signal();
    if (t.wait() != 0) exit(5);
    exit(0);
}

TEST(GThreadDeathTest, TimedJoinWhoseJoinerCannotStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(joiner_cannot_start(), testing::ExitedWithCode(0), "");
}

// The thread closes its own object while the owner joins it: the owner
// either joins it or finds the object empty, and never joins a cleared handle.
TEST(GThread, WaitRacingThreadsOwnClose) {
    struct ctx {
        g_thread t;
        g_event go;
    };
    for (int round = 0; round < 100; round++) {
        ctx c;
        ASSERT_EQ(c.go.init(true, false), 0u);
        auto body = [](void* p) -> void* {
            ctx* cc = static_cast<ctx*>(p);
            cc->go.wait();
            cc->t.close();
            return nullptr;
        };
        ASSERT_EQ(c.t.create(body, &c), 0u);
        pthread_t h = c.t.handle.load();
        c.go.signal();
        uint32_t r = round % 2 ? c.t.wait() : c.t.wait_time(60000);
        ASSERT_TRUE(r == 0 || r == G_ERR_NOT_INIT) << r;
        if (r == G_ERR_NOT_INIT) pthread_join(h, nullptr);
        EXPECT_FALSE(c.t.b_valid);
    }
}

TEST(GThread, SuspendResumeUnsupportedKillZeroProbes) {
    g_event ev;
    ASSERT_EQ(ev.init(true, false), 0u);
    g_thread t;
    ASSERT_EQ(t.create(wait_for_event, &ev), 0u);
    EXPECT_EQ(t.suspend(), G_ERR_REFUSED);
    EXPECT_EQ(t.resume(), G_ERR_REFUSED);
    EXPECT_EQ(t.kill(0), 0u);  // signal 0 only checks the thread
    ev.signal();
    EXPECT_EQ(t.wait(), 0u);
    t.close();
}

TEST(GThread, PriorityMapping) {
    const int fifo_lo = sched_get_priority_min(SCHED_FIFO), fifo_hi = sched_get_priority_max(SCHED_FIFO);
    const int rr_lo = sched_get_priority_min(SCHED_RR), rr_hi = sched_get_priority_max(SCHED_RR);
    struct row {
        int asked, policy, value;
    };
    const row rows[] = {
        {0, SCHED_OTHER, 0},
        {5, SCHED_FIFO, std::min(std::max(5, fifo_lo), fifo_hi)},
        {-5, SCHED_RR, std::min(std::max(5, rr_lo), rr_hi)},
        {1000, SCHED_FIFO, fifo_hi},
        {INT_MAX, SCHED_FIFO, fifo_hi},
        {-1000, SCHED_RR, rr_hi},
        {INT_MIN, SCHED_RR, rr_lo},
    };
    for (const row& r : rows) {
        int policy = -1, value = -1;
        g_thread::map_priority(r.asked, &policy, &value);
        EXPECT_EQ(policy, r.policy) << r.asked;
        EXPECT_EQ(value, r.value) << r.asked;
    }
}

TEST(GThread, SetPriorityOnRunningThread) {
    g_event ev;
    ASSERT_EQ(ev.init(true, false), 0u);
    g_thread t;
    ASSERT_EQ(t.create(wait_for_event, &ev), 0u);
    EXPECT_EQ(t.get_priority(), 0);
    EXPECT_EQ(t.set_priority(0), 0);
    // real-time policies need privilege: either accepted and read back, or -1
    int r = t.set_priority(-5);
    if (r == 0) {
        EXPECT_EQ(t.get_priority(), 5);
        EXPECT_EQ(t.set_priority(0), 0);
    } else {
        EXPECT_EQ(r, -1);
    }
    EXPECT_EQ(t.get_priority(), 0);
    ev.signal();
    EXPECT_EQ(t.wait(), 0u);
    t.close();
}

TEST(GThreadDeathTest, DestructorSignalsHeldThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_event ev;
            ev.init(true, false);
            {
                g_thread t;
                t.create(wait_for_event, &ev);
            }
            sleep_ms(10000);
            exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

TEST(GThread, DestructorLeavesThreadAloneWithNoKill) {
    g_event ev;
    ASSERT_EQ(ev.init(true, false), 0u);
    pthread_t h;
    {
        g_thread t;
        t.b_no_kill = true;
        ASSERT_EQ(t.create(wait_for_event, &ev), 0u);
        h = t.handle.load();
    }
    // still running and joinable
    EXPECT_EQ(pthread_kill(h, 0), 0);
    ev.signal();
    EXPECT_EQ(pthread_join(h, nullptr), 0);
    {
        g_thread empty;  // destroying an empty object does nothing
    }
}

// g_watchdog_test.cpp -- G_WATCHDOG alone, over a few slots whose
// connections are socket pairs, on a clock the test sets: which records one
// look cuts, and the running watchdog when its clock steps back or forward.
#include "server/g_watchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "server/g_so_task.h"

namespace {

std::atomic<uint64_t> fake_now{0};
uint64_t fake_clock()
{
    return fake_now.load();
}

double real_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

void sleep_ms(int ms)
{
    timespec t = {ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// A connection in its handshakes: the slot's end is watched, the test
// holds the peer's.
struct Conn {
    int fd = -1, peer = -1;
    Conn()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd = sv[0];
        peer = sv[1];
    }
    ~Conn()
    {
        close(fd);
        close(peer);
    }
    // A shut-down end reads as the end of the stream; a live one has nothing.
    bool cut() const
    {
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
};

// Polls until the connection is cut or limit_ms of real time pass; the
// real time it took, or -1.
double ms_until_cut(const Conn& c, double limit_ms)
{
    const double t0 = real_ms();
    while (real_ms() - t0 < limit_ms) {
        if (c.cut())
            return real_ms() - t0;
        sleep_ms(2);
    }
    return -1;
}

// A running watchdog over three slots, its clock set to now.
struct Running {
    G_SO_TASK slots[3];
    G_WATCHDOG w;
    Running(uint64_t now, uint32_t timeout_ms)
    {
        fake_now = now;
        EXPECT_EQ(w.start(std::span<G_SO_TASK>(slots, 3), timeout_ms, fake_clock), 0u);
        EXPECT_TRUE(w.h_thread.b_valid);
    }
};

}  // namespace

TEST(GWatchdog, OneLookCutsWhatIsDue)
{
    G_SO_TASK slots[4];
    G_WATCHDOG w;
    // the record only; no thread, as check() is called by hand
    w.slots = std::span<G_SO_TASK>(slots, 4);
    w.timeout_ms = 1000;
    w.clock = fake_clock;
    fake_now = 50000;
    Conn c[4];
    struct Case {
        const char* comment;
        uint64_t now;  // of the look, the deadline being 51000
        bool armed;
        bool cut;
    } cases[] = {
        {"a millisecond before the deadline", 50999, true, false},
        {"at the deadline", 51000, true, true},
        {"long past the deadline", 900000, true, true},
        {"finished its handshakes in time", 900000, false, false},
    };
    for (int i = 0; i < 4; ++i) {
        w.arm(slots[i].hs, c[i].fd);
        if (!cases[i].armed)
            w.disarm(slots[i].hs);
    }
    for (int i = 0; i < 4; ++i) {
        // each look sees every slot; only this row's look is due for it
        G_SO_TASK* one = &slots[i];
        w.slots = std::span<G_SO_TASK>(one, 1);
        w.check(cases[i].now);
        EXPECT_EQ(c[i].cut(), cases[i].cut) << cases[i].comment;
        const int kept = cases[i].armed && !cases[i].cut ? c[i].fd : -1;
        EXPECT_EQ(slots[i].hs.fd, kept) << cases[i].comment << ": a cut record is cleared";
    }
    // no deadline at all: arming records nothing
    G_WATCHDOG off;
    G_SO_TASK spare;
    Conn d;
    off.arm(spare.hs, d.fd);
    EXPECT_EQ(spare.hs.fd, -1);
}

// cut() takes an armed connection at once, long before its deadline, and
// leaves one that has finished its handshakes alone.
TEST(GWatchdog, CutBeforeTheDeadline)
{
    G_SO_TASK slots[2];
    G_WATCHDOG w;
    w.timeout_ms = 1000;
    w.clock = fake_clock;
    fake_now = 50000;
    Conn armed, done;
    w.arm(slots[0].hs, armed.fd);
    w.arm(slots[1].hs, done.fd);
    w.disarm(slots[1].hs);
    w.cut(slots[0].hs);
    w.cut(slots[1].hs);
    EXPECT_TRUE(armed.cut());
    EXPECT_EQ(slots[0].hs.fd, -1) << "a cut record is cleared";
    EXPECT_FALSE(done.cut());
}

// The clock steps back 60 s after a connection was armed: however much real
// time passes, nothing is cut until the clock itself reaches the deadline.
TEST(GWatchdog, ClockStepBackCutsNothingEarly)
{
    Running r(1000000, 300);
    G_WATCHDOG& w = r.w;
    EXPECT_EQ(w.step_ms(), 30u);
    Conn c;
    w.arm(r.slots[1].hs, c.fd);  // due at 1000300
    fake_now = 1000000 - 60000;
    sleep_ms(1000);  // more than three deadlines of real time, many steps
    EXPECT_FALSE(c.cut()) << "cut on real time, not on the watchdog's clock";
    fake_now = 1000299;
    sleep_ms(200);
    EXPECT_FALSE(c.cut()) << "cut before its deadline";
    fake_now = 1000300;
    EXPECT_GE(ms_until_cut(c, 10000), 0) << "not cut once due";
    w.stop();
    w.stop();  // a second stop does nothing
    EXPECT_FALSE(w.h_thread.b_valid);
}

// The clock steps forward 60 s: a connection armed a moment ago is cut at
// the next step, long before its deadline of real time would pass.
TEST(GWatchdog, ClockStepForwardCutsWithinAStep)
{
    Running r(5000000, 20000);
    G_WATCHDOG& w = r.w;
    ASSERT_EQ(w.step_ms(), 2000u);
    Conn due, other;
    w.arm(r.slots[2].hs, due.fd);
    sleep_ms(100);
    fake_now = 5000000 + 60000;
    // other is armed after the step: its deadline is 20 s on from there
    w.arm(r.slots[0].hs, other.fd);
    const double took = ms_until_cut(due, 15000);
    EXPECT_GE(took, 0) << "not cut after the clock passed its deadline";
    // a step is 2 s; the margin is for a loaded machine, well under the 20 s
    EXPECT_LT(took, 2000 + 8000);
    EXPECT_FALSE(other.cut());
    w.stop();
}

TEST(GWatchdog, NoDeadlineNoThread)
{
    G_SO_TASK slot;
    G_WATCHDOG w;
    EXPECT_EQ(w.start(std::span<G_SO_TASK>(&slot, 1), 0), 0u);
    EXPECT_FALSE(w.h_thread.b_valid);
    w.stop();
}

// g_watchdog_test.cpp -- G_WATCHDOG alone, over a few records whose
// connections are socket pairs, on a clock the test sets: which records one
// look cuts, and the running watchdog when its clock steps back or forward.
#include "server/g_watchdog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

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

using record = G_WATCHDOG::record;

// A running watchdog over three records, its clock set to now.
struct Running {
    static constexpr uint64_t STACK = 1 << 20;
    record records[3];
    G_WATCHDOG w;
    Running(uint64_t now, uint32_t timeout_ms)
    {
        fake_now = now;
        EXPECT_EQ(w.start(std::span<record>(records, 3), timeout_ms, STACK, fake_clock), 0u);
        EXPECT_TRUE(w.h_thread.b_valid);
        EXPECT_EQ(w.h_thread.stack_size, STACK) << "the stack it was handed";
    }
};

}  // namespace

TEST(GWatchdog, OneLookCutsWhatIsDue)
{
    record records[4];
    G_WATCHDOG w;
    // the records only; no thread, as check() is called by hand
    w.records = std::span<record>(records, 4);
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
        w.arm(records[i], c[i].fd);
        if (!cases[i].armed)
            w.disarm(records[i]);
    }
    for (int i = 0; i < 4; ++i) {
        // each look sees every record; only this row's look is due for it
        w.records = std::span<record>(&records[i], 1);
        w.check(cases[i].now);
        EXPECT_EQ(c[i].cut(), cases[i].cut) << cases[i].comment;
        const int kept = cases[i].armed && !cases[i].cut ? c[i].fd : -1;
        EXPECT_EQ(records[i].fd, kept) << cases[i].comment << ": a cut record is cleared";
    }
    // no deadline at all: arming records nothing
    G_WATCHDOG off;
    record spare;
    Conn d;
    off.arm(spare, d.fd);
    EXPECT_EQ(spare.fd, -1);
}

// cut() takes an armed connection at once, long before its deadline, and
// leaves one that has finished its handshakes alone.
TEST(GWatchdog, CutBeforeTheDeadline)
{
    record records[2];
    G_WATCHDOG w;
    w.timeout_ms = 1000;
    w.clock = fake_clock;
    fake_now = 50000;
    Conn armed, done;
    w.arm(records[0], armed.fd);
    w.arm(records[1], done.fd);
    w.disarm(records[1]);
    w.cut(records[0]);
    w.cut(records[1]);
    EXPECT_TRUE(armed.cut());
    EXPECT_EQ(records[0].fd, -1) << "a cut record is cleared";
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
    w.arm(r.records[1], c.fd);  // due at 1000300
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
    w.arm(r.records[2], due.fd);
    sleep_ms(100);
    fake_now = 5000000 + 60000;
    // other is armed after the step: its deadline is 20 s on from there
    w.arm(r.records[0], other.fd);
    const double took = ms_until_cut(due, 15000);
    EXPECT_GE(took, 0) << "not cut after the clock passed its deadline";
    // a step is 2 s; the margin is for a loaded machine, well under the 20 s
    EXPECT_LT(took, 2000 + 8000);
    EXPECT_FALSE(other.cut());
    w.stop();
}

TEST(GWatchdog, NoDeadlineNoThread)
{
    record one;
    G_WATCHDOG w;
    EXPECT_EQ(w.start(std::span<record>(&one, 1), 0, 0), 0u);
    EXPECT_FALSE(w.h_thread.b_valid);
    w.stop();
}

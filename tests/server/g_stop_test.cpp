// g_stop_test.cpp -- G_STOP's stop over slots without threads of their own:
// a slot whose reply send is stuck, holding the send lock, does not hold the
// stop past its grace time; a signal handler still sending on another thread
// while the stop closes never writes to a descriptor that took the number.
#include "server/g_stop.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server/g_so_task.h"

namespace {

using clock_type = std::chrono::steady_clock;

int64_t ms_since(clock_type::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

// A send from the thread held_in waits, once it has entered, until release:
// the signal handler caught between reading the descriptor and writing to it.
using send_fn = ssize_t (*)(int, const void*, size_t, int);
const send_fn real_send = reinterpret_cast<send_fn>(dlsym(RTLD_NEXT, "send"));
std::atomic<pthread_t> held_in{};
std::atomic<bool> hold{false}, send_entered{false}, send_release{false}, send_left{false};

void nap()
{
    const timespec t{0, 1000000};
    nanosleep(&t, nullptr);
}

bool wait_for(const std::atomic<bool>& flag, int64_t limit_ms = 10000)
{
    const auto t0 = clock_type::now();
    while (!flag && ms_since(t0) < limit_ms)
        nap();
    return flag;
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags)
{
    if (!hold || !pthread_equal(pthread_self(), held_in.load()))
        return real_send(fd, buf, n, flags);
    send_entered = true;
    while (!send_release)
        nap();
    const ssize_t r = real_send(fd, buf, n, flags);
    send_left = true;
    return r;
}

// The test plays the reader of slot 1: it holds the send lock as a reply
// send to a peer that reads nothing would, until its connection is cut, and
// then fails like that send and ends the connection.
TEST(GStop, StuckReplySendDoesNotHoldTheStop)
{
    G_SO_TASK slots[2];
    for (G_SO_TASK& t : slots) {
        t.ws.b_send_shared = true;
        t.ws.version = WS_VERSION_RFC6455;
    }
    G_SO_TASK& stuck = slots[1];
    stuck.b_running = true;
    stuck.b_working = true;
    stuck.ws.b_send_open = true;
    ASSERT_EQ(stuck.ws.send_lock.wait(), 0u);

    G_STOP stop;
    std::span<G_SO_TASK> active(slots, 2);
    stop.slots = G_SO_TASK::stop_view(&active);
    stop.grace_ms = 200;
    const auto t0 = clock_type::now();
    bool waited = false;
    std::thread stopper([&] { waited = stop.stop_serving(); });

    // the cut comes at the end of the grace time
    while (stuck.b_running && ms_since(t0) < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t cut_after = ms_since(t0);
    stuck.b_working = false;
    stuck.ws.send_lock.signal();
    stopper.join();

    EXPECT_TRUE(waited);
    EXPECT_FALSE(stuck.b_running) << "connection cut";
    EXPECT_GE(cut_after, 150);
    EXPECT_LT(cut_after, 1500) << "the stuck send held the stop";
    EXPECT_TRUE(stop.b_stopping);
}

// The kernel may give the stop signal to any thread that has it unblocked.
// Its handler is held inside its send while the main thread closes the
// stop and makes a new socket pair, which takes the lowest free numbers:
// the handler's byte must not arrive on it.
TEST(GStop, HandlerByteNeverLandsOnAReusedNumber)
{
    G_STOP::slots_view none;
    none.close_listener = [](void*) {};
    none.close_open = [](void*) {};
    none.any_working = [](void*) { return false; };
    none.cut_working = [](void*) {};
    G_STOP stop;
    // blocks the stop signals in this thread; the handler is in place
    ASSERT_EQ(stop.init(none, 1000, 0), 0u);
    std::atomic<bool> ready{false}, done{false};
    std::thread taker([&] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        held_in = pthread_self();
        ready = true;
        while (!done)
            nap();
    });
    ASSERT_TRUE(wait_for(ready));
    hold = true;
    pthread_kill(taker.native_handle(), SIGTERM);
    const bool entered = wait_for(send_entered);
    EXPECT_TRUE(entered) << "the handler ran on the other thread";
    stop.close();
    int fresh[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fresh), 0);
    send_release = true;
    EXPECT_TRUE(!entered || wait_for(send_left));
    hold = false;
    char c;
    EXPECT_EQ(recv(fresh[0], &c, 1, MSG_DONTWAIT), -1) << "the handler's byte on a new descriptor";
    EXPECT_EQ(recv(fresh[1], &c, 1, MSG_DONTWAIT), -1) << "the handler's byte on a new descriptor";
    done = true;
    taker.join();
    close(fresh[0]);
    close(fresh[1]);
}

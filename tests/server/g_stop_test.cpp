// g_stop_test.cpp -- G_STOP's stop over slots without threads of their own:
// a slot whose reply send is stuck, holding the send lock, does not hold the
// stop past its grace time.
#include "server/g_stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/g_so_task.h"

namespace {

using clock_type = std::chrono::steady_clock;

int64_t ms_since(clock_type::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

}  // namespace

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

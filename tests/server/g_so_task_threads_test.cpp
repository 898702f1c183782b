// g_so_task_threads_test.cpp -- a slot's reader and writer threads together:
// a client-mode slot with a writer thread serves one connection to its end.
// Run under ThreadSanitizer, where what the two threads share must not race.
#include "server/g_so_task.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "child.h"

namespace {

void sleep_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// The writer thread begins its work first and claims all_quiet; the reader
// then serves the connection and, at its end, hands all_quiet back.
TEST(SlotThreads, ClientSlotWithWriterKeepsAllQuiet)
{
    ChildResult r = run_child([] {
        G_SO_TASK::b_listen = false;
        G_SO_TASK::b_stop = true;
        G_SO_TASK::stack_size = 65536;
        std::vector<char> buffers(2 * 4096);
        int fails = 0;
        {
            G_SO_TASK slot;
            slot.quiet = true;
            slot.write = true;
            slot.packet_length_r = 4096;
            slot.buffer_r = buffers.data();
            slot.buffer_w = buffers.data() + 4096;
            slot.init_task();

            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
                return 2;
            slot.ws.tls.new_client_raw(sv[0]);
            slot.b_working = true;
            slot.e_thread_w.signal();
            for (int i = 0; i < 2000 && G_SO_TASK::all_quiet; ++i)
                sleep_ms(1);
            fails += G_SO_TASK::all_quiet ? 1 : 0;
            slot.e_thread_r.signal();
            sleep_ms(50);
            // the peer leaves: the read loop ends, the slot ends (b_stop)
            close(sv[1]);
            slot.h_thread_r.wait();
            fails += slot.b_all_quiet && G_SO_TASK::all_quiet ? 0 : 1;
            fails += slot.b_running ? 1 : 0;
        }
        return fails;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace

// g_so_task_threads_test.cpp -- a slot's reader and writer threads together:
// a client-mode slot with a writer thread serves one connection to its end.
// Run under ThreadSanitizer, where what the two threads share must not race.
#include "server/g_so_task.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "server/g_listener.h"
#include "server/g_service.h"
#include "server/g_slot_settings.h"
#include "server/g_status_lines.h"

namespace {

void sleep_ms(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, nullptr);
}

// A quiet client-mode slot with a writer thread over buffers (2 * 4096
// bytes), its threads started and waiting for their start events.
void start_client_slot(G_SO_TASK& slot, std::vector<char>& buffers)
{
    G_SLOT_SETTINGS::b_listen = false;
    G_SERVICE::b_stop = true;
    G_SLOT_SETTINGS::stack_size = 65536;
    slot.quiet = true;
    slot.write = true;
    slot.packet_length_r = 4096;
    slot.buffer_r = buffers.data();
    slot.buffer_w = buffers.data() + 4096;
    slot.init_task();
}

// The writer thread begins its work first and claims all_quiet; the reader
// then serves the connection and, at its end, hands all_quiet back.
TEST(SlotThreads, ClientSlotWithWriterKeepsAllQuiet)
{
    ChildResult r = run_child([] {
        std::vector<char> buffers(2 * 4096);
        int fails = 0;
        {
            G_SO_TASK slot;
            start_client_slot(slot, buffers);

            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
                return 2;
            slot.ws.tls.new_client_raw(sv[0]);
            slot.b_working = true;
            slot.e_thread_w.signal();
            for (int i = 0; i < 2000 && G_SERVICE::all_quiet; ++i)
                sleep_ms(1);
            fails += G_SERVICE::all_quiet ? 1 : 0;
            slot.e_thread_r.signal();
            sleep_ms(50);
            // the peer leaves: the read loop ends, the slot ends (b_stop)
            close(sv[1]);
            slot.h_thread_r.wait();
            fails += slot.b_all_quiet && G_SERVICE::all_quiet ? 0 : 1;
            fails += slot.b_running ? 1 : 0;
        }
        return fails;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A slot torn down while its reader is inside a connection: the reader is
// woken by the end of its session and joined before the slot and its
// buffers go. No signal is involved: SIGTERM to the thread would end the
// whole process by default, and with SIGTERM blocked (as the clean stop
// has it) it would do nothing while the thread was forgotten unjoined.
TEST(SlotThreads, CloseTaskJoinsAReaderInItsConnection)
{
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "SIGTERM blocked" : "SIGTERM by default");
        ChildResult r = run_child([blocked] {
            if (blocked) {
                sigset_t term;
                sigemptyset(&term);
                sigaddset(&term, SIGTERM);
                pthread_sigmask(SIG_BLOCK, &term, nullptr);
            }
            std::vector<char> buffers(2 * 4096);
            int fails = 0;
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
                return 2;
            {
                G_SO_TASK slot;
                start_client_slot(slot, buffers);
                slot.ws.tls.new_client_raw(sv[0]);
                slot.b_working = true;
                slot.e_thread_w.signal();
                slot.e_thread_r.signal();
                // the reader has begun its connection; the peer sends nothing
                for (int i = 0; i < 5000 && G_STATUS_LINES::task_count == 0; ++i)
                    sleep_ms(1);
                fails += G_STATUS_LINES::task_count == 1 ? 0 : 1;
                slot.close_task();
                // joined: its connection is over and counted as ended
                fails += G_STATUS_LINES::task_count == 0 ? 0 : 10;
                fails += slot.b_working ? 100 : 0;
                fails += slot.h_thread_r.b_valid || slot.h_thread_w.b_valid ? 1000 : 0;
            }
            close(sv[1]);
            return fails;
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(":: server_terminate_r( 0)\n:: server_terminate_w( 0)\n"), std::string::npos) << r.out;
    }
}

// True once the thread tid is inside the system call nr, within 20 s.
bool blocked_in(int tid, long nr)
{
    const std::string file = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (int i = 0; i < 10000; ++i) {
        std::ifstream f(file);
        long now = -1;
        if (f >> now && now == nr)
            return true;
        sleep_ms(2);
    }
    return false;
}

// The listening socket closed while every slot waits in accept: each accept
// ends, the slots end without a word, and the descriptor is closed once the
// last accept has left it.
TEST(SlotThreads, CloseListenerEndsEveryAccept)
{
    ChildResult r = run_child([] {
        constexpr int SLOTS = 3;
        // a Unix socket: no port is taken, and no client ever comes
        const int so = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path + 1, sizeof(a.sun_path) - 1, "ws-listener-%d", int(getpid()));
        if (bind(so, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(so, SLOTS) != 0)
            return 2;
        G_LISTENER::so_listen = so;
        G_SO_TASK slots[SLOTS];
        std::atomic<int> tids[SLOTS] = {};
        uint32_t results[SLOTS] = {};
        std::vector<std::thread> readers;
        for (int i = 0; i < SLOTS; ++i)
            readers.emplace_back([&, i] {
                tids[i] = int(syscall(SYS_gettid));
                slots[i].b_running = true;
                results[i] = slots[i].start_server();
            });
        int fails = 0;
        for (auto& tid : tids) {
            while (!tid)
                sleep_ms(1);
            fails += blocked_in(tid, SYS_accept) ? 0 : 1;
        }
        fails += G_LISTENER::close() ? 0 : 10;
        fails += G_LISTENER::close() ? 10 : 0;  // once only
        for (auto& t : readers)
            t.join();
        for (uint32_t res : results)
            fails += res == G_SO_TASK::FAILED ? 0 : 100;
        fails += fcntl(so, F_GETFD) == -1 ? 0 : 1000;
        fails += G_SERVICE::end_error == 0 ? 0 : 10000;
        return fails;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("!!"), std::string::npos) << r.out;
}

}  // namespace

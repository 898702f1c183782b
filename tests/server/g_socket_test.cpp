// g_socket_test.cpp -- G_SOCKET: packet-length caps and block sizing, the
// configuration steps (normalisation, printed block, verdict), the slot
// layout after construction, get_free_server, and a clean tear-down.
#include "server/g_socket.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "capture.h"
#include "child.h"
#include "runtime/g_print_thread.h"
#include "server/g_slot_settings.h"
#include "server/g_status_lines.h"

namespace {

// A length goes through two steps: it is first capped, where 0 or anything above one unit becomes
// the unit, then rounded up to a multiple of 4096. With protocol 17 a second cap of 65112 applies
// after the first, so 0 turns into 2097152, then 65112, and rounds to 65536 (16 * 4096).
TEST(GSocketSizing, PacketLengthCaps)
{
    struct Case {
        const char* comment;
        uint64_t length;
        int32_t protocol;
        uint64_t capped;
        uint64_t rounded;
    } cases[] = {
        {"compiled-in", 4096, 6, 4096, 4096},
        {"not a page multiple", 5000, 6, 5000, 8192},
        {"0 means one unit", 0, 6, 2097152, 2097152},
        {"above one unit", 3 * 1048576, 6, 2097152, 2097152},
        {"exactly one unit", 2097152, 6, 2097152, 2097152},
        {"not TCP, above the cap", 70000, 17, 65112, 65536},
        {"not TCP, 0 becomes the unit, then the cap", 0, 17, 65112, 65536},
        {"not TCP, below the cap", 65112, 17, 65112, 65536},
        {"TCP is not capped at 65112", 70000, 6, 70000, 73728},
        {"one byte", 1, 6, 1, 4096},
    };
    for (const Case& c : cases) {
        uint64_t a = G_SOCKET::cap_packet_length(c.length, G_MEM::UNIT, c.protocol);
        EXPECT_EQ(a, c.capped) << c.comment;
        // The rounding is fed the capped value a, not c.length. For a length of 0 that means it
        // rounds 2097152, already a multiple of 4096, and so leaves it as it is.
        EXPECT_EQ(G_SOCKET::round_packet_length(a), c.rounded) << c.comment;
    }
}

// A slot takes two buffers of the rounded length c, one to read and one to write, and the total is
// rounded up to whole units. 32 * 2 * 4096 is 262144 bytes and still takes one unit; 128 * 2 *
// 8192 is exactly 2097152, so one unit is enough, while a 129th slot needs a second.
TEST(GSocketSizing, BlockUnits)
{
    struct Case {
        const char* comment;
        uint64_t connections, c, units;
    } cases[] = {
        {"compiled-in: 256 KB in one unit", 32, 4096, 1},
        {"1024 slots of 4096", 1024, 4096, 4},
        {"32 slots of one unit each", 32, 2097152, 64},
        {"5000 rounded to 8192", 32, 8192, 1},
        {"exactly one unit", 128, 8192, 1},
        {"one byte over a unit", 129, 8192, 2},
        {"1024 slots, not TCP", 1024, 65536, 64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(G_SOCKET::block_units(c.connections, c.c, G_MEM::UNIT), c.units) << c.comment;
}

// The need is what is open already, plus one descriptor for a slot, plus one for the listening
// socket in server mode: 3 + 32 + 1 = 36. A soft limit that covers the need is left alone. One
// that does not goes up to the hard limit, even where less would do: 1027 against a need of 1028
// becomes 4096.
TEST(GSocketSizing, DescriptorLimit)
{
    struct Case {
        const char* comment;
        uint64_t open_now, slots;
        bool listening;
        uint64_t soft, hard;
        // With an unlimited hard limit there is no finite number to raise to, so the need itself
        // becomes the soft limit. A hard limit below the need is still used in full: 512 where
        // 1028 are wanted.
        uint64_t needed, raised;
    } cases[] = {
        {"compiled-in fits the usual limit", 3, 32, true, 1024, 4096, 36, 1024},
        {"1024 slots: raised to the hard limit", 3, 1024, true, 1024, 4096, 1028, 4096},
        {"exactly enough stays", 3, 1024, true, 1028, 4096, 1028, 1028},
        {"one short is raised", 3, 1024, true, 1027, 4096, 1028, 4096},
        {"hard limit too low: as far as it goes", 3, 1024, true, 64, 512, 1028, 512},
        {"soft already at the low hard limit", 3, 1024, true, 512, 512, 1028, 512},
        {"client mode has no listening socket", 3, 1024, false, 1027, 4096, 1027, 1027},
        {"more open at start", 10, 32, true, 40, 4096, 43, 4096},
        {"unlimited hard limit: what is needed", 3, 1024, true, 1024, RLIM_INFINITY, 1028, 1028},
    };
    for (const Case& c : cases) {
        const uint64_t needed = G_SOCKET::descriptors_needed(c.open_now, c.slots, c.listening);
        EXPECT_EQ(needed, c.needed) << c.comment;
        EXPECT_EQ(G_SOCKET::soft_limit_for(c.soft, c.hard, needed), c.raised) << c.comment;
    }
}

// Results from 0 to 255 pass through as the exit status; a larger one becomes 1. The system keeps
// only the low 8 bits of a status, so 256 passed on unchanged would reach the parent as 0, which
// reads as success.
TEST(GSocket, ExitStatus)
{
    struct Case {
        const char* comment;
        uint32_t result;
        int status;
    } cases[] = {
        {"ended as it should", 0, 0},
        {"port in use", EADDRINUSE, 98},
        {"out of descriptors", EMFILE, 24},
        {"connect refused", ECONNREFUSED, 111},
        {"largest status", 255, 255},
        {"no number of its own", G_SOCKET::FAILED, 1},
        {"beyond a status", 256, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(G_SOCKET::exit_status(c.result), c.status) << c.comment;
}

TEST(GSocketSizing, OpenDescriptorsCounted)
{
    // The test process may hold any number of descriptors already, so only differences from this
    // first count are checked. A count that left its own descriptor open would show up as one too
    // many in the next call.
    const uint64_t before = G_SOCKET::open_descriptors();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(G_SOCKET::open_descriptors(), before + 2);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(G_SOCKET::open_descriptors(), before);
}

// Checks inside a child process report through descriptor 2 and the exit code.
struct ChildChecks {
    // The child returns this as its exit status, so the parent's comparison with 0 covers every
    // check made through expect.
    int fails = 0;
    // The implicit this is argument 1 of a member function, which puts fmt at 3 and the variable
    // arguments at 4 for the compiler's format check.
    void expect(bool ok, const char* fmt, ...) __attribute__((format(printf, 3, 4)))
    {
        if (ok)
            return;
        ++fails;
        va_list ap;
        va_start(ap, fmt);
        // Written straight to the descriptor with no stdio buffer between, so messages already
        // given are not lost if the child dies later on.
        vdprintf(2, fmt, ap);
        va_end(ap);
        dprintf(2, "\n");
    }
};

// Threads of this process (sanitizers may keep some of their own).
static int thread_count()
{
    // The kernel keeps one directory entry for a thread, named by its number. Skipping names that
    // begin with a dot leaves out the two directory links. If the directory cannot be opened the
    // result is 0.
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(GSocket, ConstructionLaysOutTheActiveSlots)
{
    ChildResult r = run_child([] {
        ChildChecks t;
        // a sanitizer starts its helper threads with the first thread made
        std::thread([] {}).join();
        // The baseline is taken after the throwaway thread is joined, so helper threads a
        // sanitizer started with it are in both counts and cancel out at the end.
        const int threads_before = thread_count();
        G_SOCKET* s = new G_SOCKET;
        t.expect(s->b_valid, "valid with the compiled-in configuration");
        t.expect(s->mem.length == 2097152, "one 2 MB unit, got %llu", (unsigned long long)s->mem.length);
        // Buffers lie in slot order from the start of the block, read then write, 8192 bytes to a
        // slot. Slot 31 reads at 253952, writes at 258048 and ends at 262144, well inside the one
        // unit.
        char* base = reinterpret_cast<char*>(s->mem.ram);
        // The array holds 1024 slots whatever the configuration. They are numbered throughout, but
        // only the first 32 get buffers and a thread.
        for (uint32_t i = 0; i < 1024; ++i) {
            G_SO_TASK& k = s->tasks[i];
            t.expect(k.task_number == i, "slot %u numbered %u", i, k.task_number);
            if (i < 32) {
                t.expect(k.buffer_r == base + i * 8192, "slot %u read buffer", i);
                t.expect(k.buffer_w == base + i * 8192 + 4096, "slot %u write buffer", i);
                t.expect(k.packet_length_r == 4096, "slot %u packet length", i);
                t.expect(k.b_running, "slot %u running", i);
                t.expect(k.h_thread_r.b_valid, "slot %u has a reader thread", i);
                t.expect(!k.h_thread_w.b_valid, "slot %u has no writer thread", i);
                t.expect(!k.quiet && k.print && !k.print_once, "slot %u settings", i);
            } else {
                t.expect(k.buffer_r == nullptr && k.buffer_w == nullptr, "slot %u has no buffers", i);
                t.expect(!k.b_running && !k.h_thread_r.b_valid, "slot %u idle", i);
            }
        }
        t.expect(s->watchdog.h_thread.b_valid, "handshake watchdog running");
        t.expect(s->watchdog.records.data() == s->handshakes && s->watchdog.records.size() == 32,
                 "watching the active slots' records");
        t.expect(s->tasks[31].p_watchdog == &s->watchdog && !s->tasks[32].p_watchdog,
                 "the active slots borrow it");
        t.expect(s->tasks[31].p_hs == &s->handshakes[31] && !s->tasks[32].p_hs,
                 "and each its own record");
        t.expect(G_STATUS_LINES::w_connections == 32 && G_SLOT_SETTINGS::b_listen &&
                 G_SLOT_SETTINGS::stack_size == 65536, "shared values published");

        // get_free_server claims the first slot that is not working
        s->tasks[0].b_working = true;
        s->tasks[1].b_working = true;
        // The search and the claim are one step: the slot returned is already marked working,
        // which is why the next call moves on to slot 3 without the test touching slot 2.
        t.expect(s->get_free_server() == &s->tasks[2], "slot 2 is the first free one");
        t.expect(s->tasks[2].b_working, "and is marked working");
        t.expect(s->get_free_server() == &s->tasks[3], "then slot 3");
        for (int i = 0; i < 32; ++i)
            s->tasks[i].b_working = true;
        // Slots 32 and up are not working at this point, so a null result also shows that the
        // search stops at the active slots and never hands out one without buffers.
        t.expect(s->get_free_server() == nullptr, "none when every active slot works");
        // These flags were set by hand with no connection behind them, so they are taken back
        // before the tear-down meets the slots.
        for (int i = 0; i < 32; ++i)
            s->tasks[i].b_working = false;

        // tear-down ends every slot thread and the print thread
        delete s;
        t.expect(G_SO_TASK::ref_count == 0, "every slot destroyed");
        t.expect(!g_print_thread::h_thread_p.b_valid, "print thread joined");
        t.expect(thread_count() == threads_before, "every thread joined, the watchdog's too: %d left over %d",
                 thread_count(), threads_before);
        return t.fails;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 tests for a prefix. The address printed after it differs from run to
    // run, so the comparison stops at 0x.
    EXPECT_EQ(r.err.rfind(":: page size   2 MB  :: align    2 MB RAM at: 0x", 0), 0u) << r.err;
}

// One object serves all rows, so a row sets each field it varies before the steps run. Normalising
// comes before the verdict, as at start: 0 connections become 32 in server mode and 1 in client
// mode, and more than 1024 are reduced with a message.
TEST(GSocket, ConfigurationSteps)
{
    struct Case {
        const char* comment;
        bool listen;
        uint16_t port_local;
        const char* ip_remote;
        uint16_t port_remote;
        uint16_t connections;
        bool print, print_once;
        // expected
        uint16_t connections_after;
        bool print_after;
        // Server mode fails on local port 0 unless a remote end is set. Client mode needs both a
        // remote address and a remote port, and its local port may be 0.
        uint32_t verdict;
        const char* message;
    } cases[] = {
        {"compiled-in", true, 8282, "", 0, 32, true, false, 32, true, 0, ""},
        {"0 connections, server mode", true, 8282, "", 0, 0, true, false, 32, true, 0, ""},
        {"0 connections, client mode", false, 0, "10.0.0.1", 9, 0, true, false, 1, true, 0, ""},
        {"1025 capped", true, 8282, "", 0, 1025, true, false, 1024, true, 0,
         "!! G_SOCKET::config()  number of connections reduced to: 1024\n\n"},
        {"65535 capped", true, 8282, "", 0, 65535, true, false, 1024, true, 0,
         "!! G_SOCKET::config()  number of connections reduced to: 1024\n\n"},
        {"1024 stays", true, 8282, "", 0, 1024, true, false, 1024, true, 0, ""},
        {"print_once forces print", true, 8282, "", 0, 32, false, true, 32, true, 0, ""},
        {"print off stays off", true, 8282, "", 0, 32, false, false, 32, false, 0, ""},
        {"listening on port 0", true, 0, "", 0, 32, true, false, 32, true, G_SOCKET::FAILED, ""},
        {"port 0, remote set", true, 0, "10.0.0.1", 9, 32, true, false, 32, true, 0, ""},
        {"client, remote port 0", false, 8282, "10.0.0.1", 0, 1, true, false, 1, true,
         G_SOCKET::FAILED, ""},
        {"client, no remote address", false, 8282, "", 9, 1, true, false, 1, true,
         G_SOCKET::FAILED, ""},
        {"client, remote set", false, 0, "10.0.0.1", 9, 3, true, false, 3, true, 0, ""},
    };
    ChildResult r = run_child([&] {
        ChildChecks t;
        G_SOCKET* s = new G_SOCKET;
        for (const Case& c : cases) {
            s->listen = c.listen;
            s->port_local = c.port_local;
            // Clears what a longer address in an earlier row left behind the new terminator.
            memset(s->ip_remote, 0, sizeof(s->ip_remote));
            strcpy(s->ip_remote, c.ip_remote);
            s->port_remote = c.port_remote;
            s->cw_connections = c.connections;
            s->print = c.print;
            s->print_once = c.print_once;
            // Inside the lambda c is the console and hides the row of the same name; outside it c
            // is the row again.
            std::string msg = capture_console([&](g_console& c) { s->config_normalise(c); });
            t.expect(s->cw_connections == c.connections_after, "%s: connections %u", c.comment,
                     unsigned(s->cw_connections));
            t.expect(s->print == c.print_after, "%s: print", c.comment);
            t.expect(msg == c.message, "%s: message '%s'", c.comment, msg.c_str());
            t.expect(s->config_verdict() == c.verdict, "%s: verdict", c.comment);
        }
        // the block shows the values as they are
        s->config_defaults();
        // The rows above left their values in the object, so the defaults are restored first.
        // Printing is called alone, without normalising, and an empty address leaves just the
        // colon and the port.
        std::string block = capture_console([&](g_console& c) { s->config_print(c); });
        t.expect(block == ":: config ::\n"
                          "  print:1, print_once:0, listen:1, write:0, connections:32\n"
                          "  verbose:1, quiet:0, packet_length_r:4096\n"
                          "  so_type:1, so_protocol:6\n"
                          "  addr_local  :8282\n"
                          "  addr_remote :0\n\n"
                          ":: ------ ::\n",
                 "compiled-in block:\n%s", block.c_str());
        s->quiet = true;
        s->listen = false;
        s->write = true;
        s->packet_length_r = 65112;
        s->cso_protocol = 17;
        strcpy(s->ip_local, "10.1.2.3");
        strcpy(s->ip_remote, "192.168.1.5");
        s->port_local = 5000;
        s->port_remote = 51000;
        block = capture_console([&](g_console& c) { s->config_print(c); });
        t.expect(block == ":: config ::\n"
                          "  print:1, print_once:0, listen:0, write:1, connections:32\n"
                          "  verbose:1, quiet:1, packet_length_r:65112\n"
                          "  so_type:1, so_protocol:17\n"
                          "  addr_local  10.1.2.3:5000\n"
                          "  addr_remote 192.168.1.5:51000\n\n"
                          ":: ------ ::\n",
                 "changed block:\n%s", block.c_str());
        // Puts the object back to the values it was constructed with, 32 connections of 4096 bytes
        // among them, before it is destroyed.
        s->config_defaults();
        delete s;
        return t.fails;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace

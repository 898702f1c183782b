/* g_tls_t_plain_test.cpp -- the plain transport over real socket pairs:
 * reads with the EINTR retry, whole-buffer raw sends, no SIGPIPE, and ending
 * a session from another thread. */
#include "tls/g_tls_t.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "tls_test_util.h"

using namespace tls_test;

namespace {

std::atomic<int> signals_seen{0};
void on_signal(int) { signals_seen.fetch_add(1); }

// A handler without SA_RESTART, so a blocked socket call returns EINTR.
struct interrupting_handler {
    struct sigaction old {};
    interrupting_handler() {
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old);
    }
    ~interrupting_handler() { sigaction(SIGUSR1, &old, nullptr); }
};

struct unix_pair {
    int fd[2] = {-1, -1};
    unix_pair() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
        for (int f : fd) set_timeouts(f, 20000);
    }
    ~unix_pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    int take(int i) {
        int f = fd[i];
        fd[i] = -1;
        return f;
    }
};

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

TEST(g_tls_t_plain, fresh_object_is_plain_and_reads_fail_with_ebadf) {
    g_tls_t t;
    char b[8];
    EXPECT_EQ(t.get_status(), g_tls_t::PLAIN);
    EXPECT_EQ(t.sock, -1);
    EXPECT_LT(t.recv(b, sizeof b), 0);
    EXPECT_EQ(t.last_errno, EBADF);
    EXPECT_LE(t.send_raw("x", 1), 0);
    EXPECT_EQ(t.last_send_errno, EBADF);
}

TEST(g_tls_t_plain, new_client_raw_takes_the_descriptor) {
    g_tls_t t;
    EXPECT_EQ(t.new_client_raw(-1), g_tls_t::FAILED);
    unix_pair p;
    EXPECT_EQ(t.new_client_raw(p.take(0)), g_tls_t::OK);
    EXPECT_EQ(t.get_status(), g_tls_t::PLAIN);

    EXPECT_EQ(t.send("hello", 5), 5);
    char b[16] = {};
    ASSERT_TRUE(read_all(p.fd[1], b, 5));
    EXPECT_STREQ(b, "hello");

    ASSERT_EQ(::send(p.fd[1], "world!", 6, 0), 6);
    EXPECT_EQ(t.recv(b, sizeof b), 6);
    EXPECT_EQ(std::string(b, 6), "world!");
}

TEST(g_tls_t_plain, peer_close_reads_zero_and_records_no_stale_errno) {
    g_tls_t t;
    unix_pair p;
    t.new_client_raw(p.take(0));
    close(p.take(1));
    char b[4];
    errno = EINTR;  // a stale EINTR must not turn the close into a retry loop
    EXPECT_EQ(t.recv(b, sizeof b), 0);
    EXPECT_EQ(t.last_errno, 0);
}

TEST(g_tls_t_plain, recv_interrupted_by_a_signal_is_repeated) {
    interrupting_handler h;
    g_tls_t t;
    unix_pair p;
    t.new_client_raw(p.take(0));
    std::atomic<int> tid{0};
    int64_t got = 0;
    int errno_after = -1;
    char b[16] = {};
    std::thread reader([&] {
        tid = current_tid();
        got = t.recv(b, sizeof b);
        errno_after = errno;
    });
    while (!tid) std::this_thread::yield();
    ASSERT_TRUE(wait_blocked(tid, SYS_recvfrom));
    int before = signals_seen.load();
    pthread_kill(reader.native_handle(), SIGUSR1);
    while (signals_seen.load() == before) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::send(p.fd[1], "data", 4, 0), 4);
    reader.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(b, 4), "data");
    EXPECT_EQ(t.last_errno, EINTR);  // the interruption did happen
    EXPECT_EQ(errno_after, 0);
}

TEST(g_tls_t_plain, send_raw_delivers_everything_through_interruptions) {
    interrupting_handler h;
    g_tls_t t;
    unix_pair p;
    int small = 4096;
    setsockopt(p.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    t.new_client_raw(p.take(0));
    const std::vector<char> data = pattern(4 << 20, 7);
    std::atomic<bool> done{false};
    int64_t sent = 0;
    std::thread sender([&] {
        sent = t.send_raw(data.data(), data.size());
        done = true;
    });
    // Read slowly and keep interrupting the sender: a blocking send that has
    // moved some bytes returns a short count when a signal arrives.
    std::vector<char> got(data.size());
    size_t have = 0;
    while (have < got.size()) {
        if (!done) pthread_kill(sender.native_handle(), SIGUSR1);
        ssize_t r = ::recv(p.fd[1], got.data() + have, std::min<size_t>(65536, got.size() - have), 0);
        if (r < 0 && errno == EINTR) continue;
        ASSERT_GT(r, 0);
        have += static_cast<size_t>(r);
    }
    sender.join();
    EXPECT_EQ(sent, static_cast<int64_t>(data.size()));
    EXPECT_TRUE(got == data);
    EXPECT_GT(signals_seen.load(), 0);
}

TEST(g_tls_t_plain, send_to_a_closed_peer_fails_without_sigpipe) {
    // Default SIGPIPE action: a raised signal would end this test process.
    struct sigaction sa {}, old{};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &sa, &old);
    struct case_t {
        const char* what;
        bool tcp;
    } cases[] = {{"unix socket pair", false}, {"loopback tcp", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_tls_t t;
        int other;
        if (c.tcp) {
            tcp_pair p;
            t.new_client_raw(p.take_client());
            other = p.take_server();
        } else {
            unix_pair p;
            t.new_client_raw(p.take(0));
            other = p.take(1);
        }
        close(other);
        std::vector<char> big(1 << 20, 'x');
        int64_t r = 1;
        // tcp may take the first send before the reset comes back
        for (int i = 0; i < 50 && r > 0; ++i) {
            r = t.send_raw(big.data(), big.size());
            if (r > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(t.last_send_errno == EPIPE || t.last_send_errno == ECONNRESET) << t.last_send_errno;
    }
    sigaction(SIGPIPE, &old, nullptr);
}

// The reader's replies and a second sender (the clean stop's close frame)
// both fail on a dead connection and both record why.
TEST(g_tls_t_plain, two_senders_record_their_failures_side_by_side) {
    unix_pair p;
    g_tls_t t;
    t.new_client_raw(p.take(0));
    close(p.take(1));
    const char frame[] = "\x88\x02\x03\xe8";
    auto sends = [&] {
        for (int i = 0; i < 100; ++i) EXPECT_EQ(t.send(frame, 4), -1);
    };
    std::thread other(sends);
    sends();
    other.join();
    EXPECT_EQ(t.last_send_errno.load(), EPIPE);
}

TEST(g_tls_t_plain, end_session_wakes_a_blocked_reader) {
    g_tls_t t;
    unix_pair p;
    int fd = p.take(0);
    t.new_client_raw(fd);
    std::atomic<int> tid{0};
    std::atomic<int64_t> got{1};
    std::thread reader([&] {
        tid = current_tid();
        char b[16];
        got = t.recv(b, sizeof b);
    });
    while (!tid) std::this_thread::yield();
    ASSERT_TRUE(wait_blocked(tid, SYS_recvfrom));
    auto start = std::chrono::steady_clock::now();
    t.end_session();
    reader.join();
    EXPECT_LE(got.load(), 0);
    // woken by the shutdown, not by the 20 s receive time-out
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(t.sock, -1);
    EXPECT_FALSE(fd_open(fd));  // closed by whichever side let go last
}

TEST(g_tls_t_plain, end_session_twice_closes_once) {
    g_tls_t t;
    unix_pair p;
    int fd = p.take(0);
    t.new_client_raw(fd);
    t.end_session();
    EXPECT_EQ(t.sock, -1);
    EXPECT_EQ(t.get_status(), g_tls_t::PLAIN);
    EXPECT_FALSE(fd_open(fd));
    // The number is free again and is likely handed out to the next socket;
    // a second end_session must leave that one alone.
    int reused = dup(p.fd[1]);
    t.end_session();
    EXPECT_TRUE(fd_open(reused));
    close(reused);
}

TEST(g_tls_t_plain, end_session_from_several_threads_closes_once) {
    for (int round = 0; round < 50; ++round) {
        g_tls_t t;
        unix_pair p;
        t.new_client_raw(p.take(0));
        std::thread a([&] { t.end_session(); });
        std::thread b([&] { t.end_session(); });
        a.join();
        b.join();
        EXPECT_EQ(t.sock, -1);
    }
}

// A loopback connection whose sending end has the server's small send
// buffer, so that a peer that does not read stops a send soon.
struct small_buffers_pair : tcp_pair {
    small_buffers_pair() {
        int small = 4096;
        setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
};

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

TEST(g_tls_t_plain, send_to_a_peer_that_stops_reading_times_out) {
    small_buffers_pair p;
    g_tls_t t;
    t.new_client_raw(p.take_server());
    t.send_timeout_ms = 300;
    std::vector<char> big = pattern(16 << 20);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.send_raw(big.data(), big.size()), -1);
    uint64_t took = elapsed_ms(start);
    EXPECT_EQ(t.last_send_errno, ETIMEDOUT);
    EXPECT_EQ(t.cut, G_TLS_CUT_SEND_TIMEOUT) << "the reason for the slot's cut line";
    EXPECT_GE(took, 300u);
    EXPECT_LT(took, 5000u);
    // the socket is shut down: the session's own reader sees the end, and a
    // further send fails at once
    char c;
    EXPECT_EQ(t.recv(&c, 1), 0);
    EXPECT_LT(t.send_raw("x", 1), 0);
    EXPECT_EQ(t.cut, G_TLS_CUT_SEND_TIMEOUT) << "the first reason holds";
    t.end_session();
    // the next connection begins without one
    tcp_pair q;
    t.new_client_raw(q.take_server());
    EXPECT_EQ(t.cut, G_TLS_CUT_NONE);
    t.end_session();
}

// Every connection carries the user time-out, which bounds what the send
// time-out leaves to the network; 0 leaves the kernel's own.
TEST(g_tls_t_plain, each_connection_gets_the_user_time_out) {
    for (uint32_t ms : {4000u, 0u}) {
        tcp_pair p;
        g_tls_t t;
        t.user_timeout_ms = ms;
        t.new_client_raw(p.take_server());
        unsigned int got = 12345;
        socklen_t n = sizeof got;
        ASSERT_EQ(getsockopt(t.sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &got, &n), 0);
        EXPECT_EQ(got, ms);
        t.end_session();
    }
}

// A reader that takes a little at a time, far slower than the sender and for
// far longer than the time-out, is never cut, and gets every byte in order.
TEST(g_tls_t_plain, a_slow_reader_that_keeps_draining_is_not_cut) {
    small_buffers_pair p;
    g_tls_t t;
    t.new_client_raw(p.take_server());
    t.send_timeout_ms = 200;
    const std::vector<char> data = pattern(2 << 20, 7);
    std::vector<char> got;
    std::thread reader([&] {
        char b[16384];
        while (got.size() < data.size()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            ssize_t n = ::recv(p.client, b, sizeof b, 0);
            if (n <= 0) break;
            got.insert(got.end(), b, b + n);
        }
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(t.send_raw(data.data(), data.size()), static_cast<int64_t>(data.size()));
    reader.join();
    EXPECT_GT(elapsed_ms(start), 3u * t.send_timeout_ms) << "the reader was not slow enough to show anything";
    EXPECT_TRUE(got == data);
    EXPECT_EQ(t.cut, G_TLS_CUT_NONE);
    t.end_session();
}

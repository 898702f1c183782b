/* g_fd_guard_test.cpp -- g_fd_guard: a retired descriptor is shut down at
 * once and closed exactly once, by retire or by the last user to leave. */
#include "tls/g_fd_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tls_test_util.h"

namespace {

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

struct socket_pair {
    int fd[2] = {-1, -1};
    socket_pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~socket_pair() {
        for (int f : fd)
            if (f >= 0 && fd_open(f)) close(f);
    }
};

TEST(g_fd_guard, closes_when_the_last_user_leaves) {
    struct case_t {
        const char* what;
        int users;  // inside when retire runs
    } cases[] = {{"nobody inside", 0}, {"one user", 1}, {"three users", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        socket_pair p;
        g_fd_guard g;
        for (int i = 0; i < c.users; ++i) g.enter();
        g.retire(p.fd[0]);
        // shut down at once: the peer sees the end even while users are inside
        char b;
        EXPECT_EQ(recv(p.fd[1], &b, 1, 0), 0);
        for (int i = 0; i < c.users; ++i) {
            EXPECT_TRUE(fd_open(p.fd[0])) << "closed under a user";
            g.leave();
        }
        EXPECT_FALSE(fd_open(p.fd[0]));
        EXPECT_EQ(g.close_pending.load(), -1);
        EXPECT_EQ(g.users.load(), 0);
    }
}

TEST(g_fd_guard, retire_of_nothing_and_users_without_retire_close_nothing) {
    socket_pair p;
    g_fd_guard g;
    g.retire(-1);
    g.enter();
    g.leave();
    EXPECT_TRUE(fd_open(p.fd[0]));
    EXPECT_TRUE(fd_open(p.fd[1]));
}

// A second descriptor retired while a call on the first is still inside:
// neither is lost. The second retire waits for that call, which the first
// one's shutdown has woken, and both are closed once it has left.
TEST(g_fd_guard, second_retire_before_the_last_leave_closes_both) {
    socket_pair first, second;
    g_fd_guard g;
    g.enter();  // a call on the first descriptor, still inside
    g.retire(first.fd[0]);
    EXPECT_TRUE(fd_open(first.fd[0])) << "closed under a user";

    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    std::thread next([&] {
        tid = tls_test::current_tid();
        g.retire(second.fd[0]);
        done = true;
    });
    while (!tid) std::this_thread::yield();
    // the call leaves once the second retire has returned or waits for it
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && !tls_test::wait_blocked(tid, SYS_futex, 10) && std::chrono::steady_clock::now() < deadline) {
    }
    g.leave();
    next.join();
    EXPECT_FALSE(fd_open(first.fd[0])) << "the first descriptor leaked";
    EXPECT_FALSE(fd_open(second.fd[0]));
    EXPECT_EQ(g.close_pending.load(), -1);
    EXPECT_EQ(g.users.load(), 0);
}

// Users come and go on several threads while retire runs: the descriptor is
// closed once, and the number, once reused, is left alone.
TEST(g_fd_guard, concurrent_users_and_retire_close_once) {
    for (int round = 0; round < 200; ++round) {
        socket_pair p;
        g_fd_guard g;
        const int fd = p.fd[0];
        std::vector<std::thread> users;
        for (int t = 0; t < 4; ++t)
            users.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    g.enter();
                    g.leave();
                }
            });
        g.retire(fd);
        for (auto& t : users) t.join();
        ASSERT_FALSE(fd_open(fd));
        // the number comes back for the next descriptor and must stay open
        int reused = dup(p.fd[1]);
        g.enter();
        g.leave();
        EXPECT_TRUE(fd_open(reused));
        close(reused);
    }
}

}  // namespace

/* g_tls_t_enobufs_test.cpp -- raw sends when the kernel has no buffer space:
 * this executable puts its own send() in front of the C library's to report
 * ENOBUFS on demand, so it holds nothing else. */
#include "tls/g_tls_t.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "tls_test_util.h"

namespace {
std::atomic<int> enobufs_left{0};  // sends still to fail with ENOBUFS
std::atomic<int> sends_seen{0};
}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
    using send_fn = ssize_t (*)(int, const void*, size_t, int);
    static const send_fn real = reinterpret_cast<send_fn>(dlsym(RTLD_NEXT, "send"));
    sends_seen.fetch_add(1);
    if (enobufs_left.load() > 0) {
        enobufs_left.fetch_sub(1);
        errno = ENOBUFS;
        return -1;
    }
    return real(fd, buf, n, flags);
}

TEST(g_tls_t_enobufs, waits_for_buffer_space_and_sends_again) {
    struct case_t {
        const char* what;
        int failures;
    } cases[] = {{"no failure", 0}, {"one ENOBUFS", 1}, {"several ENOBUFS", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        tls_test::set_timeouts(fd[1], 20000);
        g_tls_t t;
        t.new_client_raw(fd[0]);
        sends_seen = 0;
        enobufs_left = c.failures;
        EXPECT_EQ(t.send_raw("hello", 5), 5);
        EXPECT_EQ(sends_seen.load(), c.failures + 1);
        EXPECT_EQ(t.last_send_errno, c.failures ? ENOBUFS : 0);
        char b[5];
        ASSERT_TRUE(tls_test::read_all(fd[1], b, 5));
        EXPECT_EQ(std::string(b, 5), "hello");
        t.end_session();
        close(fd[1]);
    }
}

TEST(g_tls_t_enobufs, a_dead_socket_after_enobufs_still_fails) {
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    g_tls_t t;
    t.new_client_raw(fd[0]);
    close(fd[1]);
    enobufs_left = 1;
    EXPECT_EQ(t.send_raw("x", 1), -1);
    EXPECT_EQ(t.last_send_errno, EPIPE);
    t.end_session();
}

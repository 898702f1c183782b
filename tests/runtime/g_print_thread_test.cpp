// g_print_thread_test.cpp -- the console's print thread: its stack, the
// lines written while it runs and after it ends; end_print joins it, once.
#include "runtime/g_print_thread.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "runtime/g_console.h"

namespace {

// What the pipe holds within timeout_ms, once want bytes have come.
std::string read_for(int fd, size_t want, int timeout_ms)
{
    std::string got;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (got.size() < want && poll(&p, 1, timeout_ms) > 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, size_t(n));
    }
    return got;
}

}  // namespace

TEST(GPrintThread, WritesWhatCallersQueueUntilItEnds)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        g_console c(fds[1], 4096);
        ASSERT_EQ(g_print_thread::init_print(1 << 20), 0u);
        EXPECT_TRUE(g_print_thread::h_thread_p.b_valid);
        EXPECT_EQ(g_print_thread::h_thread_p.stack_size, uint64_t(1 << 20)) << "the stack it was asked for";
        c.print(L"one %d\n", 1);
        // the caller queues it and the running loop writes it
        EXPECT_EQ(read_for(fds[0], 6, 10000), "one 1\n");
        g_print_thread::end_print();
        EXPECT_FALSE(g_print_thread::h_thread_p.b_valid) << "joined";
        g_print_thread::end_print();  // again: nothing
        // without the thread, the caller writes for itself
        c.print(L"two\n");
        EXPECT_EQ(read_for(fds[0], 4, 10000), "two\n");
    }
    close(fds[0]);
    close(fds[1]);
}

/* websocket_srv_socket_test.cpp -- the opening handshake when its socket
 * misbehaves: a response send that hands nothing to the socket, and the
 * plain request's read racing an end_session from another thread. This
 * executable puts its own send() and recv() in front of the C library's, so
 * it holds nothing else. */
#include "websocket/websocket_srv.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "tls_test_util.h"

namespace {

std::atomic<int> send_zero_fd{-1};  // sends on this descriptor return 0
std::atomic<int> peek_hold_fd{-1};  // a read on this descriptor waits for release
std::atomic<bool> peek_entered{false};
std::atomic<bool> peek_release{false};

bool wait_until(const std::atomic<bool>& flag, int timeout_ms = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags)
{
    using send_fn = ssize_t (*)(int, const void*, size_t, int);
    static const send_fn real = reinterpret_cast<send_fn>(dlsym(RTLD_NEXT, "send"));
    if (fd == send_zero_fd.load()) {
        errno = 0;
        return 0;
    }
    return real(fd, buf, n, flags);
}

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags)
{
    using recv_fn = ssize_t (*)(int, void*, size_t, int);
    static const recv_fn real = reinterpret_cast<recv_fn>(dlsym(RTLD_NEXT, "recv"));
    if (fd == peek_hold_fd.load()) {
        // the descriptor number is taken; now let the other thread race
        peek_entered = true;
        wait_until(peek_release);
    }
    return real(fd, buf, n, flags);
}

namespace {

const char REQUEST[] = "GET /chat HTTP/1.1\r\n"
                       "Host: server.example.com\r\n"
                       "Upgrade: websocket\r\n"
                       "Connection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n";

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A plain connection and a TLS one, each with the request already sent, and
// a response send that hands no byte to the socket: the handshake fails.
TEST(WEBSOCKET_SRV_Socket, ResponseSendOfNothingFails)
{
    tls_test::temp_dir dir;
    const std::string pem = dir.file("localhost.pem");
    ASSERT_TRUE(tls_test::make_cert(pem));
    ASSERT_EQ(g_tls_t::init_ctx(G_TLS_MODE_SERVER), 0);
    ASSERT_EQ(g_tls_t::load_cer(pem.c_str(), pem.c_str(), G_TLS_MODE_SERVER), 0);

    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "tls" : "plain");
        tls_test::tcp_pair pair;
        ASSERT_GE(pair.server, 0);
        WEBSOCKET_SRV ws;
        std::vector<char> buf(4096);
        ws.tls.p_recv = buf.data();
        ws.tls.p_recv_size = buf.size();
        tls_test::tls_peer peer;
        std::atomic<bool> sent{false};
        if (secure) {
            peer.start(pair.take_client(), false, {}, [&](SSL* s, int) {
                const bool ok = s && tls_test::ssl_write_all(s, REQUEST, strlen(REQUEST));
                sent = true;
                char c;
                SSL_read(s, &c, 1);  // until the server closes
                return ok;
            });
        } else {
            ASSERT_EQ(::send(pair.client, REQUEST, strlen(REQUEST), 0), ssize_t(strlen(REQUEST)));
            sent = true;
        }
        const int fd = pair.take_server();
        ASSERT_EQ(ws.tls.new_server_detect(fd), secure ? g_tls_t::OK : g_tls_t::PLAIN);
        ASSERT_TRUE(wait_until(sent));
        send_zero_fd = fd;
        int32_t r = 0;
        const std::string out = capture_stdout([&] { r = ws.client_handshake(buf.data(), buf.size()); });
        send_zero_fd = -1;
        EXPECT_EQ(r, -1);
        EXPECT_FALSE(ws.b_connected);
        EXPECT_NE(out.find("tls.send(c_header_server, c_header_server_size)"), std::string::npos) << out;
        ws.tls.end_session();
        peer.join();
    }
    g_tls_t::free_ctx();
}

// end_session while the handshake's read of a plain request is between
// taking the descriptor and reading it: the descriptor stays open (its number
// cannot be handed to another connection) until the read is done, and is
// closed then.
TEST(WEBSOCKET_SRV_Socket, PeekKeepsItsDescriptorUntilDone)
{
    tls_test::tcp_pair pair;
    ASSERT_GE(pair.server, 0);
    const int fd = pair.take_server();
    WEBSOCKET_SRV ws;
    ASSERT_EQ(ws.tls.new_client_raw(fd), 0);
    ASSERT_EQ(::send(pair.client, REQUEST, strlen(REQUEST), 0), ssize_t(strlen(REQUEST)));
    peek_entered = false;
    peek_release = false;
    peek_hold_fd = fd;
    std::vector<char> buf(4096);
    int32_t r = 0;
    std::thread reader([&] { r = ws.client_handshake(buf.data(), buf.size()); });
    ASSERT_TRUE(wait_until(peek_entered));
    ws.tls.end_session();
    EXPECT_TRUE(fd_open(fd)) << "closed under a running read";
    peek_release = true;
    reader.join();
    peek_hold_fd = -1;
    EXPECT_EQ(r, -1) << "the handshake cannot answer on the shut-down socket";
    EXPECT_FALSE(fd_open(fd)) << "the last user closes it";
}

}  // namespace

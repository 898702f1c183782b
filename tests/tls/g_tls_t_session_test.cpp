/* g_tls_t_session_test.cpp -- TLS detection, the handshake loops and TLS
 * recv/send against OpenSSL peers on real loopback sockets, and ending a
 * session while another thread is inside it. */
#include "tls/g_tls_t.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "tls_test_util.h"

using namespace tls_test;

namespace {

// Made and deleted by session_env; the client tests take their server certificates from it by
// name.
temp_dir* dir = nullptr;

// Runs once around all tests of the program, so they share one server and one client context and
// must leave both unchanged.
struct session_env : ::testing::Environment {
    void SetUp() override {
        dir = new temp_dir;
        std::string pem = dir->file("localhost.pem");
        ASSERT_TRUE(make_cert(pem));
        // The two mode bits are joined, so a single call makes both contexts. The certificate
        // loaded next goes to the server side only.
        ASSERT_EQ(g_tls_t::init_ctx(static_cast<G_TLS_MODE_E>(G_TLS_MODE_SERVER | G_TLS_MODE_CLIENT)), 0);
        ASSERT_EQ(g_tls_t::load_cer(pem.c_str(), pem.c_str(), G_TLS_MODE_SERVER), 0);
        ASSERT_TRUE(g_tls_t::server_valid);
        // client sessions check their server: trust our own certificates
        cert_options dns_only;
        // This certificate will be trusted but names only a DNS host, so a client that connects to
        // an address can refuse it for the name alone.
        dns_only.cn = "dns only";
        dns_only.san = "DNS:localhost";
        ASSERT_TRUE(make_cert(dir->file("dns_only.pem"), dns_only));
        // Made with the default names and left out of the trusted list below, so the missing trust
        // is the only reason to refuse it.
        ASSERT_TRUE(make_cert(dir->file("untrusted.pem")));
        // Each call adds to the client context's store, so both certificates are trusted after the
        // loop.
        for (const char* trusted : {"localhost.pem", "dns_only.pem"})
            ASSERT_EQ(SSL_CTX_load_verify_locations(g_tls_t::ctx_client, dir->file(trusted).c_str(), nullptr), 1);
    }
    void TearDown() override {
        g_tls_t::free_ctx();
        delete dir;
    }
};
// Registered while globals are initialized, before the tests start. GoogleTest takes ownership of
// the object and deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new session_env);

// The server end of a connection with its own handshake buffer.
struct server_end {
    // Comes before t, which holds a bare pointer into it: the session is destroyed first and the
    // buffer after it.
    std::vector<char> buf;
    g_tls_t t;
    // Tests pass a small n to make a handshake flight larger than the buffer.
    explicit server_end(size_t n = 4096) : buf(n) {
        t.p_recv = buf.data();
        t.p_recv_size = n;
    }
};

// A handshake that one side refused (result r): a TLS failure here, and
// the peer's handshake never completed either. Ends the session.
void expect_refused(server_end& s, tls_peer& peer, int r) {
    EXPECT_EQ(r, g_tls_t::FAILED);
    // Sets a refusal by TLS apart from a connection that just ended or timed out, for which the
    // tests below expect 0.
    EXPECT_EQ(s.t.ssl_error, SSL_ERROR_SSL);
    // Closes the socket before the join, so a peer still waiting for an answer sees the end of the
    // connection and its thread can finish.
    s.t.end_session();
    peer.join();
    EXPECT_NE(peer.result.handshake, 1);
}

// Waits until flag reaches value; false after timeout_ms.
bool wait_for(const std::atomic<int>& flag, int value, int timeout_ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (flag.load() < value) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Reads exactly n plaintext bytes through the session.
bool recv_all(g_tls_t& t, char* p, size_t n) {
    while (n > 0) {
        int64_t r = t.recv(p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A TLS client on memory BIOs, driven by hand, for flights that a socket
// client would not produce: a ClientHello and then a close, or the
// Finished message and application data in one segment.
struct mem_client {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    // in holds what the server sent and the client has yet to read; out collects what the client
    // wants to send. Nothing reaches a socket until a test sends it.
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // 0 leaves the highest version at the library's default.
    explicit mem_client(int max_version = 0) {
        if (max_version) SSL_CTX_set_max_proto_version(ctx, max_version);
        ssl = SSL_new(ctx);
        // Hands both BIOs to ssl, so SSL_free releases them and the destructor must not free them
        // again.
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }
    ~mem_client() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // Takes the bytes out of the BIO: a second call returns "" until the client has written more.
    std::string pending() {
        std::string s(BIO_ctrl_pending(out), '\0');
        if (!s.empty()) BIO_read(out, s.data(), static_cast<int>(s.size()));
        return s;
    }
    // MSG_NOSIGNAL turns a closed connection into a false result instead of SIGPIPE. With nothing
    // pending it sends zero bytes and still returns true, which handshake relies on.
    bool send_pending(int fd) {
        std::string s = pending();
        return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
    }
    // Runs the handshake until it completes; its last flight stays unsent.
    bool handshake(int fd) {
        // Each round lets OpenSSL go as far as it can, sends what that produced and waits for
        // more. If only part of the server's flight has arrived, the next round has nothing to
        // send and just reads on.
        for (;;) {
            int r = SSL_connect(ssl);
            // The client's last message is still in out at this point; the server cannot finish
            // until the caller runs send_pending.
            if (r == 1) return true;
            if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !send_pending(fd)) return false;
            char b[4096];
            ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0) return false;
            BIO_write(in, b, static_cast<int>(n));
        }
    }
};

// Takes ints so that values above 0x7f can be listed without a narrowing error, and embedded zero
// bytes are kept, which a string literal would end at.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

}  // namespace

// ---- detection ----

TEST(g_tls_t_detect, descriptor_minus_one_fails) {
    g_tls_t t;
    EXPECT_EQ(t.new_server_detect(-1), g_tls_t::FAILED);
    EXPECT_EQ(t.sock, -1);
}

TEST(g_tls_t_detect, plain_first_bytes_stay_in_the_socket) {
    struct case_t {
        const char* what;
        std::string first;   // the client's first segment
        // Rows with text here leave detection short of a decision after the first segment, so it
        // has to wait and look again.
        std::string later;   // sent a little later, while detection waits
        bool close_after;
    } cases[] = {
        {"opening request", "GET /chat HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
        {"handshake record, not a ClientHello", bytes({0x16, 0x03, 0x01, 0x02, 0x00, 0x02, 0x41}), "", false},
        {"five-byte first segment, then no ClientHello", bytes({0x16, 0x03, 0x01, 0x02, 0x00}), bytes({0x02}),
         false},
        {"two bytes, then the rest of the opening request", "GE", "T / HTTP/1.1\r\n\r\n", false},
        {"one byte, then the peer closes", bytes({0x16}), "", true},
        {"five bytes, then the peer closes", bytes({0x16, 0x03, 0x01, 0x02, 0x00}), "", true},
        {"SSL 2.0-style hello", bytes({0x80, 0x2e, 0x01, 0x03, 0x01, 0x00, 0x15}), "", false},
        {"closes before sending", "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcp_pair p;
        server_end s;
        // Sent before detection starts, so the first look finds exactly this segment.
        if (!c.first.empty()) {
            ASSERT_EQ(::send(p.client, c.first.data(), c.first.size(), 0), (ssize_t)c.first.size());
        }
        // The rows that close have nothing to send later, so the thread below does not touch the
        // closed descriptor.
        if (c.close_after) close(p.take_client());
        std::thread later([&] {
            if (c.later.empty()) return;
            // Long enough for detection to be waiting with only the first segment in the socket.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::send(p.client, c.later.data(), c.later.size(), 0);
        });
        EXPECT_EQ(s.t.new_server_detect(p.take_server()), g_tls_t::PLAIN);
        later.join();
        EXPECT_EQ(s.t.get_status(), g_tls_t::PLAIN);
        std::string all = c.first + c.later;
        // Everything the client sent must come back through recv, in order. Detection that
        // consumed bytes instead of peeking would leave the read short.
        std::string got(all.size(), '\0');
        EXPECT_TRUE(recv_all(s.t, got.data(), got.size()));
        EXPECT_EQ(got, all);
        if (c.close_after) {
            char b[4];
            // On the plain path the end of the connection is 0; over TLS a bare TCP close gives
            // -1, as close_notify_and_tcp_close shows.
            EXPECT_EQ(s.t.recv(b, sizeof b), 0);
        }
        s.t.end_session();
    }
}

// A ClientHello whose first segment holds fewer than the six bytes that
// tell TLS apart, or that comes byte by byte, is still TLS.
TEST(g_tls_t_detect, a_client_hello_cut_before_its_sixth_byte_is_served) {
    struct case_t {
        const char* what;
        size_t first;       // bytes of the first segment
        bool byte_by_byte;  // the rest one byte a segment, too
    } cases[] = {{"1 byte", 1, false}, {"2 bytes", 2, false}, {"3 bytes", 3, false}, {"4 bytes", 4, false},
                 {"5 bytes", 5, false}, {"byte by byte", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcp_pair p;
        server_end s;
        mem_client m;
        // Only writes the ClientHello into the out BIO; its result is a wish to read the answer
        // and is not needed.
        SSL_connect(m.ssl);
        // Taking the bytes out here also keeps m.handshake from sending the same ClientHello
        // again.
        const std::string hello = m.pending();
        ASSERT_GT(hello.size(), 6u);
        ASSERT_EQ(::send(p.client, hello.data(), c.first, 0), (ssize_t)c.first);
        std::atomic<bool> done{false};
        // The rest comes from another thread because new_server_detect blocks this one until the
        // whole handshake is over.
        std::thread client([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            for (size_t i = c.first; i < hello.size();) {
                size_t n = c.byte_by_byte ? 1 : hello.size() - i;
                if (::send(p.client, hello.data() + i, n, 0) != (ssize_t)n) return;
                i += n;
                // Only the bytes around the decision are spaced out: starting from 1, i is 2 to 7
                // at the six pauses of 2 ms, and the remaining bytes follow without a wait.
                if (c.byte_by_byte && i < 8) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            // handshake leaves the Finished message unsent; without send_pending the server would
            // wait for it in vain.
            done = m.handshake(p.client) && m.send_pending(p.client);
        });
        EXPECT_EQ(s.t.new_server_detect(p.take_server()), g_tls_t::OK);
        client.join();
        EXPECT_TRUE(done.load());
        EXPECT_EQ(s.t.get_status(), g_tls_t::OK);
        s.t.end_session();
    }
}

TEST(g_tls_t_detect, a_silent_client_past_the_read_deadline_fails) {
    tcp_pair p;
    // Set while the pair still holds the descriptor, since new_server_detect waits on it at once.
    set_timeouts(p.server, 200);
    server_end s;
    EXPECT_EQ(s.t.new_server_detect(p.take_server()), g_tls_t::FAILED);
    // The socket's own reason is in last_errno; both names are allowed because they are the same
    // value on some systems only.
    EXPECT_TRUE(s.t.last_errno == EAGAIN || s.t.last_errno == EWOULDBLOCK) << s.t.last_errno;
    s.t.end_session();
}

TEST(g_tls_t_detect, handshake_stalling_past_the_read_deadline_fails) {
    tcp_pair p;
    set_timeouts(p.server, 300);
    server_end s;
    mem_client c;
    SSL_connect(c.ssl);
    // Half of it is well over the six bytes that detection needs, so the connection is already
    // taken as TLS and the stall falls into the handshake.
    std::string hello = c.pending();
    // half a ClientHello, then silence
    ASSERT_EQ(::send(p.client, hello.data(), hello.size() / 2, 0), (ssize_t)(hello.size() / 2));
    EXPECT_EQ(s.t.new_server_detect(p.take_server()), g_tls_t::FAILED);
    // A time-out on the socket is not a TLS error, so ssl_error stays 0 and last_errno tells the
    // cause.
    EXPECT_EQ(s.t.ssl_error, 0);
    EXPECT_TRUE(s.t.last_errno == EAGAIN || s.t.last_errno == EWOULDBLOCK) << s.t.last_errno;
    s.t.end_session();
}

TEST(g_tls_t_detect, malformed_client_hello_fails_without_an_alert) {
    tcp_pair p;
    server_end s;
    // a ClientHello header with a body that does not parse
    std::string rec = bytes({0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00, 0x00, 0x3c});
    // These 60 bytes fill the announced body length 0x3c, and with the four header bytes the
    // record length 0x40. The message is complete, so the server fails on parsing it and does not
    // wait for more.
    rec += std::string(60, '\xff');
    ASSERT_EQ(::send(p.client, rec.data(), rec.size(), 0), (ssize_t)rec.size());
    EXPECT_EQ(s.t.new_server_detect(p.take_server()), g_tls_t::FAILED);
    EXPECT_EQ(s.t.ssl_error, SSL_ERROR_SSL);
    EXPECT_EQ(s.t.get_status(), 0);  // the failed session waits for end_session
    s.t.end_session();
    // Failure alone does not free the session; end_session drops the last reference.
    EXPECT_EQ(s.t.ssl_ref_count.load(), 0);
    char b[64];
    EXPECT_EQ(::recv(p.client, b, sizeof b, 0), 0);  // plain close, no alert bytes
}

TEST(g_tls_t_detect, peer_closing_mid_handshake_fails) {
    tcp_pair p;
    server_end s;
    mem_client c;
    SSL_connect(c.ssl);
    ASSERT_TRUE(c.send_pending(p.client));
    // The server has the whole ClientHello and loses the client while waiting for its next flight.
    // That is an end of the connection and not a TLS error, so ssl_error is 0 below.
    close(p.take_client());
    EXPECT_EQ(s.t.new_server_detect(p.take_server()), g_tls_t::FAILED);
    EXPECT_EQ(s.t.ssl_error, 0);
    s.t.end_session();
}

// ---- server handshakes ----

TEST(g_tls_t_accept, versions_suites_and_flight_sizes) {
    struct case_t {
        const char* what;
        peer_options client;
        // A value of 100 is less than the server's flight with its certificate, so the handshake
        // has to move its data in several parts.
        size_t p_recv_size;
        const char* version;   // null: the handshake is refused
        const char* cipher;
    } cases[] = {
        {"TLS 1.3", {}, 4096, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
        {"TLS 1.3, server order wins",
         {.ciphersuites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"}, 4096, "TLSv1.3",
         "TLS_CHACHA20_POLY1305_SHA256"},
        {"TLS 1.3, AES-256 only", {.ciphersuites = "TLS_AES_256_GCM_SHA384"}, 4096, "TLSv1.3", "TLS_AES_256_GCM_SHA384"},
        {"TLS 1.3, AES-128 only is refused", {.ciphersuites = "TLS_AES_128_GCM_SHA256"}, 4096, nullptr, nullptr},
        {"TLS 1.2", {.max_version = TLS1_2_VERSION}, 4096, "TLSv1.2", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"TLS 1.2, AES-256-GCM only", {.max_version = TLS1_2_VERSION, .cipher_list = "ECDHE-ECDSA-AES256-GCM-SHA384"}, 4096,
         "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"TLS 1.2, AES-128 is refused", {.max_version = TLS1_2_VERSION, .cipher_list = "ECDHE-ECDSA-AES128-GCM-SHA256"}, 4096,
         nullptr, nullptr},
        {"TLS 1.1 is refused", {.min_version = TLS1_1_VERSION, .max_version = TLS1_1_VERSION, .cipher_list = "DEFAULT@SECLEVEL=0"}, 4096,
         nullptr, nullptr},
        {"TLS 1.3, flight larger than the buffer", {}, 100, "TLSv1.3", "TLS_CHACHA20_POLY1305_SHA256"},
        {"TLS 1.2, flight larger than the buffer", {.max_version = TLS1_2_VERSION}, 100, "TLSv1.2",
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcp_pair p;
        server_end s(c.p_recv_size);
        tls_peer peer;
        peer.start(p.take_client(), false, c.client, [](SSL* ssl, int) {
            char b[4];
            // After a refused handshake there is nothing to exchange; expect_refused judges those
            // rows by the handshake result.
            if (!ssl) return true;
            return ssl_write_all(ssl, "ping", 4) && ssl_read_all(ssl, b, 4) && memcmp(b, "pong", 4) == 0;
        });
        int r = s.t.new_server_detect(p.take_server());
        if (!c.version) {
            // Ends the session and joins the peer as well, so the row is finished here.
            expect_refused(s, peer, r);
            continue;
        }
        ASSERT_EQ(r, g_tls_t::OK) << "ssl_error " << s.t.ssl_error;
        // 0 is also the value of OK: the session is now a TLS one and no longer PLAIN.
        EXPECT_EQ(s.t.get_status(), 0);
        char b[4];
        EXPECT_TRUE(recv_all(s.t, b, 4));
        EXPECT_EQ(std::string(b, 4), "ping");
        EXPECT_EQ(s.t.send("pong", 4), 4);
        // The peer has read "pong" when this returns, so ending the session cannot cut the
        // exchange short.
        peer.join();
        s.t.end_session();
        EXPECT_EQ(peer.result.version, c.version);
        EXPECT_EQ(peer.result.cipher, c.cipher);
        EXPECT_TRUE(peer.result.ok);
        EXPECT_EQ(s.t.ssl_ref_count.load(), 0);
    }
}

TEST(g_tls_t_accept, request_in_the_segment_of_the_finished_message) {
    tcp_pair p;
    server_end s;
    mem_client c;
    std::atomic<int> stage{0};
    std::thread client([&] {
        // Returns with the Finished message still in the out BIO, so the request written next is
        // queued right behind it.
        if (!c.handshake(p.client)) return;
        const char req[] = "GET / HTTP/1.1\r\n\r\n";
        // The size is less one to leave out the terminating zero.
        SSL_write(c.ssl, req, sizeof req - 1);
        c.send_pending(p.client);  // Finished and the request in one send
        stage = 1;
    });
    EXPECT_EQ(s.t.new_server_detect(p.take_server()), g_tls_t::OK);
    client.join();
    ASSERT_EQ(stage.load(), 1);
    int in_socket = -1;
    // Counts the bytes still waiting in the kernel. Zero shows that the handshake's last read took
    // the request along with Finished, so a recv that waited for the socket first would hang.
    ioctl(s.t.sock, FIONREAD, &in_socket);
    EXPECT_EQ(in_socket, 0);  // the request already sits in the read BIO
    char b[64];
    int64_t n = s.t.recv(b, sizeof b);
    EXPECT_EQ(std::string(b, n > 0 ? n : 0), "GET / HTTP/1.1\r\n\r\n");
    s.t.end_session();
}

TEST(g_tls_t_accept, unset_handshake_buffer_refuses_and_frees_once) {
    tcp_pair p;
    g_tls_t t;
    // Only attaches a session to the socket; the handshake is left to accept, which needs p_recv
    // and finds it unset.
    ASSERT_EQ(t.new_server(p.take_server()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(t.accept(), g_tls_t::FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "p_recv or p_recv_size not set\n");
    // -1 marks a call that was refused before OpenSSL was asked, unlike the 0 of a socket failure.
    EXPECT_EQ(t.ssl_error, -1);
    // The refusal keeps the session's one reference, so that end_session below can free it exactly
    // once.
    EXPECT_EQ(t.ssl_ref_count.load(), 1);
    t.end_session();
    EXPECT_EQ(t.ssl_ref_count.load(), 0);
    EXPECT_EQ(t.accept(), g_tls_t::FAILED);  // nothing left to shake hands with
}

// ---- TLS recv and send ----

TEST(g_tls_t_io, a_large_record_is_read_in_buffer_sized_parts) {
    tcp_pair p;
    server_end s;
    const std::vector<char> data = pattern(10000, 3);
    tls_peer peer;
    std::atomic<int> stage{0};
    peer.start(p.take_client(), false, {}, [&](SSL* ssl, int) {
        // 10000 bytes fit into one TLS record, whose limit is 16384, so the server gets all of
        // them with a single decryption.
        bool ok = SSL_write(ssl, data.data(), static_cast<int>(data.size())) == (int)data.size();
        wait_for(stage, 1);  // stay connected, send nothing more
        return ok;
    });
    ASSERT_EQ(s.t.new_server_detect(p.take_server()), 0);
    std::vector<char> got(data.size());
    int64_t parts[3];
    size_t have = 0;
    for (auto& n : parts) {
        // 10000 is 4095 + 4095 + 1810. The second and third part come from what OpenSSL has
        // already decrypted; waiting on the socket for them would hang, as the peer sends nothing
        // more.
        n = s.t.recv(got.data() + have, 4095);
        have += n > 0 ? n : 0;
    }
    EXPECT_EQ(parts[0], 4095);
    EXPECT_EQ(parts[1], 4095);
    EXPECT_EQ(parts[2], 1810);
    EXPECT_TRUE(got == data);
    stage = 1;
    peer.join();
    s.t.end_session();
}

TEST(g_tls_t_io, send_returns_the_full_length_in_order) {
    // From less than one piece to more than two: the last size leaves a tail of 100 bytes after
    // two full pieces, and the caller must still see one total.
    const uint64_t sizes[] = {1, 100, g_tls_t::SEND_PIECE, 2 * g_tls_t::SEND_PIECE + 100};
    for (uint64_t n : sizes) {
        SCOPED_TRACE(n);
        tcp_pair p;
        server_end s;
        // The size also seeds the pattern, and the peer compares every byte, so a piece lost,
        // doubled or out of order is noticed.
        const std::vector<char> data = pattern(n, static_cast<unsigned>(n));
        tls_peer peer;
        peer.start(p.take_client(), false, {}, [&](SSL* ssl, int) {
            std::vector<char> got(n);
            return ssl_read_all(ssl, got.data(), n) && got == data;
        });
        ASSERT_EQ(s.t.new_server_detect(p.take_server()), 0);
        EXPECT_EQ(s.t.send(data.data(), n), static_cast<int64_t>(n));
        peer.join();
        EXPECT_TRUE(peer.result.ok);
        s.t.end_session();
    }
}

TEST(g_tls_t_io, close_notify_and_tcp_close) {
    struct case_t {
        const char* what;
        bool close_notify;
        // Only close_notify proves that the peer meant to end, so it gives 0. A bare TCP close
        // could have cut the data short and is a failure, with no TLS error to go with it.
        int64_t result;
        int ssl_error;
    } cases[] = {
        {"close_notify", true, 0, SSL_ERROR_ZERO_RETURN},
        {"tcp close only", false, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcp_pair p;
        server_end s;
        tls_peer peer;
        peer.start(p.take_client(), false, {}, [&](SSL* ssl, int) {
            if (c.close_notify) SSL_shutdown(ssl);
            return true;
        });
        ASSERT_EQ(s.t.new_server_detect(p.take_server()), 0);
        // The peer is finished before recv is called, so the result does not depend on timing.
        peer.join();
        char b[16];
        EXPECT_EQ(s.t.recv(b, sizeof b), c.result);
        EXPECT_EQ(s.t.ssl_error, c.ssl_error);
        s.t.end_session();
    }
}

// What SSL_read itself writes must reach the peer although the server never
// sends: here the refusal of a client's renegotiation request.
TEST(g_tls_t_io, renegotiation_refusal_goes_out_from_recv) {
    tcp_pair p;
    server_end s;
    unsigned long peer_reason = 0;
    tls_peer peer;
    // Held to TLS 1.2 because TLS 1.3 has no renegotiation.
    peer.start(p.take_client(), false, {.max_version = TLS1_2_VERSION}, [&](SSL* ssl, int) {
        if (SSL_renegotiate(ssl) != 1) return false;
        // Sends the request and waits for the answer. The error queue belongs to this thread, so
        // the reason has to be read here and not after the join.
        int r = SSL_do_handshake(ssl);
        // a time-out waiting for the answer would leave no TLS reason
        if (r != 1) peer_reason = ERR_GET_REASON(ERR_peek_error());
        return true;
    });
    ASSERT_EQ(s.t.new_server_detect(p.take_server()), 0);
    char b[16];
    // The server's only call after the handshake: the refusal is produced inside SSL_read and has
    // to be sent from within this recv, or the peer would wait until it times out.
    int64_t got = s.t.recv(b, sizeof b);
    peer.join();
    EXPECT_EQ(peer_reason, static_cast<unsigned long>(SSL_R_NO_RENEGOTIATION));
    EXPECT_LE(got, 0);  // the peer gave up with a fatal alert
    EXPECT_EQ(s.t.ssl_error, SSL_ERROR_SSL);
    s.t.end_session();
}

TEST(g_tls_t_io, a_forged_record_fails_and_the_alert_reaches_the_peer) {
    tcp_pair p;
    server_end s;
    std::atomic<int> stage{0};
    std::string answer;
    tls_peer peer;
    // TLS 1.2 keeps the record type of an encrypted alert readable on the wire. Under TLS 1.3 it
    // would look like application data and the check of answer[0] could not work.
    peer.start(p.take_client(), false, {.max_version = TLS1_2_VERSION}, [&](SSL*, int fd) {
        // Sent past the SSL object straight to the socket, so it looks like application data but
        // cannot pass the server's integrity check.
        std::string rec = bytes({0x17, 0x03, 0x03, 0x00, 0x20}) + std::string(32, '\x5a');
        if (::send(fd, rec.data(), rec.size(), 0) != (ssize_t)rec.size()) return false;
        char b[64];
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n > 0) answer.assign(b, n);
        // Keeps the connection open until the server's recv has returned, so that failure comes
        // from the record and not from a close.
        return wait_for(stage, 1);
    });
    ASSERT_EQ(s.t.new_server_detect(p.take_server()), 0);
    char b[64];
    EXPECT_LT(s.t.recv(b, sizeof b), 0);
    EXPECT_EQ(s.t.ssl_error, SSL_ERROR_SSL);
    stage = 1;
    peer.join();
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], 0x15);  // an alert record
    s.t.end_session();
}

TEST(g_tls_t_io, reader_and_sender_threads_share_a_session) {
    // The peer requests key updates, so the reading thread's SSL_read writes
    // into the write BIO while the sending thread is inside a raw send.
    constexpr int count = 200;
    constexpr size_t size = 1000;
    tcp_pair p;
    server_end s;
    std::atomic<int> reader_done{0};
    tls_peer peer;
    peer.start(p.take_client(), false, {}, [&](SSL* ssl, int) {
        for (int i = 0; i < count; ++i) {
            // Rounds 0, 10, up to 190 ask for an update, 20 in all, each of which makes the server
            // answer from its reading thread.
            if (i % 10 == 0 && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return false;
            std::vector<char> m = pattern(size, i);
            if (!ssl_write_all(ssl, m.data(), size)) return false;
        }
        // The client reads only after all its own messages are out, so the server's reader and
        // sender are both busy in the meantime.
        for (int i = 0; i < count; ++i) {
            // The server's messages use seeds from 1000 on and the client's use 0 to 199, so data
            // that came back from the wrong direction would not match.
            std::vector<char> m(size);
            if (!ssl_read_all(ssl, m.data(), size) || m != pattern(size, 1000 + i)) return false;
        }
        // closing with our unread key updates would reset the connection
        // and drop what the server has not read yet
        return wait_for(reader_done, 1);
    });
    ASSERT_EQ(s.t.new_server_detect(p.take_server()), 0);
    // Used by the sender alone until it is joined, so a plain bool is enough; a failed send ends
    // its loop.
    bool sent_all = true;
    std::thread sender([&] {
        for (int i = 0; i < count && sent_all; ++i) {
            std::vector<char> m = pattern(size, 1000 + i);
            sent_all = s.t.send(m.data(), size) == (int64_t)size;
        }
    });
    bool read_all_ok = true;
    for (int i = 0; i < count && read_all_ok; ++i) {
        std::vector<char> m(size);
        // recv_all joins partial reads, so each comparison is made on one whole message of 1000
        // bytes.
        read_all_ok = recv_all(s.t, m.data(), size) && m == pattern(size, i);
    }
    // Set even when a read has failed, since otherwise the peer would wait out its full time
    // limit.
    reader_done = 1;
    sender.join();
    peer.join();
    EXPECT_TRUE(read_all_ok);
    EXPECT_TRUE(sent_all);
    EXPECT_TRUE(peer.result.ok);
    s.t.end_session();
    EXPECT_EQ(s.t.ssl_ref_count.load(), 0);
}

// OpenSSL's per-thread error queue may hold anything left by earlier work
// on this thread (another connection's failure, a certificate load); it must
// not turn the next handshake, read or write into a failure.
// With no second sender the per-message path takes no lock: with the lock
// closed, every call that still used it would fail. Midway the peer asks for
// a key update, whose answer goes out from recv.
TEST(g_tls_t_io, a_session_without_a_second_sender_takes_no_lock) {
    tcp_pair p;
    server_end s;
    // Promises that no second thread sends on this session. It is set before the session begins,
    // and this test keeps to it by reading and sending on one thread.
    s.t.b_shared_sender = false;
    const int rounds = 200;
    tls_peer peer;
    peer.start(p.take_client(), false, {}, [&](SSL* ssl, int) {
        for (int i = 0; i < rounds; ++i) {
            // In round 100 the client asks for new keys, so recv has to write an answer by itself,
            // on the path without the lock too.
            if (i == rounds / 2 && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return false;
            char b[5];
            if (!ssl_write_all(ssl, "update", 6) || !ssl_read_all(ssl, b, 5) || memcmp(b, "reply", 5) != 0)
                return false;
        }
        return true;
    });
    ASSERT_EQ(s.t.new_server_detect(p.take_server()), 0);
    // Closed only after the handshake, so the rounds below test just recv and send. From here on,
    // taking the lock fails, and so would the call that tried.
    s.t.io_lock.close();
    for (int i = 0; i < rounds; ++i) {
        char b[6];
        ASSERT_TRUE(recv_all(s.t, b, 6)) << "round " << i;
        ASSERT_EQ(std::string(b, 6), "update");
        ASSERT_EQ(s.t.send("reply", 5), 5) << "round " << i;
    }
    peer.join();
    EXPECT_TRUE(peer.result.ok);
    s.t.end_session();
}

TEST(g_tls_t_io, stale_errors_on_the_thread_do_not_fail_the_session) {
    tcp_pair p;
    server_end s;
    std::atomic<int> stage{0};
    tls_peer peer;
    peer.start(p.take_client(), false, {}, [&](SSL* ssl, int) {
        char b[4];
        // send only once the server waits in its read
        return wait_for(stage, 1) && ssl_write_all(ssl, "data", 4) && ssl_read_all(ssl, b, 4) &&
               memcmp(b, "back", 4) == 0;
    });
    // SSL_get_error looks at the thread's queue before anything else, so an old entry would turn a
    // plain "need more data" into SSL_ERROR_SSL. The entry is put back before each of the three
    // calls.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ASSERT_EQ(s.t.new_server_detect(p.take_server()), 0);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    // Lets the peer send only now, so recv is likely to find the socket empty at first and to pass
    // through the "need more data" case that a stale entry would spoil.
    stage = 1;
    char b[4];
    EXPECT_EQ(s.t.recv(b, sizeof b), 4);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    EXPECT_EQ(s.t.send("back", 4), 4);
    peer.join();
    EXPECT_TRUE(peer.result.ok);
    s.t.end_session();
    // Takes away what this test raised, so later tests on this thread start with an empty queue.
    ERR_clear_error();
}

TEST(g_tls_t_io, end_session_while_recv_waits_on_the_socket) {
    tcp_pair p;
    server_end s;
    std::atomic<int> stage{0};
    tls_peer peer;
    // The peer stays connected and silent, so only end_session can make the waiting recv return.
    peer.start(p.take_client(), false, {}, [&](SSL*, int) { return wait_for(stage, 1); });
    ASSERT_EQ(s.t.new_server_detect(p.take_server()), 0);
    std::atomic<int> tid{0};
    // got and err start with values that the expected outcome does not have, so a reader that
    // never stored its results is noticed.
    int64_t got = 1;
    int err = 99;
    std::thread reader([&] {
        // Published before the read starts; the test thread then waits until this thread is really
        // blocked in the system call.
        tid = current_tid();
        char b[64];
        got = s.t.recv(b, sizeof b);
        err = s.t.ssl_error;
    });
    while (!tid) std::this_thread::yield();
    // recv shows up as the recvfrom system call. Without this wait the session could end before
    // the reader is inside, and the test would prove nothing.
    ASSERT_TRUE(wait_blocked(tid, SYS_recvfrom));
    s.t.end_session();
    reader.join();
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(s.t.ssl_ref_count.load(), 0);  // the reader freed it on its way out
    // With the session gone the object is back in its plain state.
    EXPECT_EQ(s.t.get_status(), g_tls_t::PLAIN);
    stage = 1;
    peer.join();
}

// A second sender's failure is recorded under the I/O lock while the reader
// waits on the socket, which it does without the lock; the reader then
// records its own end of the connection.
TEST(g_tls_t_io, sender_and_reader_both_record_failures) {
    tcp_pair p;
    server_end s;
    std::atomic<int> stage{0};
    tls_peer peer;
    peer.start(p.take_client(), false, {}, [&](SSL*, int) { return wait_for(stage, 1); });
    // The session owns the descriptor from here on; the number is kept only to shut down one
    // direction below.
    int fd = p.take_server();
    ASSERT_EQ(s.t.new_server_detect(fd), 0);
    std::atomic<int> tid{0};
    int64_t got = 1;
    std::thread reader([&] {
        tid = current_tid();
        char b[64];
        got = s.t.recv(b, sizeof b);
    });
    while (!tid) std::this_thread::yield();
    ASSERT_TRUE(wait_blocked(tid, SYS_recvfrom));
    // nothing can leave any more, while the reader's side stays open
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const char m[] = "hello";
    // The first failure is the sender's, while the reader is still blocked in its recv.
    EXPECT_LE(s.t.send(m, sizeof m), 0);
    EXPECT_EQ(s.t.ssl_error.load(), 0);
    // The send's reason has a field of its own, so what the reader records later does not
    // overwrite it.
    EXPECT_EQ(s.t.last_send_errno.load(), EPIPE);
    stage = 1;  // the peer closes
    reader.join();
    peer.join();
    // The reader gets the same result as for a TCP close without close_notify, unaffected by the
    // earlier failure of the send.
    EXPECT_EQ(got, -1);
    EXPECT_EQ(s.t.ssl_error.load(), 0);
    s.t.end_session();
}

// Sessions end and new ones begin on one thread while another keeps
// sending, as the clean stop's close frame may: every send works on the
// session it took a reference on, or on none, and each session is freed
// once (ASan finds a use after free, a double free or a leak).
TEST(g_tls_t_io, sends_while_sessions_end_and_begin) {
    tcp_pair p;
    server_end s;
    // The test keeps this descriptor open throughout. Every session gets a dup of it, so
    // end_session closes only that copy.
    const int fd = p.take_server();
    std::atomic<bool> done{false};
    std::atomic<int> sends{0};
    std::thread sender([&] {
        const char m[] = "x";
        // between two sessions a send takes the plain path
        while (!done) {
            // The result is ignored because it depends on whether a session exists at that moment;
            // what counts is that the send touches no freed one.
            s.t.send(m, 1);
            sends.fetch_add(1);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // No handshake is made: creating and freeing the session is the part that races with the
        // sender, and 2000 rounds give it many chances.
        ASSERT_EQ(s.t.new_session(dup(fd), G_TLS_MODE_SERVER), 0);
        s.t.end_session();
    }
    done = true;
    sender.join();
    EXPECT_GT(sends.load(), 0);
    // Each reference taken by a send was returned too; one left over would have kept a session
    // alive.
    EXPECT_EQ(s.t.ssl_ref_count.load(), 0);
    ::close(fd);
}

TEST(g_tls_t_io, end_session_while_send_waits_on_the_socket) {
    tcp_pair p;
    server_end s;
    std::atomic<int> stage{0};
    tls_peer peer;
    peer.start(p.take_client(), false, {}, [&](SSL*, int) { return wait_for(stage, 1); });  // never reads
    ASSERT_EQ(s.t.new_server_detect(p.take_server()), 0);
    // 32 MiB, more than the loopback buffers take in. As the peer never reads, the send has to
    // block partway.
    const std::vector<char> data = pattern(32 << 20, 5);
    std::atomic<int> tid{0};
    int64_t sent = 1;
    std::thread sender([&] {
        tid = current_tid();
        sent = s.t.send(data.data(), data.size());
    });
    while (!tid) std::this_thread::yield();
    // send shows up as the sendto system call, just as recv does as recvfrom.
    ASSERT_TRUE(wait_blocked(tid, SYS_sendto));
    s.t.end_session();
    sender.join();
    // Part of the data had already left, but a send that was cut off must not report the full
    // length or a positive count.
    EXPECT_LE(sent, 0);
    EXPECT_EQ(s.t.ssl_ref_count.load(), 0);
    // The peer is released only now; had it closed earlier, the send could have failed for that
    // reason instead.
    stage = 1;
    peer.join();
}

TEST(g_tls_t_io, operations_after_end_session_refuse) {
    tcp_pair p;
    server_end s;
    tls_peer peer;
    peer.start(p.take_client(), false, {});
    ASSERT_EQ(s.t.new_server_detect(p.take_server()), 0);
    peer.join();
    s.t.end_session();
    // The second call finds nothing to end and must leave the count at 0 instead of taking it
    // below.
    s.t.end_session();
    EXPECT_EQ(s.t.sock, -1);
    EXPECT_EQ(s.t.ssl_ref_count.load(), 0);
    // Both handshake calls need a session and refuse without one, leaving -1 in ssl_error as for
    // the unset buffer.
    EXPECT_EQ(s.t.accept(), g_tls_t::FAILED);
    EXPECT_EQ(s.t.connect(), g_tls_t::FAILED);
    EXPECT_EQ(s.t.ssl_error, -1);
}

// ---- client handshakes ----

TEST(g_tls_t_connect, client_sessions_against_an_openssl_server) {
    struct case_t {
        const char* what;
        // 0 sets no limit, so the peers agree on TLS 1.3.
        int max_version;
        size_t p_recv_size;
        // The two bad certificates test one check each: untrusted.pem has no trust behind it,
        // while dns_only.pem is trusted but does not name the address.
        const char* cert;      // the server's
        const char* version;   // null: the client refuses the server
    } cases[] = {
        {"TLS 1.3", 0, 4096, "localhost.pem", "TLSv1.3"},
        {"TLS 1.2", TLS1_2_VERSION, 4096, "localhost.pem", "TLSv1.2"},
        {"TLS 1.3, small buffer", 0, 64, "localhost.pem", "TLSv1.3"},
        {"certificate nobody vouches for", 0, 4096, "untrusted.pem", nullptr},
        {"certificate not naming the address", 0, 4096, "dns_only.pem", nullptr},
        {"TLS 1.2, certificate nobody vouches for", TLS1_2_VERSION, 4096, "untrusted.pem", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcp_pair p;
        server_end s(c.p_recv_size);
        tls_peer peer;
        peer_options o;
        o.max_version = c.max_version;
        o.cert_file = dir->file(c.cert);
        // The roles are swapped here: the OpenSSL peer takes the server end and echoes five bytes.
        // A null ssl means the client refused it, and then there is nothing to echo.
        peer.start(p.take_server(), true, o, [](SSL* ssl, int) {
            char b[5];
            return !ssl || (ssl_read_all(ssl, b, 5) && ssl_write_all(ssl, b, 5));
        });
        // Attaches the session and runs the handshake, certificate check included, so the data can
        // go out right after it.
        int r = s.t.new_client(p.take_client());
        if (!c.version) {
            // The client's refusal must also reach the server before it counts its handshake as
            // complete, which the peer's result shows.
            expect_refused(s, peer, r);
            continue;
        }
        ASSERT_EQ(r, 0) << "ssl_error " << s.t.ssl_error;
        EXPECT_EQ(s.t.send("hello", 5), 5);
        char b[5];
        EXPECT_TRUE(recv_all(s.t, b, 5));
        EXPECT_EQ(std::string(b, 5), "hello");
        peer.join();
        EXPECT_EQ(peer.result.version, c.version);
        EXPECT_TRUE(peer.result.ok);
        s.t.end_session();
    }
}

TEST(g_tls_t_connect, server_that_closes_fails_the_handshake) {
    tcp_pair p;
    server_end s;
    // Closed before the client starts, so its handshake meets the end of the connection instead of
    // an answer.
    close(p.take_server());
    EXPECT_EQ(s.t.new_client(p.take_client()), g_tls_t::FAILED);
    EXPECT_EQ(s.t.ssl_error, 0);
    s.t.end_session();
}

// ---- the OpenSSL command-line client ----

namespace {

// `openssl s_client` in a child process, bounded by timeout(1), with its
// standard input and output on pipes.
struct s_client_process {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
    s_client_process(int port, const std::vector<std::string>& extra) {
        int to_child[2], from_child[2];
        // Leaves pid at -1, which the test checks before using the pipes and which the destructor
        // takes as nothing to wait for.
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        // With -quiet the client prints no session details, so its output is just the server's
        // data, and it does not stop when its input ends.
        std::vector<std::string> args = {"timeout", "30", "openssl", "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(port), "-quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must not change or go away before the
        // spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // The child must not keep the parent's ends: its own copy of the writing end would hold
        // its standard input open for good.
        posix_spawn_file_actions_addclose(&fa, to_child[1]);
        posix_spawn_file_actions_addclose(&fa, from_child[0]);
        // Returns an error number rather than -1, and pid is unspecified then, so the mark for "no
        // child" is set by hand.
        if (posix_spawnp(&pid, "timeout", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // Without closing the child's ends here, out would never report its end, as this process
        // itself would still hold the writing side.
        close(to_child[0]);
        close(from_child[1]);
        in = to_child[1];
        out = from_child[0];
    }
    // Everything it prints until it exits or timeout_ms pass.
    std::string output(int timeout_ms = 30000) {
        std::string s;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            // Waits in slices of 100 ms so that the deadline is looked at even while nothing is
            // printed.
            pollfd pf{out, POLLIN, 0};
            if (poll(&pf, 1, 100) <= 0) continue;
            char b[256];
            ssize_t n = read(out, b, sizeof b);
            if (n <= 0) break;
            s.append(b, n);
        }
        return s;
    }
    // Closes the pipes first, so a child that still reads or writes can notice and end, and then
    // waits for it.
    ~s_client_process() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid <= 0) return;
        // 300 turns of 100 ms are 30 seconds, as long as timeout(1) lets the client run. waitpid
        // gives 0 only while the child is still running.
        for (int i = 0; i < 300 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Signal 0 only asks whether the process exists. After a successful waitpid it normally
        // does not, so the kill is for a child that outlived the wait.
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

int listen_loopback(int& port) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname below reads back
    // which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A failed socket ends up here as well, because bind refuses the descriptor -1. port is left
    // unchanged on failure.
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(l);
        return -1;
    }
    port = ntohs(a.sin_port);
    return l;
}

}  // namespace

TEST(g_tls_t_s_client, the_command_line_client_talks_to_the_session) {
    struct case_t {
        const char* what;
        std::vector<std::string> args;
        bool served;
    } cases[] = {
        {"TLS 1.3", {"-tls1_3"}, true},
        {"TLS 1.2", {"-tls1_2"}, true},
        {"TLS 1.3, AES-256 suite", {"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384"}, true},
        {"TLS 1.1 is refused", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int port = 0;
        int l = listen_loopback(port);
        ASSERT_GE(l, 0);
        s_client_process client(port, c.args);
        ASSERT_GT(client.pid, 0);
        // Written before there is a connection: the text waits in the pipe until the client has
        // finished its handshake.
        ASSERT_EQ(write(client.in, "hello\n", 6), 6);
        pollfd pf{l, POLLIN, 0};
        // Bounds the wait, so a client that fails to start makes the test fail instead of blocking
        // in accept.
        ASSERT_EQ(poll(&pf, 1, 30000), 1) << "s_client did not connect";
        int fd = ::accept(l, nullptr, nullptr);
        close(l);
        ASSERT_GE(fd, 0);
        // Limits each wait of the session to 20 seconds, should the client go silent in the
        // middle.
        set_timeouts(fd, 20000);
        server_end s;
        int r = s.t.new_server_detect(fd);
        if (!c.served) {
            EXPECT_EQ(r, g_tls_t::FAILED);
            s.t.end_session();
            // The destructor of client closes its pipes and collects the process before the next
            // row starts.
            continue;
        }
        ASSERT_EQ(r, g_tls_t::OK) << "ssl_error " << s.t.ssl_error;
        char b[6];
        EXPECT_TRUE(recv_all(s.t, b, 6));
        EXPECT_EQ(std::string(b, 6), "hello\n");
        EXPECT_EQ(s.t.send("world\n", 6), 6);
        s.t.end_session();  // s_client ends when the connection closes
        EXPECT_EQ(client.output(), "world\n");
    }
}

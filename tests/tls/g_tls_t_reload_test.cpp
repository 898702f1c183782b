/* g_tls_t_reload_test.cpp -- reading the certificate again into a new server
 * context: open sessions keep theirs, new ones get the new certificate, a
 * file that does not pass keeps the one in use, the new context has the
 * settings of the first, and reloads racing new sessions. */
#include "tls/g_tls_t.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/g_console.h"
#include "tls_test_util.h"

using namespace tls_test;

namespace {

// The certificate pointer is borrowed from the session, so nothing is freed here. The one-line
// form looks like "/CN=first"; without a peer certificate name stays empty and the result is "".
std::string subject_of(SSL* ssl) {
    X509* cert = SSL_get0_peer_certificate(ssl);
    char name[256] = "";
    if (cert) X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    return name;
}

// The list belongs to the context and keeps its preference order, so comparing two of these
// vectors also checks the order of the suites.
std::vector<std::string> cipher_names(SSL_CTX* ctx) {
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
    return names;
}

// compare cuts the range at the end of s, so a string shorter than head simply compares unequal
// and needs no size check.
bool starts_with(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }
// Here the size check must come first: with a tail longer than s the subtraction would wrap around
// and compare would throw std::out_of_range.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The server reads "live.pem"; the tests put other files in its place, as an
// operator's deploy hook does.
struct g_tls_t_reload : ::testing::Test {
    // Declared before the three paths because their initializers call dir.file, and members are
    // initialized in order of declaration.
    temp_dir dir;
    std::string live = dir.file("live.pem");
    std::string first = dir.file("first.pem");
    std::string second = dir.file("second.pem");

    // The contexts and switches are static members of g_tls_t, shared by the whole process, so
    // each test first puts them back to a known state.
    void SetUp() override {
        // a refused client's ClientHello may meet a closed socket
        signal(SIGPIPE, SIG_IGN);
        g_tls_t::free_ctx();
        g_tls_t::show_errors = false;
        g_tls_t::no_weak_ciphers = false;
        // the_new_context_has_the_settings_of_the_first raises this to the 384 row and TearDown
        // leaves it, so the default is put back here.
        g_tls_t::min_bits_ec = G_TLS_MIN_BITS_EC_256;
        cert_options a, b;
        // The two names are how the tests tell which certificate a client was served, through
        // subject_of.
        a.cn = "first";
        b.cn = "second";
        ASSERT_TRUE(make_cert(first, a));
        ASSERT_TRUE(make_cert(second, b));
    }
    void TearDown() override {
        g_tls_t::free_ctx();
        g_tls_t::show_errors = false;
        g_tls_t::no_weak_ciphers = false;
    }
    // Copies from into a neighbour of live.pem and renames it over the old file. A rename within
    // one directory is atomic, so whoever opens live.pem meets either the whole old file or the
    // whole new one.
    void put(const std::string& from) {
        std::string tmp = live + ".new";
        std::FILE* in = std::fopen(from.c_str(), "rb");
        std::FILE* out = std::fopen(tmp.c_str(), "wb");
        // A failed ASSERT leaves only this helper; the calling test runs on with the old live.pem
        // and fails at its own checks.
        ASSERT_TRUE(in && out);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
        std::fclose(in);
        // Closing writes out the last buffered bytes, so it has to come before the rename puts the
        // file in place.
        std::fclose(out);
        ASSERT_EQ(std::rename(tmp.c_str(), live.c_str()), 0);
    }
    // Certificate and key both come from live.pem, which therefore has to exist before load_cer.
    // What the start prints is captured and dropped, so that the tests see only the text of their
    // reloads.
    void start_with(const std::string& from) {
        put(from);
        testing::internal::CaptureStdout();
        g_tls_t::init_ctx(G_TLS_MODE_SERVER);
        g_tls_t::load_cer(live.c_str(), live.c_str(), G_TLS_MODE_SERVER);
        testing::internal::GetCapturedStdout();
    }
    // reload_cer takes no path: it reads again what load_cer was given, as the messages that begin
    // with live show. A wrong result is a non-fatal failure, so the printed text still comes back
    // for the caller's checks.
    std::string reload(int32_t expect) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(g_tls_t::reload_cer(), expect);
        return testing::internal::GetCapturedStdout();
    }
};

// One server session through new_server_detect against an OpenSSL client;
// the subject the client saw ("" when the handshake was refused), and what
// else it saw in seen.
std::string serve_one(const peer_options& client = {}, peer_result* saw = nullptr) {
    tcp_pair p;
    // Declared before t, which keeps a bare pointer into it, so the buffer is destroyed after the
    // session.
    std::vector<char> buf(4096);
    g_tls_t t;
    t.p_recv = buf.data();
    t.p_recv_size = buf.size();
    std::string seen;
    tls_peer peer;
    // The client needs its own thread since both ends of a handshake wait for each other. The
    // callback also runs after a failed handshake, then with a null ssl, and seen stays empty.
    peer.start(p.take_client(), false, client, [&](SSL* ssl, int) {
        if (ssl) seen = subject_of(ssl);
        return true;
    });
    int r = t.new_server_detect(p.take_server());
    t.end_session();
    // seen and peer.result are written on the client's thread; they may be read only after this
    // join.
    peer.join();
    if (saw) *saw = peer.result;
    // Any result but OK, a connection taken as plain included, gives "", whatever the client
    // recorded.
    return r == g_tls_t::OK ? seen : "";
}

}  // namespace

TEST_F(g_tls_t_reload, an_open_session_keeps_its_certificate_and_new_ones_get_the_new) {
    start_with(first);
    ASSERT_TRUE(g_tls_t::server_valid);
    // Only the address is kept, without a reference; the held session below is what keeps this
    // context alive.
    SSL_CTX* before = g_tls_t::ctx_server;

    tcp_pair p;
    std::vector<char> buf(4096);
    g_tls_t held;
    held.p_recv = buf.data();
    held.p_recv_size = buf.size();
    std::atomic<bool> go{false};
    std::string seen;
    tls_peer peer;
    // The client notes the subject once its handshake is done and then stays in the callback until
    // go is set, so the session is open across the whole reload.
    peer.start(p.take_client(), false, {}, [&](SSL* ssl, int) {
        seen = subject_of(ssl);
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char reply[5];
        return ssl_write_all(ssl, "hello", 5) && ssl_read_all(ssl, reply, 5) && memcmp(reply, "world", 5) == 0;
    });
    ASSERT_EQ(held.new_server_detect(p.take_server()), g_tls_t::OK);

    put(second);
    std::string out = reload(g_tls_t::OK);
    // The expected text stops after "20", the start of the date, because the rest depends on the
    // day the test runs.
    EXPECT_TRUE(starts_with(out, ":: " + live + ": certificate reloaded: /CN=second, valid until 20")) << out;
    EXPECT_TRUE(ends_with(out, " UTC\n")) << out;
    // The two addresses can be compared safely as different objects: the held session still owns
    // the old context, so its memory cannot have been reused for the new one.
    EXPECT_NE(g_tls_t::ctx_server, before);
    // the held session goes on over the context it began with, which its
    // reference keeps alive (the sanitizer build sees a use after free)
    EXPECT_EQ(SSL_get_SSL_CTX(held.ssl.load()), before);
    // Set only after the reload and its checks, so both "hello" and "world" travel over the old
    // context after it was replaced.
    go = true;
    char got[5];
    ASSERT_EQ(held.recv(got, 5), 5);
    EXPECT_EQ(std::string(got, 5), "hello");
    EXPECT_EQ(held.send("world", 5), 5);
    peer.join();
    EXPECT_TRUE(peer.result.ok);
    EXPECT_EQ(seen, "/CN=first");
    held.end_session();

    EXPECT_EQ(serve_one(), "/CN=second");
}

TEST_F(g_tls_t_reload, a_file_that_does_not_pass_keeps_the_certificate_in_use) {
    struct case_t {
        const char* what;
        cert_options opts;   // the file put in place (unless missing or garbage)
        // When set it takes precedence over opts; with missing set as well as no content, nothing
        // is written at all.
        const char* content; // written instead of a certificate
        bool missing;
        bool unreadable;
        // Compared as a prefix, so rows ending in ": " leave the OpenSSL reason open. The expired
        // row ended 36 hours ago, which is one and a half days and is reported in whole days as 1.
        const char* problem; // after "certificate reload failed: "
    } cases[] = {
        {"missing", {}, nullptr, true, false, "no usable certificate chain: No such file or directory"},
        {"unreadable", {}, nullptr, false, true, "no usable certificate chain: Permission denied"},
        {"not PEM", {}, "just some text\n", false, false, "no usable certificate chain: "},
        {"no key", {.with_key = false}, nullptr, false, false, "no usable private key: "},
        {"key mismatch", {.wrong_key = true}, nullptr, false, false, "the private key does not match the certificate"},
        {"expired", {.valid_from_s = -10 * 86400, .valid_until_s = -36 * 3600}, nullptr, false, false,
         "the certificate expired 1 days ago, on 20"},
        {"not yet valid", {.valid_from_s = 3600}, nullptr, false, false, "the certificate is not valid before 20"},
        {"key needs a passphrase", {.passphrase = "secret"}, nullptr, false, false, "no usable private key: "},
    };
    start_with(first);
    // Every failed reload below must leave this very pointer in place, not an equal context built
    // again.
    SSL_CTX* in_use = g_tls_t::ctx_server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unreadable && geteuid() == 0) {
            // root reads any file; the end-to-end test runs this row unprivileged
            continue;
        }
        // Each row starts without a file. The unreadable row leaves one of mode 0, and without the
        // unlink the next row's fopen for writing would be refused.
        unlink(live.c_str());
        if (c.content) {
            std::FILE* f = std::fopen(live.c_str(), "w");
            ASSERT_TRUE(f);
            std::fputs(c.content, f);
            std::fclose(f);
        } else if (!c.missing) {
            // The unreadable row gets default options, hence a good certificate, so only the file
            // mode set below can make its reload fail.
            ASSERT_TRUE(make_cert(live, c.opts));
        }
        if (c.unreadable) {
            ASSERT_EQ(chmod(live.c_str(), 0), 0);
        }
        std::string out = reload(g_tls_t::FAILED);
        EXPECT_TRUE(starts_with(out, "!! " + live + ": certificate reload failed: " + c.problem)) << out;
        EXPECT_TRUE(ends_with(out, "; the certificate in use stays\n")) << out;
        // One line for each failure: an OpenSSL reason must not add lines of its own.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_EQ(g_tls_t::ctx_server, in_use);
        EXPECT_TRUE(g_tls_t::server_valid);
        EXPECT_TRUE(g_tls_t::cert_valid);
        // Looked at before serve_one, whose handshake uses the same per-thread queue. An entry
        // left here could be taken for the failure of a later TLS call on this thread.
        EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue is left empty";
        EXPECT_EQ(serve_one(), "/CN=first");
    }
}

// A reload runs on the signal thread, which must not wait for a passphrase
// on the terminal: the clean stop waits for that thread. The reload runs in
// a child whose controlling terminal is a pseudo-terminal the test watches.
TEST_F(g_tls_t_reload, a_key_that_needs_a_passphrase_asks_nobody) {
    start_with(first);
    cert_options locked;
    locked.passphrase = "secret";
    unlink(live.c_str());
    ASSERT_TRUE(make_cert(live, locked));
    // Buffered output would be copied into the child by the fork, and a flush there would write it
    // a second time, into the terminal this test reads.
    fflush(nullptr);
    int pty = -1;
    // The child's standard streams become the new terminal, and the parent gets the other end in
    // pty.
    const pid_t child = forkpty(&pty, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports through its exit code alone, 0 when the reload failed as expected.
        // _exit keeps it from running the exit handlers it inherited from the test program.
        const int r = g_tls_t::reload_cer();
        g_console::finish_all(1000);
        _exit(r == g_tls_t::FAILED ? 0 : 1);
    }
    std::string seen;
    // Stands for "not ended yet"; the loop and the kill below both restore it, so only a child
    // that ended by itself leaves another value.
    int status = -1;
    // A child waiting at a prompt would never end, so the wait is bounded and running out of time
    // counts as a failure.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        // Reading and looking for the exit take turns, so the child cannot block on a full
        // terminal. Once its side is closed, read fails and adds nothing to seen.
        pollfd p{pty, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buf[256];
            const ssize_t n = read(pty, buf, sizeof buf);
            if (n > 0) seen.append(buf, size_t(n));
        }
        if (waitpid(child, &status, WNOHANG) == child) break;
        status = -1;
    }
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        status = -1;
    }
    close(pty);
    // This is the raw wait status: 0 means a normal exit with code 0, so death by a signal fails
    // here too.
    EXPECT_EQ(status, 0) << "the reload ended and failed; the terminal saw:\n" << seen;
    // OpenSSL's built-in prompt contains these words, so finding them would mean that the terminal
    // was asked.
    EXPECT_EQ(seen.find("pass phrase"), std::string::npos) << seen;
    EXPECT_NE(seen.find("certificate reload failed: no usable private key: "), std::string::npos) << seen;
}

TEST_F(g_tls_t_reload, a_server_without_a_certificate_serves_wss_after_a_reload) {
    start_with(first);
    // start_with has put the server up; dropping the contexts and the file lets the start below
    // run as if there had never been a certificate.
    g_tls_t::free_ctx();
    unlink(live.c_str());
    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(G_TLS_MODE_SERVER);
    // The load fails, yet the path is remembered: the later reloads read live.pem without being
    // told of it.
    EXPECT_EQ(g_tls_t::load_cer(live.c_str(), live.c_str(), G_TLS_MODE_SERVER), g_tls_t::FAILED);
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(g_tls_t::server_valid);
    EXPECT_EQ(serve_one(), "");

    // With nothing in use the message ends differently from a failed reload on a working server,
    // where the certificate in use stays.
    std::string out = reload(g_tls_t::FAILED);
    EXPECT_TRUE(ends_with(out, "; wss stays off\n")) << out;
    EXPECT_FALSE(g_tls_t::server_valid);

    put(second);
    out = reload(g_tls_t::OK);
    EXPECT_TRUE(starts_with(out, ":: " + live + ": certificate reloaded: /CN=second, valid until 20")) << out;
    EXPECT_TRUE(ends_with(out, "; serving WSS from now on\n")) << out;
    EXPECT_TRUE(g_tls_t::server_valid);
    EXPECT_TRUE(g_tls_t::cert_valid);
    EXPECT_EQ(serve_one(), "/CN=second");
}

TEST_F(g_tls_t_reload, a_certificate_expiring_soon_is_warned_of_with_show_errors) {
    cert_options soon;
    soon.cn = "soon";
    // The extra 600 seconds keep the count at three whole days while the test runs; exactly 3 *
    // 86400 would drop to two days after a second.
    soon.valid_until_s = 3 * 86400 + 600;
    std::string soon_pem = dir.file("soon.pem");
    ASSERT_TRUE(make_cert(soon_pem, soon));
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "show_errors" : "quiet");
        // Each round starts over without a context, so the quiet round leaves nothing behind for
        // the verbose one.
        g_tls_t::free_ctx();
        g_tls_t::show_errors = verbose;
        start_with(first);
        put(soon_pem);
        std::string out = reload(g_tls_t::OK);
        std::string warning = "!! " + live + ": the certificate expires in 3 days, on 20";
        // Splits the text after its first line: verbose expects the warning from at + 1 on, quiet
        // expects the text to end there.
        size_t at = out.find('\n');
        ASSERT_NE(at, std::string::npos);
        EXPECT_TRUE(starts_with(out, ":: " + live + ": certificate reloaded: /CN=soon")) << out;
        if (verbose)
            EXPECT_TRUE(starts_with(out.substr(at + 1), warning) && ends_with(out, " UTC\n")) << out;
        else
            EXPECT_EQ(at + 1, out.size()) << out;
        // 30 days left: no warning
        put(first);
        out = reload(g_tls_t::OK);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST_F(g_tls_t_reload, the_new_context_has_the_settings_of_the_first) {
    // The switch is set before the context is made and the EC row after it, so the reload has to
    // carry over settings made at both times.
    g_tls_t::no_weak_ciphers = true;
    start_with(first);
    ASSERT_EQ(g_tls_t::set_min_bits_ec("384"), 0);
    SSL_CTX* a = g_tls_t::ctx_server;
    // All values are taken from a before the reload. No session holds it, so afterwards it may be
    // freed and only its address is still used.
    const auto ciphers = cipher_names(a);
    const long options = static_cast<long>(SSL_CTX_get_options(a));
    const int level = SSL_CTX_get_security_level(a);
    const int floor = SSL_CTX_get_min_proto_version(a);
    put(second);
    reload(g_tls_t::OK);
    SSL_CTX* b = g_tls_t::ctx_server;
    ASSERT_NE(a, b);
    EXPECT_EQ(cipher_names(b), ciphers);
    EXPECT_EQ(static_cast<long>(SSL_CTX_get_options(b)), options);
    EXPECT_EQ(SSL_CTX_get_security_level(b), level);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(b), floor);
    EXPECT_EQ(floor, TLS1_2_VERSION);
    // the 384 row: no X25519, server order among the rest
    EXPECT_EQ(serve_one({.groups = "X25519"}), "");
    peer_result saw;
    // The client offers X25519, P-521 and P-384 in that order. The first is not allowed, and of
    // the other two the server picks P-384 although the client put P-521 ahead.
    EXPECT_EQ(serve_one({.groups = "X25519:P-521:P-384"}, &saw), "/CN=second");
    EXPECT_EQ(saw.group, NID_secp384r1);
    EXPECT_EQ(saw.cipher, "TLS_CHACHA20_POLY1305_SHA256");
}

// Sessions are taken on every connection thread while a reload replaces the
// context: each takes a context that stays alive for as long as it holds
// it (ThreadSanitizer and the sanitizer build watch the rest).
TEST_F(g_tls_t_reload, reloads_racing_new_sessions) {
    start_with(first);
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i)
        takers.emplace_back([&] {
            while (!done) {
                // The returned context carries a reference for the caller, which is why
                // SSL_CTX_free follows on this path.
                SSL_CTX* ctx = g_tls_t::take_ctx(G_TLS_MODE_SERVER);
                if (!ctx) {
                    ++refused;
                    continue;
                }
                SSL* s = SSL_new(ctx);
                // SSL_new took its own reference, so this one can go while s is still in use, even
                // if a reload drops the context in between.
                SSL_CTX_free(ctx);
                // A session without a certificate would mean that a context was handed out before
                // its certificate was loaded.
                if (s && SSL_get_certificate(s) == nullptr) ++refused;
                SSL_free(s);
                ++taken;
            }
        });
    std::atomic<int> served{0};
    // Beside the takers, which only create sessions, this thread runs complete handshakes during
    // the reloads.
    std::thread handshakes([&] {
        while (!done)
            if (!serve_one().empty()) ++served;
    });
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i) {
        // Starts with second, as first is already in use, so every one of the 50 reloads really
        // changes the certificate.
        put(i % 2 ? first : second);
        EXPECT_EQ(g_tls_t::reload_cer(), g_tls_t::OK);
    }
    // let the takers see the last context a while
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until both kinds of session have been taken often enough. The deadline turns a stuck
    // thread count into a failed expectation on served instead of an endless loop.
    while ((taken < 1000 || served < 5) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    done = true;
    for (auto& t : takers) t.join();
    handshakes.join();
    std::string out = testing::internal::GetCapturedStdout();
    // One line for each of the 50 reloads; the sessions taken meanwhile print nothing.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 50);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GE(served.load(), 5);
}

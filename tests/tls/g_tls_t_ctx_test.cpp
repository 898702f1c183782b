/* g_tls_t_ctx_test.cpp -- the process-wide TLS contexts: creation and
 * freeing, cipher and group settings, certificate loading, the host check,
 * and the validity flags that gate new sessions. Every test starts from
 * freed contexts. */
#include "tls/g_tls_t.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tls_test_util.h"

using namespace tls_test;

namespace {

// Exercises the process-wide half of g_tls_t: the server and client contexts, their cipher and
// group settings, and the flags that decide which role may open sessions. This state is static, so
// the fixture resets it before each of its tests and frees the contexts afterwards. The usual path
// is init_ctx, then load_cer, then a host check or a session over a loopback pair. Printed text is
// part of the contract, so stdout is captured around such calls, and one capture must be collected
// before the next begins. The last test stands outside the fixture and frees its contexts itself.
const G_TLS_MODE_E BOTH = static_cast<G_TLS_MODE_E>(G_TLS_MODE_SERVER | G_TLS_MODE_CLIENT);

// Holds a fresh directory and a certificate file for each test. Members are initialised in
// declaration order, so dir must stay above pem, whose initialiser calls it.
struct g_tls_t_ctx : ::testing::Test {
    temp_dir dir;
    std::string pem = dir.file("localhost.pem");
    void SetUp() override {
        // Freeing comes first because init_ctx leaves a serving context alone, and one left over
        // from an earlier test would then be reused. The settings below are separate statics and
        // are put back by hand.
        g_tls_t::free_ctx();
        g_tls_t::show_errors = false;
        g_tls_t::no_weak_ciphers = false;
        g_tls_t::min_bits_ec = G_TLS_MIN_BITS_EC_256;
        ASSERT_TRUE(make_cert(pem));
    }
    void TearDown() override {
        g_tls_t::free_ctx();
        g_tls_t::show_errors = false;
    }
};

// Lists the names in the context's own order. OpenSSL keeps ownership of the stack, so it is not
// freed here. The list holds the TLS 1.3 suites beside the older ones, so one search covers both
// kinds. A null stack counts as -1 and gives an empty vector.
std::vector<std::string> cipher_names(SSL_CTX* ctx) {
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i)));
    return names;
}

// Compares whole names, never prefixes: looking for ECDHE-RSA-AES256-SHA does not hit
// ECDHE-RSA-AES256-SHA384. The checks for a missing SHA-1 suite depend on this.
bool has(const std::vector<std::string>& v, const char* name) {
    for (const auto& s : v)
        if (s == name) return true;
    return false;
}

// init_ctx prints this line once for each context it creates, so a call for both roles is expected
// to print it twice.
std::string version_line() { return std::string(OPENSSL_VERSION_TEXT) + "\n"; }

}  // namespace

TEST_F(g_tls_t_ctx, init_server_prints_the_version_and_applies_the_settings) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(g_tls_t::init_ctx(G_TLS_MODE_SERVER), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), version_line());
    ASSERT_NE(g_tls_t::ctx_server, nullptr);
    EXPECT_EQ(g_tls_t::ctx_client, nullptr);
    EXPECT_FALSE(g_tls_t::server_valid);  // only a loaded certificate makes it usable
    EXPECT_FALSE(g_tls_t::client_valid);
    SSL_CTX* c = g_tls_t::ctx_server;
    EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
    // Level 2 asks for at least 112 bits of security, which among other things rules out RSA keys
    // shorter than 2048 bits.
    EXPECT_EQ(SSL_CTX_get_security_level(c), 2);
    // With this option the server's cipher order decides, not the client's.
    EXPECT_TRUE(SSL_CTX_get_options(c) & SSL_OP_CIPHER_SERVER_PREFERENCE);
    auto names = cipher_names(c);
    EXPECT_TRUE(has(names, "TLS_CHACHA20_POLY1305_SHA256"));
    EXPECT_TRUE(has(names, "TLS_AES_256_GCM_SHA384"));
    EXPECT_FALSE(has(names, "TLS_AES_128_GCM_SHA256"));
    EXPECT_TRUE(has(names, "ECDHE-RSA-AES256-SHA"));  // row 0 keeps ECDHE with SHA-1
    EXPECT_FALSE(has(names, "ECDHE-RSA-AES128-GCM-SHA256"));
}

TEST_F(g_tls_t_ctx, init_both_creates_both_but_configures_only_the_server) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(g_tls_t::init_ctx(BOTH), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), version_line() + version_line());
    ASSERT_NE(g_tls_t::ctx_server, nullptr);
    ASSERT_NE(g_tls_t::ctx_client, nullptr);
    // The client role needs no certificate, so creating its context is enough to make it valid,
    // while the server still waits for load_cer.
    EXPECT_TRUE(g_tls_t::client_valid);
    EXPECT_FALSE(g_tls_t::server_valid);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(g_tls_t::ctx_server), TLS1_2_VERSION);
    // Zero means that no lower bound is set on this context. The client gets the TLS 1.2 floor
    // later, when set_ciphers runs, as the set_ciphers test below shows.
    EXPECT_EQ(SSL_CTX_get_min_proto_version(g_tls_t::ctx_client), 0);
}

// Whether init_ctx replaces the server context depends on server_valid: while it is false a call
// builds a new context, and once a certificate has been loaded the call returns 0 and leaves the
// context in place.
TEST_F(g_tls_t_ctx, init_again_replaces_an_unusable_server_context_only) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(g_tls_t::init_ctx(G_TLS_MODE_SERVER), 0);
    SSL_CTX* first = g_tls_t::ctx_server;
    // without a certificate a second call makes a new context (the old one is
    // freed; the leak checker of the sanitizer build sees it otherwise)
    ASSERT_EQ(g_tls_t::init_ctx(G_TLS_MODE_SERVER), 0);
    // The new pointer is not compared with the old one, because the allocator may hand the freed
    // address out again and equal pointers would prove nothing.
    SSL_CTX* second = g_tls_t::ctx_server;
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(g_tls_t::load_cer(pem.c_str(), pem.c_str(), G_TLS_MODE_SERVER), 0);
    std::string out = testing::internal::GetCapturedStdout();
    (void)first;
    // once serving, a further call does nothing and prints nothing
    testing::internal::CaptureStdout();
    EXPECT_EQ(g_tls_t::init_ctx(G_TLS_MODE_SERVER), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Here the pointer comparison does mean something: nothing was freed in between, so the same
    // address is the same context, with its certificate still installed.
    EXPECT_EQ(g_tls_t::ctx_server, second);
    EXPECT_TRUE(g_tls_t::server_valid);
}

TEST_F(g_tls_t_ctx, free_ctx_clears_everything_and_may_be_repeated) {
    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(BOTH);
    g_tls_t::load_cer(pem.c_str(), pem.c_str(), G_TLS_MODE_SERVER);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(g_tls_t::server_valid && g_tls_t::cert_valid && g_tls_t::client_valid);
    // The second pass runs on pointers that are already null and flags that are already false,
    // which shows that free_ctx can be called without knowing whether anything exists.
    for (int i = 0; i < 2; ++i) {
        g_tls_t::free_ctx();
        EXPECT_FALSE(g_tls_t::server_valid || g_tls_t::client_valid || g_tls_t::cert_valid);
        EXPECT_EQ(g_tls_t::ctx_server, nullptr);
        EXPECT_EQ(g_tls_t::ctx_client, nullptr);
    }
}

TEST_F(g_tls_t_ctx, set_ciphers_switches_rows_on_every_context) {
    // Having no context is not an error here, unlike in set_min_bits_ec, which returns -1 in that
    // state. The flag is stored and takes effect at the next init_ctx for the server.
    EXPECT_EQ(g_tls_t::set_ciphers(true), 0);  // no context: only the flag
    EXPECT_TRUE(g_tls_t::no_weak_ciphers);
    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(BOTH);  // the server picks up the stored row
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(has(cipher_names(g_tls_t::ctx_server), "ECDHE-RSA-AES256-SHA"));
    // Unlike init_ctx, set_ciphers also configures the client context, so from here on both
    // contexts must show the same row and the same protocol floor.
    EXPECT_EQ(g_tls_t::set_ciphers(false), 0);
    for (SSL_CTX* c : {g_tls_t::ctx_server, g_tls_t::ctx_client}) {
        EXPECT_TRUE(has(cipher_names(c), "ECDHE-RSA-AES256-SHA"));
        EXPECT_EQ(SSL_CTX_get_min_proto_version(c), TLS1_2_VERSION);
    }
    EXPECT_EQ(g_tls_t::set_ciphers(true), 0);
    for (SSL_CTX* c : {g_tls_t::ctx_server, g_tls_t::ctx_client}) {
        auto names = cipher_names(c);
        EXPECT_FALSE(has(names, "ECDHE-RSA-AES256-SHA"));     // !SHA1
        EXPECT_FALSE(has(names, "ECDHE-RSA-AES256-SHA384"));  // !CBC
        EXPECT_TRUE(has(names, "ECDHE-ECDSA-AES256-GCM-SHA384"));
        EXPECT_TRUE(has(names, "ECDHE-RSA-CHACHA20-POLY1305"));
    }
}

// A result of -1 has two meanings. For a text outside the table the stored value stays as it was;
// for a known text without a context the value is stored all the same, and only applying it fails.
TEST_F(g_tls_t_ctx, set_min_bits_ec_accepts_only_the_table_texts) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(g_tls_t::set_min_bits_ec("384"), -1);  // no context yet
    EXPECT_EQ(g_tls_t::min_bits_ec, G_TLS_MIN_BITS_EC_384);
    g_tls_t::init_ctx(BOTH);
    testing::internal::GetCapturedStdout();
    struct case_t {
        const char* text;
        int result;
        G_TLS_MIN_BITS_EC_E stored;
    } cases[] = {
        {"256", 0, G_TLS_MIN_BITS_EC_256},
        {"384", 0, G_TLS_MIN_BITS_EC_384},
        {"448", 0, G_TLS_MIN_BITS_EC_448},
        {"521", 0, G_TLS_MIN_BITS_EC_521},
        // not in the table: nothing changes
        {"385", -1, G_TLS_MIN_BITS_EC_521},
        {"0384", -1, G_TLS_MIN_BITS_EC_521},
        {"", -1, G_TLS_MIN_BITS_EC_521},
        {"38", -1, G_TLS_MIN_BITS_EC_521},
        {"5210", -1, G_TLS_MIN_BITS_EC_521},
    };
    // The order of the rows matters. The refused texts expect 521 because the last accepted row
    // stored it, so a row added or moved must keep the stored column in step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(g_tls_t::set_min_bits_ec(c.text), c.result);
        EXPECT_EQ(g_tls_t::min_bits_ec, c.stored);
    }
    // The enum overload is tried with values beyond both ends. Both return -1 and leave 521
    // stored, and the valid value after them shows that the refusals did no lasting harm.
    EXPECT_EQ(g_tls_t::set_min_bits_ec(static_cast<G_TLS_MIN_BITS_EC_E>(4)), -1);
    EXPECT_EQ(g_tls_t::set_min_bits_ec(static_cast<G_TLS_MIN_BITS_EC_E>(-1)), -1);
    EXPECT_EQ(g_tls_t::min_bits_ec, G_TLS_MIN_BITS_EC_521);
    EXPECT_EQ(g_tls_t::set_min_bits_ec(G_TLS_MIN_BITS_EC_448), 0);
    EXPECT_EQ(g_tls_t::min_bits_ec, G_TLS_MIN_BITS_EC_448);
}

TEST_F(g_tls_t_ctx, set_min_bits_ec_with_only_a_client_context) {
    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(G_TLS_MODE_CLIENT);
    testing::internal::GetCapturedStdout();
    // One context is enough for success: the missing server context does not turn the result into
    // -1.
    EXPECT_EQ(g_tls_t::set_min_bits_ec("521"), 0);
    EXPECT_EQ(g_tls_t::min_bits_ec, G_TLS_MIN_BITS_EC_521);
}

// Runs each certificate state twice, quiet and with show_errors. Ages count whole days: 36 hours
// is 1.5 days and prints 1, and 60 seconds prints 0. The case with 3 days left adds 60 seconds, so
// that the time between making and loading the file does not drop the count to 2. An expired chain
// still loads and serves, with cert_valid false.
TEST_F(g_tls_t_ctx, load_cer_outcomes) {
    struct case_t {
        const char* what;
        cert_options opts;
        // False leaves the file uncreated, which is how the missing-file case comes about.
        bool present;
        int result;
        bool server_valid;
        bool cert_valid;
        const char* out;           // printed always
        const char* out_verbose;   // printed with show_errors, "%s" is the path
        // The texts that announce a date stop at "20", the start of the year, because the rest
        // depends on the day the test runs. Null means that no such line is expected.
        const char* problem;       // then, with show_errors, "!! path: " and this at the start of a line
    } cases[] = {
        {"chain and key in one file", {}, true, 0, true, true, "", "", nullptr},
        {"expired 36 hours ago", {.valid_from_s = -10 * 86400, .valid_until_s = -36 * 3600}, true, 0, true, false,
         "certificate expired 1 days ago\n\n", "certificate expired 1 days ago\n\n",
         "the certificate expired 1 days ago, on 20"},
        {"expired a moment ago", {.valid_from_s = -86400, .valid_until_s = -60}, true, 0, true, false,
         "certificate expired 0 days ago\n\n", "certificate expired 0 days ago\n\n",
         "the certificate expired 0 days ago, on 20"},
        {"not valid for another hour", {.valid_from_s = 3600}, true, 0, true, true, "", "",
         "the certificate is not valid before 20"},
        {"expires in 3 days", {.valid_until_s = 3 * 86400 + 60}, true, 0, true, true, "", "",
         "the certificate expires in 3 days, on 20"},
        {"missing file", {}, false, -1, false, false, "", "invalid or missing certificate file\n%s\n\n",
         "no usable certificate chain: No such file or directory\n"},
        {"no key in the file", {.with_key = false}, true, -1, false, false, "", "invalid or missing key file\n%s\n\n",
         "no usable private key: "},
    };
    for (bool verbose : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (verbose ? ", verbose" : ""));
            // Each case needs its own context: after a successful load server_valid is true,
            // init_ctx would do nothing, and the flag of the last case would pass for the result
            // of this one.
            g_tls_t::free_ctx();
            g_tls_t::show_errors = verbose;
            testing::internal::CaptureStdout();
            g_tls_t::init_ctx(G_TLS_MODE_SERVER);
            testing::internal::GetCapturedStdout();
            // The loop variable is a reference into the array, so the pointer difference is the
            // row's index. The "v-" part gives the verbose round other names, for example case-0
            // and case-v-0, so no round finds a file left by the other.
            std::string path = dir.file(std::string("case-") + (verbose ? "v-" : "") + std::to_string(&c - cases));
            if (c.present) {
                ASSERT_TRUE(make_cert(path, c.opts));
            }
            testing::internal::CaptureStdout();
            EXPECT_EQ(g_tls_t::load_cer(path.c_str(), path.c_str(), G_TLS_MODE_SERVER), c.result);
            std::string out = testing::internal::GetCapturedStdout();
            std::string expect = verbose ? c.out_verbose : c.out;
            size_t at = expect.find("%s");
            // Only the verbose texts of the two failing loads contain the placeholder; the others
            // pass through unchanged.
            if (at != std::string::npos) expect.replace(at, 2, path);
            if (verbose && c.problem) {
                // one line that names the file and says what is wrong
                std::string line = "!! " + path + ": " + c.problem;
                // Only the beginning is compared, since a date or the library's own reason may
                // follow. The fixed message must come first and the "!!" line directly after it.
                EXPECT_EQ(out.substr(0, expect.size() + line.size()), expect + line);
                EXPECT_EQ(std::count(out.begin() + long(expect.size()), out.end(), '\n'), 1) << out;
                EXPECT_EQ(out.back(), '\n');
            } else {
                EXPECT_EQ(out, expect);
            }
            EXPECT_EQ(g_tls_t::server_valid, c.server_valid);
            EXPECT_EQ(g_tls_t::cert_valid, c.cert_valid);
            // The paths are stored before the outcome is known, so they are expected here even
            // when the load has failed.
            EXPECT_STREQ(g_tls_t::cer, path.c_str());
            EXPECT_STREQ(g_tls_t::key, path.c_str());
        }
    }
}

// Takes the chain from one file and the key from another, so each file can be read but the two do
// not belong together. The load must fail and leave the server unusable, and without show_errors
// it must do so silently.
TEST_F(g_tls_t_ctx, a_key_of_another_certificate_is_refused) {
    std::string cert = dir.file("cert.pem");
    std::string other = dir.file("other.pem");
    ASSERT_TRUE(make_cert(cert, {.with_key = false}));
    ASSERT_TRUE(make_cert(other, {.wrong_key = true}));
    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(G_TLS_MODE_SERVER);
    testing::internal::GetCapturedStdout();
    for (bool verbose : {false, true}) {
        g_tls_t::show_errors = verbose;
        testing::internal::CaptureStdout();
        // Both streams are captured because the two possible messages go to different ones: the
        // mismatch text to stderr, the key file text to stdout.
        testing::internal::CaptureStderr();
        EXPECT_EQ(g_tls_t::load_cer(cert.c_str(), other.c_str(), G_TLS_MODE_SERVER), -1);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(g_tls_t::server_valid);
        // OpenSSL may catch the mismatch when the key is installed already
        if (verbose)
            EXPECT_TRUE(err == "Private key does not match the public certificate\n" ||
                        out == "invalid or missing key file\n" + other + "\n\n")
                << "out: " << out << " err: " << err;
        else
            EXPECT_EQ(out + err, "");
    }
}

TEST_F(g_tls_t_ctx, load_cer_paths_and_contexts) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(g_tls_t::load_cer(G_TLS_MODE_CLIENT), -1);  // no client context
    EXPECT_EQ(g_tls_t::load_cer(G_TLS_MODE_SERVER), -1);  // no server context
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(G_TLS_MODE_SERVER);
    ASSERT_EQ(g_tls_t::load_cer(pem.c_str(), pem.c_str(), G_TLS_MODE_SERVER), 0);
    // free_ctx drops the contexts but not the stored paths, and the load with null paths below
    // relies on that.
    g_tls_t::free_ctx();
    g_tls_t::init_ctx(G_TLS_MODE_SERVER);
    testing::internal::GetCapturedStdout();
    // null paths load again from the stored ones
    EXPECT_EQ(g_tls_t::load_cer(nullptr, nullptr, G_TLS_MODE_SERVER), 0);
    EXPECT_TRUE(g_tls_t::server_valid);

    // a path that does not fit leaves the buffer empty and the load fails
    std::string longer(g_tls_t::PATH_SIZE, 'a');
    // The load above left the server valid. Without this call init_ctx would keep that context,
    // and the final check that server_valid is false could not hold.
    g_tls_t::free_ctx();
    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(G_TLS_MODE_SERVER);
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    // The buffer holds 65536 bytes including the terminator, so 65535 characters is the longest
    // path. This one has 65536 and is refused by one. The null key keeps the stored key path, as
    // the check on key below shows.
    EXPECT_EQ(g_tls_t::load_cer(longer.c_str(), nullptr, G_TLS_MODE_SERVER), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "g_tls_t::load_cer()  tls_cer too long  65536/65535\n");
    EXPECT_STREQ(g_tls_t::cer, "");
    EXPECT_STREQ(g_tls_t::key, pem.c_str());
    testing::internal::CaptureStdout();
    // Skipping one character leaves 65535, which just fits, so no length message appears. The load
    // still fails, because no key can be read from such a path.
    EXPECT_EQ(g_tls_t::load_cer(pem.c_str(), longer.c_str() + 1, G_TLS_MODE_SERVER), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // 65535 characters fit
    EXPECT_FALSE(g_tls_t::server_valid);
}

// Loading for the client role returns 0 yet leaves both flags false, so neither can be used to
// tell whether a client certificate is installed.
TEST_F(g_tls_t_ctx, a_client_certificate_sets_no_server_flag) {
    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(G_TLS_MODE_CLIENT);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_tls_t::load_cer(pem.c_str(), pem.c_str(), G_TLS_MODE_CLIENT), 0);
    EXPECT_FALSE(g_tls_t::server_valid);
    EXPECT_FALSE(g_tls_t::cert_valid);
}

TEST_F(g_tls_t_ctx, check_host) {
    EXPECT_FALSE(g_tls_t::check_host("localhost", 0));  // nothing loaded
    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(G_TLS_MODE_SERVER);
    ASSERT_EQ(g_tls_t::load_cer(pem.c_str(), pem.c_str(), G_TLS_MODE_SERVER), 0);
    testing::internal::GetCapturedStdout();
    struct case_t {
        const char* name;
        // Zero means that the name runs to its terminator; any other value cuts it there. So
        // localhost.example matches with length 9, the letters of localhost, and fails with 0.
        uint64_t length;
        bool match;
    } cases[] = {
        {"localhost", 0, true},
        {"localhost.example", 9, true},  // only the first 9 bytes count
        {"LOCALHOST", 0, true},          // DNS names compare without case
        {"example.com", 0, false},
        {"localhost.example", 0, false},
        {"otherhost", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(g_tls_t::check_host(c.name, c.length), c.match);
    }

    std::string expired = dir.file("expired.pem");
    ASSERT_TRUE(make_cert(expired, {.valid_from_s = -10 * 86400, .valid_until_s = -36 * 3600}));
    g_tls_t::free_ctx();
    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(G_TLS_MODE_SERVER);
    ASSERT_EQ(g_tls_t::load_cer(expired.c_str(), expired.c_str(), G_TLS_MODE_SERVER), 0);
    testing::internal::GetCapturedStdout();
    // The same name matched above, and this load also returned 0. The expired certificate alone
    // makes the answer false.
    EXPECT_FALSE(g_tls_t::check_host("localhost", 0));
}

// Walks one object through refused and accepted sessions. A refused call leaves the status at
// PLAIN, and the same object can be used again afterwards.
TEST_F(g_tls_t_ctx, sessions_need_the_valid_flag_of_their_role) {
    tcp_pair p;
    g_tls_t t;
    EXPECT_EQ(t.new_client(p.client), -1);  // no client context
    EXPECT_EQ(t.get_status(), g_tls_t::PLAIN);
    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(G_TLS_MODE_CLIENT);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(t.new_session(p.server, G_TLS_MODE_SERVER), -1);  // only the client side is ready
    EXPECT_EQ(t.new_server(p.server), -1);
    EXPECT_EQ(t.get_status(), g_tls_t::PLAIN);
    EXPECT_EQ(t.sock, p.server);  // stored all the same
    // The pair still owns this descriptor, so the object must forget it before it is used again,
    // or both could close the same number.
    t.sock = -1;
    EXPECT_EQ(t.new_session(-1, G_TLS_MODE_CLIENT), -1);
    EXPECT_EQ(t.new_session(p.client, G_TLS_MODE_CLIENT), 0);
    EXPECT_EQ(t.get_status(), 0);
    // An open session holds one reference, and end_session gives it back, which brings the count
    // to 0 below.
    EXPECT_EQ(t.ssl_ref_count.load(), 1);
    p.take_client();  // the session owns it now
    t.end_session();
    EXPECT_EQ(t.ssl_ref_count.load(), 0);
}

// Each case does a real handshake and compares the group agreed on. The server's order decides
// within a row: with 384 the client lists X25519, P-521, P-384 and P-384 is still chosen. If the
// two sides share no group, both must see the handshake fail.
TEST_F(g_tls_t_ctx, the_group_rows_decide_the_key_exchange) {
    // The client offers the library's built-in list in its built-in order: a
    // machine's openssl.cnf may put another group first, and a TLS 1.3 server
    // takes the first key share it accepts.
    static constexpr const char* LIBRARY_GROUPS = "X25519:P-256:X448:P-521:P-384";
    testing::internal::CaptureStdout();
    g_tls_t::init_ctx(G_TLS_MODE_SERVER);
    ASSERT_EQ(g_tls_t::load_cer(pem.c_str(), pem.c_str(), G_TLS_MODE_SERVER), 0);
    testing::internal::GetCapturedStdout();
    struct case_t {
        const char* what;
        const char* bits;        // null: the library's default groups
        peer_options client;
        int group;               // 0: the handshake is refused
    } cases[] = {
        {"default groups", nullptr, {.groups = LIBRARY_GROUPS}, NID_X25519},
        // before any row is installed, as in the compiled-in configuration
        {"default groups take a client offering only P-256", nullptr, {.groups = "P-256"},
         NID_X9_62_prime256v1},
        {"256 row", "256", {.groups = LIBRARY_GROUPS}, NID_X25519},
        // TLS 1.2 clients name P-256 too: the certificate's curve must be one of theirs
        {"256 row, secp256k1 last", "256", {.max_version = TLS1_2_VERSION, .groups = "P-256:secp256k1"},
         NID_secp256k1},
        {"256 row holds no P-256", "256", {.groups = "P-256"}, 0},
        {"384 row, server order wins", "384", {.groups = "X25519:P-521:P-384"}, NID_secp384r1},
        {"384 row, TLS 1.2", "384", {.max_version = TLS1_2_VERSION, .groups = "P-256:P-521:P-384"}, NID_secp384r1},
        {"384 row holds no X25519", "384", {.groups = "X25519"}, 0},
        {"448 row, server order wins", "448", {.groups = "X25519:P-521:X448"}, NID_X448},
        {"448 row holds no P-384", "448", {.groups = "P-384"}, 0},
        {"521 row", "521", {.groups = LIBRARY_GROUPS}, NID_secp521r1},
        {"521 row holds no X448", "521", {.groups = "X448"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A row stays installed on the shared context for the cases after it. The cases with null
        // bits therefore have to come first, while the library's default groups are still in
        // place.
        if (c.bits) {
            ASSERT_EQ(g_tls_t::set_min_bits_ec(c.bits), 0);
        }
        tcp_pair p;
        std::vector<char> buf(4096);
        g_tls_t t;
        // The session works in a buffer supplied by the caller. It is declared before the session
        // object and so outlives it.
        t.p_recv = buf.data();
        t.p_recv_size = buf.size();
        tls_peer peer;
        // The peer has to be under way before new_server_detect, because the server side needs its
        // first message to make progress. Each end takes its descriptor out of the pair, so the
        // pair does not close it a second time.
        peer.start(p.take_client(), false, c.client);
        int r = t.new_server_detect(p.take_server());
        // Ending the session before the join lets a peer that is still reading see the connection
        // close. The result may be read only after the join.
        t.end_session();
        peer.join();
        if (c.group) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(peer.result.group, c.group);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_NE(peer.result.handshake, 1);
        }
    }
}

// Not the fixture: its certificate is made before the contexts exist, and the
// first initialisation of OpenSSL in a process decides what it loads.
TEST(g_tls_t_ctx_texts, error_texts_are_never_loaded) {
    // no path prints OpenSSL's error texts; their tables would only cost memory
    testing::internal::CaptureStdout();
    ASSERT_EQ(g_tls_t::init_ctx(BOTH), 0);
    temp_dir dir;
    const std::string pem = dir.file("localhost.pem");
    ASSERT_TRUE(make_cert(pem));
    // Creating contexts and loading a certificate come before the checks, so that text tables
    // pulled in by either step would be noticed.
    ASSERT_EQ(g_tls_t::load_cer(pem.c_str(), pem.c_str(), G_TLS_MODE_SERVER), 0);
    testing::internal::GetCapturedStdout();
    // A null result means that no text is registered for the code. One code from the SSL library
    // and one from EVP are tried, because OpenSSL loads the texts of libssl and libcrypto
    // separately.
    EXPECT_EQ(ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)), nullptr);
    EXPECT_EQ(ERR_reason_error_string(ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT)), nullptr);
    g_tls_t::free_ctx();
}

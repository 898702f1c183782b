/* g_tls_t_ctx.cpp -- the process-wide TLS state of g_tls_t: the server and
 * client contexts, their validity flags, the protocol, cipher, group and
 * certificate settings applied to them, and the reload of the certificate.
 * Written while no connection runs, except that a reload replaces the
 * server context; sessions take a context under ctx_lock. */
#include "tls/g_tls_t.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "runtime/g_console.h"
#include "runtime/g_log.h"
#include "runtime/g_text.h"

std::atomic<bool> g_tls_t::server_valid{false};
bool g_tls_t::client_valid = false;
std::atomic<bool> g_tls_t::cert_valid{false};
bool g_tls_t::show_errors = false;
bool g_tls_t::no_weak_ciphers = false;
G_TLS_MIN_BITS_EC_E g_tls_t::min_bits_ec = G_TLS_MIN_BITS_EC_256;
SSL_CTX* g_tls_t::ctx_server = nullptr;
SSL_CTX* g_tls_t::ctx_client = nullptr;
char g_tls_t::cer[g_tls_t::PATH_SIZE] = G_TLS_CERT_FILE;
char g_tls_t::key[g_tls_t::PATH_SIZE] = G_TLS_CERT_FILE;

// ascending byte order: searched with g_bin_search_string
const char* const g_tls_t::MIN_BITS_EC_ARR[] = {"256", "384", "448", "521"};

namespace {

// Held while a session takes the server context and while a reload (or the
// start and the end) replaces it: the reference a session takes must be
// taken before the context it takes it on can be freed.
std::mutex ctx_lock;
// The server context holds the groups row min_bits_ec (set_min_bits_ec
// installed one); contexts made later get it too.
bool server_groups_set = false;

// The server context becomes ctx; the one it was is returned, for the
// caller to free.
SSL_CTX* swap_server_ctx(SSL_CTX* ctx) {
    std::lock_guard<std::mutex> hold(ctx_lock);
    SSL_CTX* old = g_tls_t::ctx_server;
    g_tls_t::ctx_server = ctx;
    return old;
}

}  // namespace

int32_t g_tls_t::init_ctx(G_TLS_MODE_E mode) {
    // OpenSSL's error texts cost resident memory in every process, so their
    // tables are loaded only when certificate problems are printed; the
    // first call decides, later default initialisations no longer load them.
    const uint64_t texts = show_errors ? OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS
                                       : OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS;
    OPENSSL_init_ssl(texts, nullptr);
    if (!server_valid && (mode & G_TLS_MODE_SERVER)) {
        g_console::out().print_bytes("%s\n", OPENSSL_VERSION_TEXT);
        cert_valid = false;
        SSL_CTX* ctx = new_server_ctx();
        if (!ctx) {
            g_console::out().print_bytes(G_LOG_ERR, "cannot create server SSL context\n\n");
            return FAILED;
        }
        SSL_CTX_free(swap_server_ctx(ctx));  // one left by an earlier call without a certificate
        // the stored row reaches a client context made earlier, too
        if (ctx_client) set_ciphers(no_weak_ciphers);
    }
    if (!client_valid && (mode & G_TLS_MODE_CLIENT)) {
        g_console::out().print_bytes("%s\n", OPENSSL_VERSION_TEXT);
        client_valid = false;
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) {
            g_console::out().print_bytes(G_LOG_ERR, "cannot create client SSL context\n\n");
            return FAILED;
        }
        // A client that takes any certificate talks to whoever answers.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_free(ctx_client);
        ctx_client = ctx;
        client_valid = true;
    }
    return OK;
}

void g_tls_t::free_ctx() {
    SSL_CTX* client = nullptr;
    {
        std::lock_guard<std::mutex> hold(ctx_lock);
        server_valid = false;
        client_valid = false;
        cert_valid = false;
        client = ctx_client;
        ctx_client = nullptr;
    }
    SSL_CTX* server = swap_server_ctx(nullptr);
    server_groups_set = false;
    // sessions still running keep their context alive through their own reference
    if (server) SSL_CTX_free(server);
    if (client) SSL_CTX_free(client);
}

namespace {

// Bits 0-2 of the result for the three checked steps on one context.
int32_t apply_ciphers(SSL_CTX* ctx, bool strict) {
    static const char* const tls_1_2_cipher_list[2] = {
        "CHACHA20:ECDHE+AESGCM:ECDHE+SHA384:ECDHE+SHA1:!CAMELLIA:!AES128",
        "CHACHA20:ECDHE+AESGCM:!CBC:!SHA1:!CAMELLIA:!AES128",
    };
    static const char* const tls_1_3_cipher_list[2] = {
        "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
        "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
    };
    int row = strict ? 1 : 0;
    int32_t failed = 0;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) failed |= 1;
    if (SSL_CTX_set_cipher_list(ctx, tls_1_2_cipher_list[row]) != 1) failed |= 2;
    if (SSL_CTX_set_ciphersuites(ctx, tls_1_3_cipher_list[row]) != 1) failed |= 4;
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_security_level(ctx, 2);
    return failed;
}

// Groups by NID in order of preference, one row per minimum strength. The
// 256 row holds secp256k1, not P-256 (prime256v1). The compiled-in
// configuration installs no row: its contexts keep OpenSSL's default groups,
// P-256 among them, so a client offering only P-256 is served.
const int groups_256[] = {NID_X25519, NID_secp384r1, NID_X448, NID_secp521r1, NID_secp256k1};
const int groups_384[] = {NID_secp384r1, NID_X448, NID_secp521r1};
const int groups_448[] = {NID_X448, NID_secp521r1};
const int groups_521[] = {NID_secp521r1};
const int* const groups[] = {groups_256, groups_384, groups_448, groups_521};
const int32_t count[] = {5, 3, 2, 1};

// The path buffers hold at most PATH_SIZE - 1 characters; a path that does
// not fit leaves its buffer empty so that the load after it fails.
void store_path(char* buffer, const char* path, const char* what) {
    memset(buffer, 0, g_tls_t::PATH_SIZE);
    size_t len = strlen(path);
    if (len + 1 > g_tls_t::PATH_SIZE) {
        g_console::out().print_bytes(G_LOG_ERR, "g_tls_t::load_cer()  %s too long  %u/%u\n", what, static_cast<uint32_t>(len),
                    static_cast<uint32_t>(g_tls_t::PATH_SIZE - 1));
        return;
    }
    memcpy(buffer, path, len + 1);
}

// The first error OpenSSL queued, in words, and the queue emptied: a
// system error (fopen's) by its errno text, the others by OpenSSL's reason
// text when its tables are loaded, else by the error's code.
void queued_reason(char* out, size_t size) {
    const unsigned long e = ERR_peek_error();
    const char* text = nullptr;
    char sys[128];
    if (e == 0)
        text = "no reason given";
    else if (ERR_SYSTEM_ERROR(e))
        text = strerror_r(ERR_GET_REASON(e), sys, sizeof sys);
    else
        text = ERR_reason_error_string(e);
    if (text)
        snprintf(out, size, "%s", text);
    else
        snprintf(out, size, "OpenSSL error %08lX", e);
    ERR_clear_error();
}

bool key_mismatch_queued() {
    const unsigned long e = ERR_peek_error();
    return !ERR_SYSTEM_ERROR(e) && ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH;
}

// "2027-01-18 06:23:37 UTC"; empty when the time cannot be read.
void print_time(const ASN1_TIME* t, char* out, size_t size) {
    tm when{};
    out[0] = 0;
    if (t && ASN1_TIME_to_tm(t, &when) == 1) strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &when);
}

// Seconds from now to t; false when the difference cannot be had.
bool seconds_to(const ASN1_TIME* t, int64_t& s) {
    int days = 0;
    int seconds = 0;
    if (!t || !ASN1_TIME_diff(&days, &seconds, nullptr, t)) return false;
    s = int64_t(days) * 86400 + seconds;
    return true;
}

}  // namespace

// Every server context is made here, at start and at each reload, so that
// a reloaded one has exactly the settings of the first.
SSL_CTX* g_tls_t::new_server_ctx() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    apply_ciphers(ctx, no_weak_ciphers);
    if (server_groups_set) SSL_CTX_set1_groups(ctx, groups[min_bits_ec], count[min_bits_ec]);
    return ctx;
}

int32_t g_tls_t::set_ciphers(bool strict) {
    no_weak_ciphers = strict;
    int32_t result = 0;
    if (ctx_server) result |= apply_ciphers(ctx_server, strict);
    if (ctx_client) result |= apply_ciphers(ctx_client, strict) << 4;
    return result;
}

int32_t g_tls_t::set_min_bits_ec(G_TLS_MIN_BITS_EC_E bits) {
    uint32_t row = static_cast<uint32_t>(bits);
    if (row > G_TLS_MIN_BITS_EC_521) return FAILED;
    min_bits_ec = bits;
    int32_t result = FAILED;
    if (ctx_client) result = SSL_CTX_set1_groups(ctx_client, groups[row], count[row]) == 1 ? OK : FAILED;
    if (ctx_server) {
        result = SSL_CTX_set1_groups(ctx_server, groups[row], count[row]) == 1 ? OK : FAILED;
        server_groups_set = result == OK;
    }
    return result;
}

int32_t g_tls_t::set_min_bits_ec(const char* bits) {
    if (!bits) return FAILED;
    int64_t row = g_bin_search_string(MIN_BITS_EC_ARR, MIN_BITS_EC_LENGTH, bits);
    if (row < 0) return FAILED;
    return set_min_bits_ec(static_cast<G_TLS_MIN_BITS_EC_E>(row));
}

int32_t g_tls_t::load_cer(const char* cer_path, const char* key_path, G_TLS_MODE_E mode) {
    if (cer_path) store_path(cer, cer_path, "tls_cer");
    if (key_path) store_path(key, key_path, "tls_key");
    return load_cer(mode);
}

// Chain, key, their match and the certificate's dates, into ctx.
g_tls_t::cert_report g_tls_t::install_cer(SSL_CTX* ctx) {
    cert_report r;
    r.file = cer;
    if (SSL_CTX_use_certificate_chain_file(ctx, cer) <= 0) {
        r.state = CERT_NO_CHAIN;
        queued_reason(r.reason, sizeof r.reason);
        return r;
    }
    r.file = key;
    // OpenSSL may catch the mismatch when the key is installed already
    if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) <= 0) {
        r.state = key_mismatch_queued() ? CERT_MISMATCH : CERT_NO_KEY;
        queued_reason(r.reason, sizeof r.reason);
        return r;
    }
    if (SSL_CTX_check_private_key(ctx) == 0) {
        r.state = CERT_MISMATCH;
        queued_reason(r.reason, sizeof r.reason);
        return r;
    }
    r.file = cer;
    X509* cert = SSL_CTX_get0_certificate(ctx);
    if (!cert) return r;
    X509_NAME_oneline(X509_get_subject_name(cert), r.subject, sizeof r.subject);
    print_time(X509_get0_notBefore(cert), r.not_before, sizeof r.not_before);
    print_time(X509_get0_notAfter(cert), r.not_after, sizeof r.not_after);
    int64_t to_start = 0;
    if (seconds_to(X509_get0_notBefore(cert), to_start) && to_start > 0) r.state = CERT_NOT_YET_VALID;
    r.b_end_known = seconds_to(X509_get0_notAfter(cert), r.left_s);
    if (r.b_end_known && r.left_s <= 0) r.state = CERT_EXPIRED;
    return r;
}

void g_tls_t::describe(const cert_report& r, char* out, uint64_t size) {
    switch (r.state) {
    case CERT_OK:
        snprintf(out, size, "%s, valid until %s", r.subject, r.not_after);
        break;
    case CERT_NO_CHAIN:
        snprintf(out, size, "no usable certificate chain: %s", r.reason);
        break;
    case CERT_NO_KEY:
        snprintf(out, size, "no usable private key: %s", r.reason);
        break;
    case CERT_MISMATCH:
        snprintf(out, size, "the private key does not match the certificate");
        break;
    case CERT_EXPIRED:
        snprintf(out, size, "the certificate expired %lld days ago, on %s", (long long)(-r.left_s / 86400),
                 r.not_after);
        break;
    case CERT_NOT_YET_VALID:
        snprintf(out, size, "the certificate is not valid before %s", r.not_before);
        break;
    }
}

void g_tls_t::print_problem(const cert_report& r) {
    char what[512];
    describe(r, what, sizeof what);
    g_console::out().print_bytes(G_LOG_ERR, "!! %s: %s\n", r.file, what);
}

void g_tls_t::print_expiry_warning(const cert_report& r) {
    if (r.state != CERT_OK || !r.b_end_known || r.left_s >= EXPIRY_WARNING_S) return;
    g_console::out().print_bytes(G_LOG_WARNING, "!! %s: the certificate expires in %lld days, on %s\n", r.file,
                                 (long long)(r.left_s / 86400), r.not_after);
}

int32_t g_tls_t::load_cer(G_TLS_MODE_E mode) {
    SSL_CTX* ctx = mode == G_TLS_MODE_CLIENT ? ctx_client : ctx_server;
    if (!ctx) return FAILED;
    const cert_report r = install_cer(ctx);
    if (r.state == CERT_NO_CHAIN || r.state == CERT_NO_KEY || r.state == CERT_MISMATCH) {
        static const char mismatch[] = "Private key does not match the public certificate\n";
        if (show_errors) {
            if (r.state == CERT_NO_CHAIN)
                g_console::out().print_bytes(G_LOG_ERR, "invalid or missing certificate file\n%s\n\n", cer);
            else if (r.state == CERT_NO_KEY)
                g_console::out().print_bytes(G_LOG_ERR, "invalid or missing key file\n%s\n\n", key);
            else
                g_console::err().put(G_LOG_ERR, mismatch, sizeof mismatch - 1);
            print_problem(r);
        }
        return FAILED;
    }
    if (mode != G_TLS_MODE_SERVER) return OK;
    server_valid = true;
    // an expired certificate is still served: only check_host refuses it
    if (r.state == CERT_EXPIRED)
        g_console::out().print_bytes(G_LOG_ERR, "certificate expired %i days ago\n\n", int(-r.left_s / 86400));
    else if (r.b_end_known)
        cert_valid = true;
    if (show_errors) {
        if (r.state != CERT_OK)
            print_problem(r);
        else
            print_expiry_warning(r);
    }
    return OK;
}

namespace {

// A reload runs on the signal thread, with nobody to ask: a key that needs
// a passphrase fails to load instead of waiting for one on the terminal.
extern "C" int no_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

int32_t g_tls_t::reload_cer() {
    const bool was_valid = server_valid;
    SSL_CTX* ctx = new_server_ctx();
    if (ctx) SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    if (!ctx) {
        g_console::out().print_bytes(G_LOG_ERR, "!! %s: certificate reload failed: cannot create server SSL context\n",
                                     cer);
        return FAILED;
    }
    const cert_report r = install_cer(ctx);
    char what[512];
    describe(r, what, sizeof what);
    if (r.state != CERT_OK) {
        SSL_CTX_free(ctx);
        g_console::out().print_bytes(G_LOG_ERR, "!! %s: certificate reload failed: %s; %s\n", r.file, what,
                                     was_valid ? "the certificate in use stays" : "wss stays off");
        return FAILED;
    }
    // sessions that began with the old context hold their own references
    SSL_CTX_free(swap_server_ctx(ctx));
    cert_valid = true;
    server_valid = true;
    g_console::out().print_bytes(G_LOG_INFO, ":: %s: certificate reloaded: %s%s\n", r.file, what,
                                 was_valid ? "" : "; serving WSS from now on");
    if (show_errors) print_expiry_warning(r);
    return OK;
}

SSL_CTX* g_tls_t::take_ctx(G_TLS_MODE_E mode) {
    std::lock_guard<std::mutex> hold(ctx_lock);
    SSL_CTX* ctx = nullptr;
    if (mode == G_TLS_MODE_CLIENT)
        ctx = client_valid ? ctx_client : nullptr;
    else
        ctx = server_valid ? ctx_server : nullptr;
    if (ctx && SSL_CTX_up_ref(ctx) != 1) return nullptr;
    return ctx;
}

bool g_tls_t::check_host(const char* name, uint64_t length) {
    if (!cert_valid || !name) return false;
    SSL_CTX* ctx = take_ctx(G_TLS_MODE_SERVER);
    if (!ctx) return false;
    X509* cert = SSL_CTX_get0_certificate(ctx);
    const bool ok = cert && X509_check_host(cert, name, length, 0, nullptr) == 1;
    SSL_CTX_free(ctx);
    return ok;
}

/* g_tls_t_ctx.cpp -- the process-wide TLS state of g_tls_t: the server and
 * client contexts, their validity flags, and the protocol, cipher, group and
 * certificate settings applied to them. Written only while no connection
 * runs; sessions only read it. */
#include "tls/g_tls_t.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "runtime/g_console.h"
#include "runtime/g_text.h"

bool g_tls_t::server_valid = false;
bool g_tls_t::client_valid = false;
bool g_tls_t::cert_valid = false;
bool g_tls_t::show_errors = false;
bool g_tls_t::no_weak_ciphers = false;
G_TLS_MIN_BITS_EC_E g_tls_t::min_bits_ec = G_TLS_MIN_BITS_EC_256;
SSL_CTX* g_tls_t::ctx_server = nullptr;
SSL_CTX* g_tls_t::ctx_client = nullptr;
char g_tls_t::cer[g_tls_t::PATH_SIZE] = G_TLS_CERT_FILE;
char g_tls_t::key[g_tls_t::PATH_SIZE] = G_TLS_CERT_FILE;

// ascending byte order: searched with g_bin_search_string
const char* const g_tls_t::MIN_BITS_EC_ARR[] = {"256", "384", "448", "521"};

int32_t g_tls_t::init_ctx(G_TLS_MODE_E mode) {
    // Nothing here prints OpenSSL's error texts, so their tables are never
    // loaded (they cost resident memory in every process); the first call
    // decides, later default initialisations no longer load them.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
    if (!server_valid && (mode & G_TLS_MODE_SERVER)) {
        g_console::out().print_bytes("%s\n", OPENSSL_VERSION_TEXT);
        cert_valid = false;
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx) {
            g_console::out().print_bytes(G_LOG_ERR, "cannot create server SSL context\n\n");
            return FAILED;
        }
        SSL_CTX_free(ctx_server);  // one left by an earlier call without a certificate
        ctx_server = ctx;
        set_ciphers(no_weak_ciphers);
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
    server_valid = false;
    client_valid = false;
    cert_valid = false;
    SSL_CTX* server = ctx_server;
    SSL_CTX* client = ctx_client;
    ctx_server = nullptr;
    ctx_client = nullptr;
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

}  // namespace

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
    if (ctx_server) result = SSL_CTX_set1_groups(ctx_server, groups[row], count[row]) == 1 ? OK : FAILED;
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

int32_t g_tls_t::load_cer(G_TLS_MODE_E mode) {
    SSL_CTX* ctx = mode == G_TLS_MODE_CLIENT ? ctx_client : ctx_server;
    if (!ctx) return FAILED;
    if (SSL_CTX_use_certificate_chain_file(ctx, cer) <= 0) {
        if (show_errors) g_console::out().print_bytes(G_LOG_ERR, "invalid or missing certificate file\n%s\n\n", cer);
        ERR_clear_error();
        return FAILED;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) <= 0) {
        if (show_errors) g_console::out().print_bytes(G_LOG_ERR, "invalid or missing key file\n%s\n\n", key);
        ERR_clear_error();
        return FAILED;
    }
    if (SSL_CTX_check_private_key(ctx) == 0) {
        static const char mismatch[] = "Private key does not match the public certificate\n";
        if (show_errors) {
            g_console::err().put(G_LOG_ERR, mismatch, sizeof mismatch - 1);
        }
        ERR_clear_error();
        return FAILED;
    }
    if (mode != G_TLS_MODE_SERVER) return OK;
    server_valid = true;
    X509* cert = SSL_CTX_get0_certificate(ctx);
    const ASN1_TIME* not_after = cert ? X509_getm_notAfter(cert) : nullptr;
    if (!not_after) return OK;
    int days = 0;
    int seconds = 0;
    if (!ASN1_TIME_diff(&days, &seconds, nullptr, not_after)) return OK;
    if (days > 0 || seconds > 0)
        cert_valid = true;
    else
        g_console::out().print_bytes(G_LOG_ERR, "certificate expired %i days ago\n\n", -days);
    return OK;
}

bool g_tls_t::check_host(const char* name, uint64_t length) {
    if (!cert_valid || !ctx_server || !name) return false;
    X509* cert = SSL_CTX_get0_certificate(ctx_server);
    if (!cert) return false;
    return X509_check_host(cert, name, length, 0, nullptr) == 1;
}

/* tls_test_util.h -- fixtures for the transport tests: certificates made on
 * the spot, loopback connection pairs with time-outs, and an OpenSSL peer
 * that runs in its own thread on a real socket. */
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tls_test {

// A directory under /tmp that is removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

struct cert_options {
    long valid_from_s = -3600;        // not-before, seconds from now
    long valid_until_s = 30L * 86400; // not-after, seconds from now
    const char* cn = "localhost";
    const char* san = "DNS:localhost,IP:127.0.0.1";
    bool wrong_key = false;           // write a key that does not match
    bool with_key = true;             // append the private key
    const char* passphrase = nullptr; // encrypt the key with it (AES-128-CBC)
};

// Writes a self-signed certificate (P-256 key) and, unless told otherwise,
// its key into one PEM file. Returns false when any step failed.
bool make_cert(const std::string& path, const cert_options& opts = {});

// Both ends of one 127.0.0.1 TCP connection, each with receive and send
// time-outs so that a broken test fails instead of hanging.
struct tcp_pair {
    int client = -1;
    int server = -1;
    explicit tcp_pair(int timeout_ms = 20000);
    ~tcp_pair();
    int take_server() { int fd = server; server = -1; return fd; }
    int take_client() { int fd = client; client = -1; return fd; }
};

void set_timeouts(int fd, int timeout_ms);

// Client or server settings for the OpenSSL peer.
struct peer_options {
    int min_version = 0;               // 0: library default
    int max_version = 0;
    const char* ciphersuites = nullptr;  // TLS 1.3
    const char* cipher_list = nullptr;   // TLS 1.2
    const char* groups = nullptr;
    int security_level = -1;
    std::string cert_file = {};        // server peer only
};

// What the peer saw.
struct peer_result {
    int handshake = 0;                 // SSL_connect/SSL_accept result
    std::string version;
    std::string cipher;
    int group = 0;                     // NID of the key-exchange group
    bool ok = false;                   // the script ran to its end
};

// An OpenSSL endpoint on a real socket, in its own thread, running a script
// after its handshake.
struct tls_peer {
    using script = std::function<bool(SSL*, int fd)>;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    peer_result result;
    std::thread thread;

    tls_peer() = default;
    ~tls_peer();
    // Starts the client or server handshake on fd (owned by the peer).
    void start(int fd, bool server, const peer_options& options, script after = {});
    void join();
};

// Reads exactly n bytes with SSL_read; false on failure.
bool ssl_read_all(SSL* ssl, void* buffer, size_t n);
// Writes all n bytes with SSL_write; false on failure.
bool ssl_write_all(SSL* ssl, const void* data, size_t n);
// Reads exactly n bytes from a plain socket; false on failure or time-out.
bool read_all(int fd, void* buffer, size_t n);

// True once the thread with this kernel id is inside the system call
// syscall_nr (SYS_recvfrom, SYS_sendto); polls for up to timeout_ms. Used to
// send a signal or end a session only when a thread really blocks there.
bool wait_blocked(int tid, long syscall_nr, int timeout_ms = 20000);
int current_tid();

std::vector<char> pattern(size_t n, unsigned seed = 1);

}  // namespace tls_test

/* g_tls_t.h -- the transport session of one connection (plain socket or TLS
 * over two memory BIOs) and the process-wide TLS contexts. Knows nothing
 * about WebSocket framing or connection slots; OpenSSL never sees the socket.
 *
 * Results: 0 success, -1 failure, -2 a plain connection (set-up calls);
 * recv/send/send_raw return signed byte counts, 0 or less on close/failure,
 * with errno in last_errno / last_send_errno and the TLS code in ssl_error.
 * Nothing here prints except the few messages the system defines for it. */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <openssl/types.h>

#include "runtime/g_event_sem.h"
#include "tls/g_fd_guard.h"

// The PEM file holding the server's certificate chain and private key,
// opened relative to the working directory.
#ifndef G_TLS_CERT_FILE
#define G_TLS_CERT_FILE "localhost.pem"
#endif

enum G_TLS_MODE_E : int32_t {
    G_TLS_MODE_SERVER = 1,
    G_TLS_MODE_CLIENT = 2,
};

enum G_TLS_MIN_BITS_EC_E : int32_t {
    G_TLS_MIN_BITS_EC_256 = 0,
    G_TLS_MIN_BITS_EC_384 = 1,
    G_TLS_MIN_BITS_EC_448 = 2,
    G_TLS_MIN_BITS_EC_521 = 3,
};

// Why the transport itself ended a connection, when it did: read by the
// slot for its "!!" line once the connection has failed.
enum G_TLS_CUT_E : int32_t {
    G_TLS_CUT_NONE = 0,
    G_TLS_CUT_SEND_TIMEOUT,  // the peer kept its receive window closed for send_timeout_ms
    G_TLS_CUT_USER_TIMEOUT,  // data sent went unacknowledged for user_timeout_ms
    G_TLS_CUT_KEEPALIVE,     // an idle peer answered none of the keepalive probes
    G_TLS_CUT_RETRANSMIT,    // without a user time-out: the kernel's retries ran out
};

struct g_tls_t {
    // Set-up results.
    static constexpr int32_t OK = 0;
    static constexpr int32_t FAILED = -1;
    static constexpr int32_t PLAIN = -2;

    // Largest plaintext piece handed to one SSL_write.
    static constexpr uint64_t SEND_PIECE = 196608;
    static constexpr uint64_t PATH_SIZE = 65536;

    // Session of the current connection; null for plain or nothing open.
    // Atomic because end_session may clear it from another thread while an
    // operation polls it to learn that the session has gone.
    std::atomic<SSL*> ssl{nullptr};
    // 1 for the session itself plus 1 per TLS operation in progress; the
    // holder that brings it from 1 to 0 frees the SSL object.
    std::atomic<int64_t> ssl_ref_count{0};
    // Taking a reference and ending the session hold it, so a reference is
    // only ever taken on the session that ssl still names: never through a
    // stale pointer on the count of a newer session. Nothing else is taken
    // while it is held.
    std::mutex ref_lock;
    // Binary lock around every use of the SSL object and its BIOs; never
    // held across a blocking socket call.
    g_event_sem io_lock;
    // Borrowed views of the BIOs that the SSL object owns.
    std::atomic<BIO*> rbio{nullptr};   // socket bytes in, for OpenSSL
    std::atomic<BIO*> wbio{nullptr};   // OpenSSL's output, for the socket
    std::atomic<int32_t> sock{-1};     // connection descriptor, -1 none
    int32_t last_errno = 0;            // errno of the last failed socket read
    // errno of the last failed socket send, and the last SSL_get_error code
    // (-1 session gone): atomic, as the reader and a second sender (the clean
    // stop's close frame) both write them.
    std::atomic<int32_t> last_send_errno{0};
    // A send that waits for room fails with ETIMEDOUT and shuts the socket
    // down once the peer has kept its receive window closed, in the
    // kernel's view, for this long without taking a byte; 0 waits for ever.
    // Time in which the network holds the queue (segments in flight being
    // retransmitted, window probes unanswered) does not count: that is
    // bounded by user_timeout_ms instead.
    uint32_t send_timeout_ms = 0;
    // TCP_USER_TIMEOUT of every connection: data the peer has not
    // acknowledged for this long (lost segments retransmitted in vain, or
    // window probes and keepalive probes unanswered) means the link or the
    // peer is gone, and the kernel ends the connection. 0: the kernel's
    // own retries. Linux lets it replace keepalive's count of probes too.
    uint32_t user_timeout_ms = 0;
    // The peer's part of the current send stall, for the send time-out:
    // ms charged to it, its last acknowledgement with the window closed
    // (ms on the monotonic clock, 0 none), and the bytes it had acknowledged
    // when the stall began. Only the sending thread touches it.
    struct stall_count {
        uint64_t held_ms = 0;
        uint64_t mark_ms = 0;
        uint64_t acked = 0;
    };
    stall_count stall;
    // Bytes of the connection handed to the socket, to tell after the
    // kernel ended it whether any were still unacknowledged.
    std::atomic<uint64_t> bytes_out{0};
    // The transport's own reason for the connection's end (G_TLS_CUT_E);
    // the first one recorded holds until the next connection begins.
    std::atomic<int32_t> cut{G_TLS_CUT_NONE};
    std::atomic<int32_t> ssl_error{0};
    // Another thread may send on this session besides the reader (the clean
    // stop's close frame): every TLS receive and send must take the I/O
    // lock. Set by the owner before the first connection; false drops the
    // lock from the per-message path.
    bool b_shared_sender = true;
    char* p_recv = nullptr;            // handshake buffer, caller's
    uint64_t p_recv_size = 0;

    // Empty buffer that takes the write BIO's place while the BIO's own
    // bytes are on their way to the socket, so that what OpenSSL writes
    // meanwhile can neither move nor free them. The two buffers swap roles
    // and live as long as the object: sending allocates nothing per message.
    BUF_MEM* out_spare = nullptr;
    bool b_out_busy = false;           // a raw send of BIO output is running; under io_lock

    // Socket calls in progress and the deferred close of a descriptor that
    // end_session shut down while one of them was running.
    g_fd_guard sock_guard;

    g_tls_t();
    ~g_tls_t();
    g_tls_t(const g_tls_t&) = delete;
    g_tls_t& operator=(const g_tls_t&) = delete;

    int32_t get_status();
    void end_session();
    int32_t new_client_raw(int32_t fd);
    int64_t send_raw(const void* data, uint64_t len);
    int64_t recv(void* buffer, uint64_t size);
    int64_t send(const void* data, uint64_t len);
    // Looks at up to size waiting bytes without consuming them; blocks until
    // at least one is there or the peer closes. Result and errno as recv.
    int64_t peek(void* buffer, uint64_t size);

    int32_t new_server_detect(int32_t fd);
    int32_t new_session(int32_t fd, G_TLS_MODE_E mode);
    int32_t new_server(int32_t fd);
    int32_t new_client(int32_t fd);
    int32_t accept();
    int32_t connect();

    // Process-wide TLS state, written while no connection runs, except
    // that reload_cer() may replace the server context (under a lock that
    // sessions take it under) and set the server's flags at any time.
    static std::atomic<bool> server_valid;
    static bool client_valid;
    static std::atomic<bool> cert_valid;
    static bool show_errors;
    static bool no_weak_ciphers;
    static G_TLS_MIN_BITS_EC_E min_bits_ec;
    static SSL_CTX* ctx_server;
    static SSL_CTX* ctx_client;
    static char cer[PATH_SIZE];
    static char key[PATH_SIZE];

    static const char* const MIN_BITS_EC_ARR[];
    static constexpr uint64_t MIN_BITS_EC_LENGTH = 4;

    static int32_t init_ctx(G_TLS_MODE_E mode);
    static void free_ctx();
    static int32_t set_ciphers(bool strict);
    static int32_t set_min_bits_ec(G_TLS_MIN_BITS_EC_E bits);
    static int32_t set_min_bits_ec(const char* bits);
    static int32_t load_cer(const char* cer_path, const char* key_path, G_TLS_MODE_E mode);
    static int32_t load_cer(G_TLS_MODE_E mode);
    static bool check_host(const char* name, uint64_t length);

    // What a certificate load found, for the lines that report it.
    enum CERT_E : int32_t {
        CERT_OK,
        CERT_NO_CHAIN,       // the chain file is missing, unreadable or holds no certificate
        CERT_NO_KEY,         // the key file is missing, unreadable or holds no key
        CERT_MISMATCH,       // the key is not the certificate's
        CERT_EXPIRED,
        CERT_NOT_YET_VALID,
    };
    struct cert_report {
        CERT_E state = CERT_OK;
        const char* file = "";  // the file at fault (cer or key); cer when all is well
        char reason[128] = "";  // errno text or OpenSSL's reason (CERT_NO_CHAIN, CERT_NO_KEY)
        bool b_end_known = false; // the certificate's end could be read
        int64_t left_s = 0;       // seconds from now to that end, negative once past
        char subject[256] = ""; // the certificate's subject, one line
        char not_before[32] = "";
        char not_after[32] = "";
    };
    // A certificate expiring sooner than this is warned of at start and at
    // each reload.
    static constexpr int64_t EXPIRY_WARNING_S = 14 * 86400;

    // Reads cer and key again into a new server context made like the
    // first and, when the chain, the key, their match and the dates pass,
    // puts it in the place of the one in use; sessions already open keep
    // theirs. A failure keeps the context in use. Prints one line either
    // way (and the expiry warning when show_errors is set). OK or FAILED.
    static int32_t reload_cer();
    // The context of a new session of that role with a reference of the
    // caller's own (SSL_CTX_free it), or null when the role is not usable.
    static SSL_CTX* take_ctx(G_TLS_MODE_E mode);
    // A report in words, without the file: "no usable private key: no
    // start line"; for a good one its subject and end.
    static void describe(const cert_report& r, char* out, uint64_t size);

private:
    bool take_ref(SSL* copy);
    void drop_ref(SSL* copy);
    // Once a session has ended, another thread may still hold a reference
    // on it (a second sender): its count must not be taken over by the next
    // session, or the ended one would never be freed and the next one freed
    // too early. It lets go soon, as end_session shut the socket down.
    void wait_unreferenced();
    int64_t read_sock(void* buffer, uint64_t size, int flags = 0);
    // A new connection on fd: no reason for its end yet, the user time-out set.
    void begin(int32_t fd);
    void note_cut(G_TLS_CUT_E why);
    void set_user_timeout(int fd, uint32_t ms);
    int64_t peek_all(void* buffer, uint64_t n);
    int64_t recv_tls(SSL* copy, void* buffer, uint64_t size);
    bool lock_io();
    void unlock_io();
    int64_t send_pieces(SSL* copy, const void* data, uint64_t len);
    BUF_MEM* take_out(BIO* w);
    // What moving the write BIO's records to the socket came to.
    enum FLUSH_E : int32_t {
        FLUSH_SENT,         // all of them handed to the socket (or to a thread already sending)
        FLUSH_SEND_FAILED,  // the raw send failed; its result in failed_send
        FLUSH_GONE,         // end_session ran meanwhile
        FLUSH_NO_BUFFER,    // the write BIO gave no memory buffer
    };
    struct flush_result {
        FLUSH_E state;
        int64_t failed_send;  // send_raw's result (0 or less) for FLUSH_SEND_FAILED
    };
    flush_result flush_out(SSL* copy);
    int32_t error_code(SSL* copy, int result);
    bool handshake_ready();
    bool handshake_read(SSL* copy);
    int32_t handshake_drain(SSL* copy);
    static bool expect_peer_address(SSL* s, int fd);
    static SSL_CTX* new_server_ctx();
    static cert_report install_cer(SSL_CTX* ctx);
    static void print_problem(const cert_report& r);
    static void print_expiry_warning(const cert_report& r);
};

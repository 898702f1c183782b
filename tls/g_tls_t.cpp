/* g_tls_t.cpp -- the transport session: plain socket I/O, TLS detection,
 * the handshake loops and TLS recv/send over memory BIOs, and the reference
 * count that lets end_session run on any thread. The process-wide contexts
 * and their settings are in g_tls_t_ctx.cpp. */
#include "tls/g_tls_t.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "runtime/g_clock.h"
#include "runtime/g_console.h"

namespace {

int clamp_int(uint64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// SSL_get_error is only right with an empty error queue. Looking costs far
// less than clearing all of the queue's slots, and it is nearly always empty.
void clear_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
}

// What the kernel knows of a send queue that has stopped moving.
struct stall_view {
    bool b_known;        // the kernel told (TCP_INFO)
    uint64_t acked;      // bytes the peer has acknowledged, ever
    uint32_t mss;        // the segment size
    // The peer's advertised receive window is too small for a segment, so
    // the peer, not the network, holds the data back. A kernel that does
    // not report the window: closed when nothing is in flight.
    bool b_closed;
    uint32_t ack_age_ms; // since the peer last said anything (an answer to
                         // a window probe, or to a segment its full buffer dropped)
};

stall_view look_at(int fd) {
    tcp_info ti{};
    socklen_t n = sizeof ti;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &n) != 0) return {false, 0, 0, true, 0};
    const socklen_t wnd_end = offsetof(tcp_info, tcpi_snd_wnd) + sizeof ti.tcpi_snd_wnd;
    bool closed = n >= wnd_end ? ti.tcpi_snd_wnd < ti.tcpi_snd_mss : ti.tcpi_unacked == 0;
    // A full receive buffer drops what arrives yet keeps the window it
    // offered (a window is never shrunk): a peer whose bare acknowledgement
    // answered our latest segment, a round trip or so after it, and took
    // nothing of it, holds the data as surely as a closed window does. (A
    // bare acknowledgement at another time may be the peer's own window
    // probe, which says nothing of our segment.)
    const uint32_t answer_ms = ti.tcpi_rtt / 500 + 20;  // two round trips and some
    if (!closed && ti.tcpi_unacked > 0 && ti.tcpi_last_ack_recv < ti.tcpi_last_data_sent &&
        ti.tcpi_last_data_sent - ti.tcpi_last_ack_recv <= answer_ms && ti.tcpi_last_ack_recv < ti.tcpi_last_data_recv)
        closed = true;
    return {true, ti.tcpi_bytes_acked, ti.tcpi_snd_mss, closed, ti.tcpi_last_ack_recv};
}

// Waits until the socket can take data again, poll, not select, so that
// descriptors above FD_SETSIZE are safe, and for ever without a time-out.
// With one it gives up once the peer has kept its receive window closed for
// that long without acknowledging a byte, counted from one of the peer's
// acknowledgements to the next, both with the window closed: while the
// window is open, segments in flight (retransmissions on a lossy link) and
// a window update that the network lost are the network's time, not the
// peer's. The count s goes on over the waits of one stall (a wait may end
// with room that the peer did not make, when the kernel packs its queue)
// and starts again once the peer has acknowledged a segment's worth: the
// few bytes that a window probe slips into a stopped reader's buffer are
// no reading.
bool wait_writable(int fd, uint32_t timeout_ms, g_tls_t::stall_count& s) {
    pollfd p{fd, POLLOUT, 0};
    if (timeout_ms == 0) {
        int r;
        do {
            r = ::poll(&p, 1, -1);
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }
    // a peer that drains slowly may never free enough for POLLOUT within
    // the time-out, so the kernel is asked between shorter polls
    constexpr int LOOK_MS = 100;
    const uint64_t start = mono_now_ms();
    for (;;) {
        int r = ::poll(&p, 1, LOOK_MS);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        const uint64_t now = mono_now_ms();
        const stall_view v = look_at(fd);
        if (!v.b_known) {
            // nothing to go by: all of this wait is the peer's
            s.held_ms = now - start;
        } else if (v.acked >= s.acked + v.mss || v.acked < s.acked) {
            s = {0, 0, v.acked};
        } else if (!v.b_closed) {
            s.mark_ms = 0;
        } else {
            // the age is in whole ms and read at another ms than now: a word
            // within a few ms of the last is the same word
            constexpr uint64_t SAME_MS = 3;
            const uint64_t said = now - (v.ack_age_ms < now ? v.ack_age_ms : now);
            if (s.mark_ms == 0) {
                // the first word of a stall counts from when the send began to wait
                s.mark_ms = said < start ? start : said;
            } else if (said > s.mark_ms + SAME_MS) {
                s.held_ms += said - s.mark_ms;
                s.mark_ms = said;
            }
        }
        if (s.held_ms >= timeout_ms) {
            errno = ETIMEDOUT;
            return false;
        }
    }
}

}  // namespace

// ---- the object ----

g_tls_t::g_tls_t() { io_lock.init(false, true); }

g_tls_t::~g_tls_t() {
    io_lock.close();
    end_session();
    BUF_MEM_free(out_spare);
    out_spare = nullptr;
}

int32_t g_tls_t::get_status() { return ssl.load() ? OK : PLAIN; }

// ---- the session's reference count ----

bool g_tls_t::take_ref(SSL* copy) {
    if (!copy) return false;
    std::lock_guard<std::mutex> hold(ref_lock);
    // ended, and perhaps followed by a newer session: copy may be freed
    if (ssl.load() != copy) return false;
    // the session that ssl names still holds its own reference
    [[maybe_unused]] int64_t before = ssl_ref_count.fetch_add(1);
    assert(before > 0);
    return true;
}

void g_tls_t::drop_ref(SSL* copy) {
    if (ssl_ref_count.fetch_sub(1) == 1) {
        SSL_shutdown(copy);
        SSL_free(copy);
        // SSL_shutdown before the handshake finished leaves an error behind
        ERR_clear_error();
        // a new session may be waiting for this one to go
        ssl_ref_count.notify_all();
    }
}

void g_tls_t::wait_unreferenced() {
    for (int64_t n = ssl_ref_count.load(); n > 0 && !ssl.load(); n = ssl_ref_count.load())
        ssl_ref_count.wait(n);
}

// ---- socket calls ----

int64_t g_tls_t::read_sock(void* buffer, uint64_t size, int flags) {
    sock_guard.enter();
    ssize_t r;
    for (;;) {
        errno = 0;  // so that a peer's close records 0, not a stale errno
        r = ::recv(sock.load(), buffer, size, flags);
        if (r > 0) break;
        last_errno = errno;
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    int saved = errno;
    // The kernel ended the connection on its own: keepalive found an idle
    // peer gone, or data went unacknowledged for the user time-out (or,
    // without one, for all of the kernel's retries).
    if (r < 0 && saved == ETIMEDOUT) {
        // keepalive probes only an idle connection: with bytes of ours
        // still unacknowledged it was they that went unanswered
        tcp_info ti{};
        socklen_t n = sizeof ti;
        const bool idle = ::getsockopt(sock.load(), IPPROTO_TCP, TCP_INFO, &ti, &n) == 0 &&
                          ti.tcpi_bytes_acked >= bytes_out.load(std::memory_order_relaxed);
        if (idle)
            note_cut(G_TLS_CUT_KEEPALIVE);
        else
            note_cut(user_timeout_ms ? G_TLS_CUT_USER_TIMEOUT : G_TLS_CUT_RETRANSMIT);
    }
    sock_guard.leave();
    errno = saved;
    return r;
}

int64_t g_tls_t::peek(void* buffer, uint64_t size) { return read_sock(buffer, size, MSG_PEEK); }

void g_tls_t::note_cut(G_TLS_CUT_E why) {
    int32_t none = G_TLS_CUT_NONE;
    cut.compare_exchange_strong(none, why);
}

void g_tls_t::set_user_timeout(int fd, uint32_t ms) {
    if (ms == 0 || fd == -1) return;
    unsigned int v = ms;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &v, sizeof v);
}

int64_t g_tls_t::send_raw(const void* data, uint64_t len) {
    const char* p = static_cast<const char*>(data);
    uint64_t left = len;
    if (len == 0) return 0;
    const uint32_t timeout = send_timeout_ms;
    // with a time-out the send itself never blocks: the wait is ours
    const int flags = MSG_NOSIGNAL | (timeout ? MSG_DONTWAIT : 0);
    bool waited = false;
    int64_t result = static_cast<int64_t>(len);
    sock_guard.enter();
    const int fd = sock.load();
    // A short count would cut a TLS record in two, so keep going until all
    // is handed to the socket or a real error ends it.
    while (left > 0) {
        errno = 0;
        ssize_t r = ::send(fd, p, left, flags);
        if (r > 0) {
            p += r;
            left -= static_cast<uint64_t>(r);
            bytes_out.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
            continue;
        }
        last_send_errno = errno;
        if (r < 0 && errno == EINTR) continue;
        bool full = r < 0 && (errno == ENOBUFS || (timeout && (errno == EAGAIN || errno == EWOULDBLOCK)));
        waited = waited || full;
        if (full && wait_writable(fd, timeout, stall)) continue;
        if (full && errno == ETIMEDOUT) {
            // The peer stopped reading. Part of a frame or record may be out,
            // so the stream cannot go on: shut it down, which also ends the
            // reader's next receive (the close stays with end_session).
            last_send_errno = ETIMEDOUT;
            note_cut(G_TLS_CUT_SEND_TIMEOUT);
            ::shutdown(fd, SHUT_RDWR);
        } else if (waited && last_send_errno == ETIMEDOUT) {
            // the kernel ended it: what this send waited on was never acknowledged
            note_cut(user_timeout_ms ? G_TLS_CUT_USER_TIMEOUT : G_TLS_CUT_RETRANSMIT);
        }
        result = r;
        break;
    }
    sock_guard.leave();
    if (result <= 0) errno = last_send_errno;
    return result;
}

// ---- starting a connection: plain, detected, TLS ----

void g_tls_t::begin(int32_t fd) {
    sock = fd;
    cut = G_TLS_CUT_NONE;
    stall = {};
    bytes_out.store(0, std::memory_order_relaxed);
    set_user_timeout(fd, user_timeout_ms);
}

int32_t g_tls_t::new_client_raw(int32_t fd) {
    begin(fd);
    return fd == -1 ? FAILED : OK;
}

// Waits until n bytes are there, the peer closes or the socket is shut down
// (the handshake watchdog does that), and peeks at what is there then. A
// signal may end the wait early; the wait goes on unless the stream has
// really ended.
int64_t g_tls_t::peek_all(void* buffer, uint64_t n) {
    sock_guard.enter();
    int64_t r;
    int64_t before = 0;
    for (;;) {
        r = read_sock(buffer, n, MSG_PEEK | MSG_WAITALL);
        if (r <= 0 || static_cast<uint64_t>(r) >= n) break;
        pollfd p{sock.load(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) != 0) break;  // closed, shut down, failed (or poll itself failed)
        // nothing new: a receive time-out of the socket's own, not a signal
        if (r == before) break;
        before = r;
    }
    sock_guard.leave();
    return r;
}

int32_t g_tls_t::new_server_detect(int32_t fd) {
    begin(fd);
    if (fd == -1) return FAILED;
    unsigned char head[6];
    // A ClientHello's first segment may hold fewer than 6 bytes, so the
    // decision waits for all six. There is no read deadline: the handshake
    // watchdog shuts the socket down, which ends the wait like the peer's
    // close, with fewer than 6 bytes, and that reads as plain (the opening
    // handshake then fails on its own). Only a dead socket is a failure.
    int64_t r = peek_all(head, sizeof head);
    if (r < 0) return FAILED;
    // handshake record (0x16) carrying a ClientHello (type 1 in byte 5)
    if (r != 6 || head[0] != 0x16 || head[5] != 0x01) return PLAIN;
    if (new_session(fd, G_TLS_MODE_SERVER) != OK) return FAILED;
    return accept() == OK ? OK : FAILED;
}

int32_t g_tls_t::new_session(int32_t fd, G_TLS_MODE_E mode) {
    sock = fd;
    bool client = mode == G_TLS_MODE_CLIENT;
    if (fd == -1) return FAILED;
    SSL_CTX* ctx = take_ctx(client ? G_TLS_MODE_CLIENT : G_TLS_MODE_SERVER);
    if (!ctx) return FAILED;
    // the session keeps the context it began with, whatever a reload does
    SSL* s = SSL_new(ctx);
    SSL_CTX_free(ctx);
    if (!s) return FAILED;
    if (client && !expect_peer_address(s, fd)) {
        SSL_free(s);
        return FAILED;
    }
    BIO* r = BIO_new(BIO_s_mem());
    BIO* w = BIO_new(BIO_s_mem());
    if (!r || !w) {
        BIO_free(r);
        BIO_free(w);
        SSL_free(s);
        return FAILED;
    }
    SSL_set_bio(s, r, w);
    rbio = r;
    wbio = w;
    wait_unreferenced();
    ssl_ref_count.exchange(1, std::memory_order_seq_cst);  // a full barrier, too
    last_errno = 0;
    last_send_errno = 0;
    ssl_error = 0;
    ssl.store(s);
    return OK;
}

// The only name a client session knows its server by is the address it is
// connected to, so the server's certificate must name that address.
bool g_tls_t::expect_peer_address(SSL* s, int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    if (peer.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
        return X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(&a->sin_addr), 4) == 1;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        return X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(&a->sin6_addr), 16) == 1;
    }
    return false;
}

int32_t g_tls_t::new_server(int32_t fd) { return new_session(fd, G_TLS_MODE_SERVER); }

int32_t g_tls_t::new_client(int32_t fd) {
    begin(fd);
    if (new_session(fd, G_TLS_MODE_CLIENT) != OK) return FAILED;
    return connect();
}

// ---- the handshake loops ----

bool g_tls_t::handshake_ready() {
    if (p_recv && p_recv_size) return true;
    g_console::out().print_bytes(G_LOG_ERR, "p_recv or p_recv_size not set\n");
    return false;
}

// One socket read of handshake bytes into the read BIO.
bool g_tls_t::handshake_read(SSL* copy) {
    int64_t got = read_sock(p_recv, p_recv_size);
    if (got <= 0) {
        ssl_error = 0;
        return false;
    }
    if (!ssl.load()) {
        ssl_error = -1;
        return false;
    }
    int w = BIO_write(SSL_get_rbio(copy), p_recv, static_cast<int>(got));
    if (w <= 0) {
        ssl_error = error_code(copy, w);
        return false;
    }
    return true;
}

// Send all handshake output, in pieces of at most p_recv_size, before the
// loop waits for the peer. Returns the outcome that decides whether the
// handshake goes on (SSL_ERROR_WANT_READ) or ends.
int32_t g_tls_t::handshake_drain(SSL* copy) {
    bool sent = false;
    int first = 0;
    for (;;) {
        if (!ssl.load()) return ssl_error = -1;
        int n = BIO_read(SSL_get_wbio(copy), p_recv, clamp_int(p_recv_size));
        if (n <= 0) {
            if (!sent) first = n;
            break;
        }
        sent = true;
        if (send_raw(p_recv, static_cast<uint64_t>(n)) <= 0) return ssl_error = -1;
    }
    if (sent) return ssl_error;
    return ssl_error = error_code(copy, first);
}

int32_t g_tls_t::accept() {
    ssl_error = -1;
    SSL* copy = ssl.load();
    if (!take_ref(copy)) return FAILED;
    int last = 0;  // stays 0 when SSL_accept is never called
    if (handshake_ready()) {
        while (!SSL_is_init_finished(copy)) {
            if (!handshake_read(copy)) break;
            ssl_error = 0;
            ERR_clear_error();
            last = SSL_accept(copy);
            if (last <= 0) {
                ssl_error = error_code(copy, last);
                // a failed handshake ends here; its alert is not sent
                if (ssl_error != SSL_ERROR_NONE && ssl_error != SSL_ERROR_WANT_READ) break;
            }
            if (handshake_drain(copy) != SSL_ERROR_WANT_READ) break;
        }
    }
    drop_ref(copy);
    return last == 1 ? OK : FAILED;
}

int32_t g_tls_t::connect() {
    ssl_error = -1;
    SSL* copy = ssl.load();
    if (!take_ref(copy)) return FAILED;
    int last = 0;
    if (handshake_ready() && !SSL_is_init_finished(copy)) {
        for (;;) {
            ssl_error = 0;
            ERR_clear_error();
            last = SSL_connect(copy);
            if (last <= 0) {
                ssl_error = error_code(copy, last);
                if (ssl_error != SSL_ERROR_NONE && ssl_error != SSL_ERROR_WANT_READ) break;
            }
            int out = handshake_drain(copy);  // the first turn sends the ClientHello
            if (out != SSL_ERROR_NONE && out != SSL_ERROR_WANT_READ) break;
            if (last == 1) break;
            if (!handshake_read(copy)) break;
        }
    }
    drop_ref(copy);
    return last == 1 ? OK : FAILED;
}

// ---- TLS traffic ----

// The I/O lock matters only when a thread besides the reader may send on
// the session; without one, a message costs no lock and unlock.
bool g_tls_t::lock_io() { return !b_shared_sender || io_lock.wait() == G_OK; }

void g_tls_t::unlock_io() {
    if (b_shared_sender) io_lock.signal();
}

int64_t g_tls_t::recv(void* buffer, uint64_t size) {
    SSL* copy = ssl.load();
    if (!copy) return read_sock(buffer, size);
    if (!take_ref(copy)) {
        ssl_error = -1;
        return -1;
    }
    int64_t result = recv_tls(copy, buffer, size);
    drop_ref(copy);
    return result;
}

// The socket bytes land in the caller's buffer, go into the read BIO, and
// SSL_read turns them into plaintext in the same buffer. SSL_read runs only
// when OpenSSL holds something to work on (a record, or part of one): with
// nothing buffered it could only fail asking for more, so the socket is read
// first. Returns the plaintext count, or the SSL_read result (-1 when it
// never ran) of a failure.
int64_t g_tls_t::recv_tls(SSL* copy, void* buffer, uint64_t size) {
    if (!lock_io()) {
        ssl_error = -1;
        return -1;
    }
    // once per call: only a failure that ends the call leaves errors behind
    clear_errors();
    int r = -1;
    for (;;) {
        if (!ssl.load()) {
            ssl_error = -1;
            break;
        }
        if (SSL_has_pending(copy) || BIO_ctrl_pending(SSL_get_rbio(copy)) > 0) {
            r = SSL_read(copy, buffer, clamp_int(size));
            // Asked before the flush: while that has io_lock released, a
            // sending thread may use the session and change the answer.
            int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(copy, r);
            // Key updates, alerts and handshake answers that the read
            // produced go out now, or they would wait for the next send.
            if (ssl.load() && BIO_ctrl_pending(SSL_get_wbio(copy)) > 0) flush_out(copy);
            if (r > 0) break;
            if (!ssl.load()) {
                ssl_error = -1;
                break;
            }
            ssl_error = err;
            if (err != SSL_ERROR_WANT_READ) break;
        }
        unlock_io();
        int64_t got = read_sock(buffer, size);
        if (got <= 0) {
            ssl_error = 0;
            return r;
        }
        if (!lock_io()) {
            ssl_error = -1;
            return r;
        }
        if (!ssl.load()) {
            ssl_error = -1;
            break;
        }
        int w = BIO_write(SSL_get_rbio(copy), buffer, static_cast<int>(got));
        if (w <= 0) {
            ssl_error = error_code(copy, w);
            break;
        }
    }
    unlock_io();
    return r;
}

int64_t g_tls_t::send(const void* data, uint64_t len) {
    SSL* copy = ssl.load();
    if (!copy) return send_raw(data, len);
    if (!take_ref(copy)) {
        ssl_error = -1;
        return -1;
    }
    int64_t result = -1;
    if (!lock_io()) {
        ssl_error = -1;
    } else {
        // once per call: a failed SSL_write ends the call
        clear_errors();
        result = ssl.load() ? send_pieces(copy, data, len) : (ssl_error = -1, -1);
        unlock_io();
    }
    drop_ref(copy);
    return result;
}

// With io_lock held. Each piece is on its way to the socket before the next
// one is encrypted, so the write BIO holds at most one piece's records
// (unless another thread is flushing: it then takes them along).
int64_t g_tls_t::send_pieces(SSL* copy, const void* data, uint64_t len) {
    const char* p = static_cast<const char*>(data);
    uint64_t left = len;
    for (;;) {
        int piece = static_cast<int>(left < SEND_PIECE ? left : SEND_PIECE);
        int w = SSL_write(copy, p, piece);
        if (w <= 0) {
            ssl_error = error_code(copy, w);
            return w;
        }
        flush_result out = flush_out(copy);
        switch (out.state) {
        case FLUSH_SENT:
            break;
        case FLUSH_NO_BUFFER:
            ssl_error = error_code(copy, w);
            g_console::out().print_bytes(G_LOG_ERR, "tls.send::tls_bio_get_mem_ptr  %i\n", ssl_error.load());
            return -1;
        case FLUSH_GONE:
            ssl_error = -1;
            return -1;
        case FLUSH_SEND_FAILED:
            ssl_error = 0;
            return out.failed_send;
        }
        left -= static_cast<uint64_t>(w);
        if (left == 0) return static_cast<int64_t>(len);
        p += w;
        if (!ssl.load()) {
            ssl_error = -1;
            return -1;
        }
    }
}

// Detach the write BIO's buffer and put the empty spare in its place, so
// that whatever OpenSSL writes while the detached bytes are being sent
// lands elsewhere and can neither move nor free them.
BUF_MEM* g_tls_t::take_out(BIO* w) {
    BUF_MEM* cur = nullptr;
    BIO_get_mem_ptr(w, &cur);  // also moves unread bytes to the front
    if (!cur) return nullptr;
    if (!out_spare && !(out_spare = BUF_MEM_new())) return nullptr;
    BIO_set_shutdown(w, BIO_NOCLOSE);  // re-attaching must not free cur
    BIO_set_mem_buf(w, out_spare, BIO_CLOSE);
    out_spare = nullptr;
    return cur;
}

// With io_lock held; gives it up during each raw send. When another thread
// is already sending, it picks up these bytes after its own, in order.
g_tls_t::flush_result g_tls_t::flush_out(SSL* copy) {
    if (b_out_busy) return {FLUSH_SENT, 0};
    BIO* w = SSL_get_wbio(copy);
    flush_result result{FLUSH_SENT, 0};
    b_out_busy = true;
    while (BIO_ctrl_pending(w) > 0) {
        BUF_MEM* out = take_out(w);
        if (!out) {
            result.state = FLUSH_NO_BUFFER;
            break;
        }
        unlock_io();
        int64_t r = send_raw(out->data, out->length);
        bool relocked = lock_io();
        out->length = 0;  // keeps its allocation for the next swap
        out_spare = out;
        if (r <= 0) {
            result = {FLUSH_SEND_FAILED, r};
            break;
        }
        if (!relocked || !ssl.load()) {
            result.state = FLUSH_GONE;
            break;
        }
    }
    b_out_busy = false;
    return result;
}

int32_t g_tls_t::error_code(SSL* copy, int result) {
    return ssl.load() ? SSL_get_error(copy, result) : -1;
}

// ---- ending a connection ----

void g_tls_t::end_session() {
    // One exchange, so when several threads end the session at once only
    // one of them drops the session's own reference.
    SSL* taken;
    {
        std::lock_guard<std::mutex> hold(ref_lock);
        taken = ssl.exchange(nullptr);
    }
    rbio.store(nullptr);
    wbio.store(nullptr);
    if (taken) drop_ref(taken);
    // The same for the descriptor: closing it twice could close a
    // descriptor that another connection has been given meanwhile.
    sock_guard.retire(sock.exchange(-1));
}

/* bench_worker.cpp -- the load thread's event loop and connection states. */
#include "bench/bench_worker.h"

#include "bench/frame_builder.h"
#include "bench/reply_check.h"

#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

// The monotonic clock does not jump when the system time is set, so differences between two
// readings can be used as latencies and deadlines.
uint64_t bench_now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void bench_counters::merge(const bench_counters& o)
{
    replies += o.replies;
    replies_total += o.replies_total;
    handshakes += o.handshakes;
    handshakes_total += o.handshakes_total;
    malformed += o.malformed;
    errors += o.errors;
    connect_errors += o.connect_errors;
    timeouts += o.timeouts;
    unexpected_closes += o.unexpected_closes;
    unserved += o.unserved;
    other_frames += o.other_frames;
    peak_open += o.peak_open;  // workers peak at about the same moment
    min_open += o.min_open;
    for (int i = 0; i < 3; ++i) opened[i] += o.opened[i];
    ended_going_away += o.ended_going_away;
    ended_other_code += o.ended_other_code;
    ended_cut += o.ended_cut;
    if (o.ended_first_ms && (!ended_first_ms || o.ended_first_ms < ended_first_ms))
        ended_first_ms = o.ended_first_ms;
    ended_last_ms = std::max(ended_last_ms, o.ended_last_ms);
    latency.merge(o.latency);
}

int bench_counters::status(bool handshake_mode) const
{
    if (malformed) return BENCH_MALFORMED;
    if (errors || unexpected_closes) return BENCH_FAILED;
    // connections left unserved are reported, but fail only a run that got nothing
    return (handshake_mode ? handshakes_total : replies_total) ? BENCH_OK : BENCH_FAILED;
}

namespace {

const char ws_guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const char update_text[] = "update";
constexpr uint16_t going_away = 1001;

uint64_t wall_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a terminating zero that its
// return value leaves out. For 16 bytes that is 4 * 6 + 1 = 25 bytes of room, cut back to 24.
std::string base64(const uint8_t* p, size_t n)
{
    std::string s(4 * ((n + 2) / 3) + 1, '\0');
    int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), p, int(n));
    s.resize(size_t(m));
    return s;
}

// Computes the answer a WebSocket server must derive from the key: SHA-1 over key and GUID, in
// base64, so 20 bytes become 28 characters. A failed digest gives an empty string, which
// response_ok refuses to match.
std::string accept_for(const std::string& key)
{
    std::string t = key + ws_guid;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(t.data(), t.size(), md, &len, EVP_sha1(), nullptr)) return std::string();
    return base64(md, len);
}

// Value of a header of the response head (names compare without case).
bool header_value(const char* head, size_t n, const char* name, std::string& value)
{
    const size_t name_len = strlen(name);
    const char* end = head + n;
    // Starting at the first line break skips the status line. Each round then steps over one
    // break, and the first header with the name wins.
    const char* line = static_cast<const char*>(memmem(head, n, "\r\n", 2));
    while (line && line + 2 < end) {
        line += 2;
        const char* eol = static_cast<const char*>(memmem(line, size_t(end - line), "\r\n", 2));
        if (!eol) eol = end;
        const char* colon = static_cast<const char*>(memchr(line, ':', size_t(eol - line)));
        // The length is compared first, so a longer header name that merely begins with the wanted
        // one does not match.
        if (colon && size_t(colon - line) == name_len && strncasecmp(line, name, name_len) == 0) {
            const char* v = colon + 1;
            while (v < eol && (*v == ' ' || *v == '\t')) ++v;
            const char* ve = eol;
            while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t')) --ve;
            value.assign(v, size_t(ve - v));
            return true;
        }
        line = eol;
    }
    return false;
}

// Compares the status only up to the code, since the reason phrase is free text. The accept value
// is compared exactly, case included, because base64 is case-sensitive.
bool response_ok(const char* head, size_t n, const std::string& expected)
{
    static const char status[] = "HTTP/1.1 101";
    if (n < sizeof status - 1 || memcmp(head, status, sizeof status - 1) != 0) return false;
    std::string v;
    return header_value(head, n, "Sec-WebSocket-Accept", v) && !expected.empty() && v == expected;
}

}  // namespace

bench_worker::bench_worker(const bench_run* r, int first_index, int n_conns, uint64_t seed)
    : run(r), conns(size_t(n_conns)), rng(seed | 1)
{
    for (auto& k : conns) {
        k.index = first_index + int(&k - conns.data());
        k.kind = run->opt.kind_of(k.index);
        k.in = std::make_unique<uint8_t[]>(bench_conn::in_size);
        k.sent_at.resize(size_t(run->opt.outstanding));
    }
    ep = epoll_create1(EPOLL_CLOEXEC);
}

bench_worker::~bench_worker()
{
    for (auto& k : conns) release(k);
    if (ep >= 0) ::close(ep);
}

uint64_t bench_worker::next_random()
{
    // xorshift64*: masks and keys need to be unpredictable to proxies, not secret
    rng ^= rng >> 12;
    rng ^= rng << 25;
    rng ^= rng >> 27;
    // The multiplication scrambles only the returned value; the state itself stays a plain
    // xorshift and so never reaches zero.
    return rng * 0x2545F4914F6CDD1DULL;
}

// Keeps the first message only, since later failures are often consequences of it. The OpenSSL
// error is peeked at, not removed, so the thread's queue is unchanged.
void bench_worker::note(const char* what)
{
    if (!first_error.empty()) return;
    first_error = what;
    unsigned long e = ERR_peek_error();
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        first_error += ": ";
        first_error += buf;
    }
}

void bench_worker::event(const bench_conn& k, const char* what)
{
    if (!run->opt.events_file.empty()) events.push_back({wall_ms(), k.cycle_start_ms, k.index, what});
}

void bench_worker::set_state(bench_conn& k, bench_conn::state_E s)
{
    if (k.state == bench_conn::OPEN && s != bench_conn::OPEN) {
        --open_now;
        if (measuring && !stopping) c.min_open = std::min<uint64_t>(c.min_open, uint64_t(open_now));
    }
    if (k.state != bench_conn::OPEN && s == bench_conn::OPEN) {
        ++open_now;
        c.peak_open = std::max<uint64_t>(c.peak_open, uint64_t(open_now));
    }
    k.state = s;
}

void bench_worker::loop()
{
    if (ep < 0) {
        note("epoll_create1 failed");
        ++c.errors;
        return;
    }
    uint64_t now = bench_now_ns();
    const uint64_t ramp_ns = uint64_t(run->opt.ramp_s * 1e9);
    for (auto& k : conns) {
        if (ramp_ns == 0) {
            start_connect(k, now);
        } else {
            k.state = bench_conn::IDLE;
            k.next_at = run->t_start + ramp_ns * uint64_t(k.index) / uint64_t(run->opt.connections);
        }
    }
    epoll_event evs[256];
    uint64_t last_check = now;
    for (;;) {
        now = bench_now_ns();
        if (!measuring && now >= run->t_measure) {
            measuring = true;
            c.min_open = uint64_t(open_now);
        }
        if (!stopping && (now >= run->t_end || run->stop_now.load(std::memory_order_relaxed))) {
            stop_at = now;
            begin_stop(now);
        }
        if (stopping && (all_done() || now >= stop_at + run->drain_ns)) break;
        if (now - last_check >= 10000000) {
            tick(now);
            last_check = now;
        }
        int n = epoll_wait(ep, evs, 256, 10);
        if (n < 0 && errno != EINTR) {
            note("epoll_wait failed");
            ++c.errors;
            break;
        }
        now = bench_now_ns();
        for (int i = 0; i < n; ++i) on_event(conns[evs[i].data.u32], evs[i].events, now);
        live_replies.store(run->opt.handshakes ? c.handshakes_total : c.replies_total,
                           std::memory_order_relaxed);
        live_open.store(open_now, std::memory_order_relaxed);
        live_errors.store(c.errors + c.malformed + c.unexpected_closes, std::memory_order_relaxed);
        live_going_away.store(c.ended_going_away, std::memory_order_relaxed);
        live_cut.store(c.ended_other_code + c.ended_cut, std::memory_order_relaxed);
    }
    for (auto& k : conns) {
        set_state(k, bench_conn::DEAD);
        release(k);
    }
    live_open.store(0, std::memory_order_relaxed);
}

void bench_worker::start_connect(bench_conn& k, uint64_t now)
{
    k.cycle_start = now;
    if (!run->opt.events_file.empty()) k.cycle_start_ms = wall_ms();
    k.next_at = 0;
    k.in_len = 0;
    k.out.clear();
    k.out_off = 0;
    k.ring_head = 0;
    k.in_flight = 0;
    k.peer_closed = false;
    k.ssl_wants_write = false;
    k.interest = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        note("socket failed");
        ++c.connect_errors;
        fail(k, now);
        return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    k.fd = fd;
    k.state = bench_conn::CONNECTING;
    if (run->bind_count) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(ntohl(run->bind_first.s_addr) + uint32_t(k.index) % run->bind_count);
        // the port is chosen at connect, per destination, so that many
        // connections can share one source address
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) < 0) {
            note("bind to the source address failed");
            ++c.connect_errors;
            fail(k, now);
            return;
        }
    }
    int r = connect(fd, reinterpret_cast<const sockaddr*>(&run->addr), sizeof run->addr);
    if (r < 0 && errno != EINPROGRESS) {
        note(errno == ECONNREFUSED ? "connection refused" : "connect failed");
        ++c.connect_errors;
        fail(k, now);
        return;
    }
    epoll_event e{};
    e.events = EPOLLOUT;
    e.data.u32 = uint32_t(&k - conns.data());
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) < 0) {
        note("epoll_ctl failed");
        fail(k, now);
        return;
    }
    k.interest = EPOLLOUT;
}

// Dispatches on the state first. During connect and TLS the event mask is ignored, because
// SO_ERROR and SSL_connect tell what happened.
void bench_worker::on_event(bench_conn& k, uint32_t ev, uint64_t now)
{
    if (k.fd < 0) return;
    switch (k.state) {
    case bench_conn::CONNECTING: finish_connect(k, now); return;
    case bench_conn::TLS_HANDSHAKE: drive_tls(k, now); return;
    case bench_conn::WS_HANDSHAKE:
    case bench_conn::OPEN:
    case bench_conn::CLOSING: break;
    default: return;
    }
    // False means the connection was given up inside flush, so k must not be read with this old
    // event.
    if ((ev & EPOLLOUT) && !k.out.empty() && !flush(k, now)) return;
    // Hang-ups and errors go to the read path too, where the read returns the end or the error.
    // Writability counts as readable when the last SSL_read was waiting to write.
    if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) || (k.ssl_wants_write && (ev & EPOLLOUT)))
        on_readable(k, now);
}

void bench_worker::finish_connect(bench_conn& k, uint64_t now)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(k.fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err) {
        note(err == ECONNREFUSED ? "connection refused" : "connect failed");
        ++c.connect_errors;
        fail(k, now);
        return;
    }
    if (k.kind != bench_options::KIND_WSS) {
        send_request(k, now);
        return;
    }
    k.ssl = SSL_new(run->ctx);
    if (!k.ssl || SSL_set_fd(k.ssl, k.fd) != 1) {
        note("SSL_new failed");
        fail(k, now);
        return;
    }
    if (!run->opt.insecure) {
        X509_VERIFY_PARAM* p = SSL_get0_param(k.ssl);
        if (run->host_is_ip)
            X509_VERIFY_PARAM_set1_ip_asc(p, run->opt.host.c_str());
        else
            SSL_set1_host(k.ssl, run->opt.host.c_str());
    }
    if (!run->host_is_ip) SSL_set_tlsext_host_name(k.ssl, run->opt.host.c_str());
    SSL_set_connect_state(k.ssl);
    k.state = bench_conn::TLS_HANDSHAKE;
    drive_tls(k, now);
}

// Called again for each event until SSL_connect reports success or a real error; OpenSSL keeps the
// progress in k.ssl.
void bench_worker::drive_tls(bench_conn& k, uint64_t now)
{
    // SSL_get_error also looks at the thread's error queue, so an old entry from another
    // connection could turn a harmless retry into a failure.
    ERR_clear_error();
    int r = SSL_connect(k.ssl);
    if (r == 1) {
        send_request(k, now);
        return;
    }
    int e = SSL_get_error(k.ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
        // Watching only the direction TLS waits for matters here: the socket is usually writable,
        // and leaving EPOLLOUT on would wake the loop continuously.
        set_interest(k, EPOLLIN);
    } else if (e == SSL_ERROR_WANT_WRITE) {
        set_interest(k, EPOLLOUT);
    } else {
        long v = SSL_get_verify_result(k.ssl);
        if (v != X509_V_OK) {
            std::string what = "TLS certificate not accepted: ";
            what += X509_verify_cert_error_string(v);
            note(what.c_str());
        } else {
            note("TLS handshake failed");
        }
        fail(k, now);
    }
}

void bench_worker::send_request(bench_conn& k, uint64_t now)
{
    k.state = bench_conn::WS_HANDSHAKE;
    if (k.kind == bench_options::KIND_LEGACY) {
        send_legacy_request(k);
        flush(k, now);
        return;
    }
    uint8_t raw[16];
    for (int i = 0; i < 16; i += 8) {
        uint64_t r = next_random();
        memcpy(raw + i, &r, 8);
    }
    const std::string key = base64(raw, sizeof raw);
    k.accept_expected = accept_for(key);
    // the whole request goes out in one write: the server reads it with one receive
    const std::string req = "GET " + run->opt.path + " HTTP/1.1\r\nHost: " + run->host_header +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                            key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    k.out.assign(req.begin(), req.end());
    k.out_off = 0;
    flush(k, now);
}

// The two-key request: each key's digits, divided by its number of spaces,
// give a 32-bit number; the answer is the MD5 of both numbers (big-endian)
// and the 8-byte body.
void bench_worker::send_legacy_request(bench_conn& k)
{
    uint32_t number[2];
    std::string key[2];
    for (int i = 0; i < 2; ++i) {
        const uint32_t spaces = 1 + uint32_t(next_random() % 4);
        number[i] = uint32_t(next_random() % (0xFFFFFFFFu / spaces));
        const std::string digits = std::to_string(uint64_t(number[i]) * spaces);
        key[i] = "x" + digits.substr(0, 1) + std::string(spaces, ' ') + digits.substr(1) + "Q";
    }
    char body[8];
    for (char& ch : body) ch = char('a' + next_random() % 26);
    uint8_t challenge[16];
    for (int i = 0; i < 2; ++i)
        for (int b = 0; b < 4; ++b) challenge[4 * i + b] = uint8_t(number[i] >> (24 - 8 * b));
    memcpy(challenge + 8, body, 8);
    unsigned int len = 0;
    EVP_Digest(challenge, sizeof challenge, k.legacy_expected, &len, EVP_md5(), nullptr);
    const std::string req = "GET " + run->opt.path + " HTTP/1.1\r\nHost: " + run->host_header +
                            "\r\nConnection: Upgrade\r\nSec-WebSocket-Key2: " + key[1] +
                            "\r\nUpgrade: WebSocket\r\nSec-WebSocket-Key1: " + key[0] +
                            "\r\nOrigin: http://" + run->host_header + "\r\n\r\n" + std::string(body, 8);
    k.out.assign(req.begin(), req.end());
    k.out_off = 0;
}

// Sends as much of out as the socket takes. With 24 bytes queued and 10 accepted, out_off becomes
// 10 and the next call offers the other 14. Returns true when all is sent or the rest must wait,
// false when the connection was lost and k has been released.
bool bench_worker::flush(bench_conn& k, uint64_t now)
{
    while (k.out_off < k.out.size()) {
        long w = io_write(k, k.out.data() + k.out_off, k.out.size() - k.out_off);
        if (w == -1) {
            set_interest(k, EPOLLIN | EPOLLOUT);
            return true;
        }
        if (w < 0) {
            lost(k, now);
            return false;
        }
        k.out_off += size_t(w);
    }
    k.out.clear();
    k.out_off = 0;
    // Once out is empty, EPOLLOUT is kept only if a pending SSL_read needs it; otherwise the
    // writable socket would keep waking the loop.
    set_interest(k, EPOLLIN | (k.ssl_wants_write ? uint32_t(EPOLLOUT) : 0u));
    return true;
}

// Returns the bytes accepted, -1 to try again after an event, or -2 when the connection is
// unusable.
long bench_worker::io_write(bench_conn& k, const uint8_t* buf, size_t len)
{
    if (!k.ssl) {
        ssize_t w = send(k.fd, buf, len, MSG_NOSIGNAL);
        if (w >= 0) return long(w);
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : -2;
    }
    ERR_clear_error();
    // a retry after WANT_WRITE passes at least the same bytes: the buffer only grows
    int w = SSL_write(k.ssl, buf, int(std::min<size_t>(len, INT_MAX)));
    if (w > 0) return w;
    int e = SSL_get_error(k.ssl, w);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return -1;
    return -2;
}

// Returns like io_write, with 0 added for an end of stream. len must not be 0, because recv would
// then return 0 and look like a closed connection.
long bench_worker::io_read(bench_conn& k, uint8_t* buf, size_t len)
{
    if (!k.ssl) {
        ssize_t r = recv(k.fd, buf, len, 0);
        if (r >= 0) return long(r);
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : -2;
    }
    ERR_clear_error();
    k.ssl_wants_write = false;
    int r = SSL_read(k.ssl, buf, int(std::min<size_t>(len, INT_MAX)));
    if (r > 0) return r;
    int e = SSL_get_error(k.ssl, r);
    if (e == SSL_ERROR_WANT_READ) return -1;
    // TLS can have to send protocol data before it can read on. The flag makes on_event repeat the
    // read when the socket becomes writable, and makes flush leave EPOLLOUT on.
    if (e == SSL_ERROR_WANT_WRITE) {
        k.ssl_wants_write = true;
        set_interest(k, EPOLLIN | EPOLLOUT);
        return -1;
    }
    // an end without close_notify also lands here (SSL_OP_IGNORE_UNEXPECTED_EOF)
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    return -2;
}

// Reads until the socket has nothing more, handing each piece to the parser for the current state.
// Both parsers give up on a full buffer, so room is at least 1 here.
void bench_worker::on_readable(bench_conn& k, uint64_t now)
{
    for (;;) {
        const size_t room = bench_conn::in_size - k.in_len;
        long r = io_read(k, k.in.get() + k.in_len, room);
        if (r == -1) break;
        if (r <= 0) {
            k.peer_closed = true;
            lost(k, now);
            return;
        }
        k.in_len += size_t(r);
        if (k.state == bench_conn::WS_HANDSHAKE)
            on_handshake_reply(k, now);
        else
            on_frames(k, now);
        if (k.fd < 0) return;
        // a short plain read emptied the socket; TLS may still hold a decrypted record
        if (!k.ssl && size_t(r) < room) break;
    }
    // Opening and replies only append requests to out. Sending after the loop lets several go in
    // one write: four replies read together lead to four requests sent together.
    if (!k.out.empty()) flush(k, now);
}

void bench_worker::on_handshake_reply(bench_conn& k, uint64_t now)
{
    const char* head = reinterpret_cast<const char*>(k.in.get());
    const char* end = static_cast<const char*>(memmem(head, k.in_len, "\r\n\r\n", 4));
    if (!end) {
        if (k.in_len == bench_conn::in_size) {
            note("opening handshake response too long");
            fail(k, now);
        }
        return;
    }
    size_t head_len = size_t(end - head) + 4;
    if (k.kind == bench_options::KIND_LEGACY) {
        // the 16-byte answer follows the head
        if (k.in_len < head_len + 16) return;
        static const char status[] = "HTTP/1.1 101";
        if (memcmp(head, status, sizeof status - 1) != 0 ||
            memcmp(k.in.get() + head_len, k.legacy_expected, 16) != 0) {
            note("two-key handshake refused or its answer wrong");
            fail(k, now);
            return;
        }
        head_len += 16;
    } else if (!response_ok(head, head_len, k.accept_expected)) {
        note("opening handshake refused or Sec-WebSocket-Accept wrong");
        fail(k, now);
        return;
    }
    k.in_len -= head_len;
    memmove(k.in.get(), k.in.get() + head_len, k.in_len);
    on_open(k, now);
    if (k.fd >= 0 && k.in_len) on_frames(k, now);
}

void bench_worker::on_open(bench_conn& k, uint64_t now)
{
    // another worker's closing connections can free a server slot for this one
    // in the moment before this worker sees the end: it was not served in time
    if (now >= run->t_end) {
        if (!run->opt.handshakes) ++c.unserved;
        release(k);
        set_state(k, bench_conn::DEAD);
        return;
    }
    set_state(k, bench_conn::OPEN);
    ++c.handshakes_total;
    ++c.opened[k.kind];
    event(k, "open");
    const bool measured = now >= run->t_measure && now < run->t_end;
    if (measured) ++c.handshakes;
    if (run->opt.handshakes) {
        if (measured) c.latency.add(now - k.cycle_start);
        queue_close(k);
        return;
    }
    if (run->opt.arrivals) {
        queue_update(k, now);
        return;
    }
    for (int i = 0; i < run->opt.outstanding; ++i) queue_update(k, now);
}

void bench_worker::queue_update(bench_conn& k, uint64_t now)
{
    k.sent_at[(k.ring_head + k.in_flight) % k.sent_at.size()] = now;
    ++k.in_flight;
    if (k.kind == bench_options::KIND_LEGACY) {
        k.out.push_back(0x00);
        k.out.insert(k.out.end(), update_text, update_text + sizeof update_text - 1);
        k.out.push_back(0xFF);
        return;
    }
    const size_t at = k.out.size();
    k.out.resize(at + frame_builder::max_header + sizeof update_text - 1);
    const size_t n = frame_builder::masked(k.out.data() + at, 0x1, update_text, sizeof update_text - 1,
                                           uint32_t(next_random()));
    k.out.resize(at + n);
}

void bench_worker::queue_close(bench_conn& k)
{
    set_state(k, bench_conn::CLOSING);
    if (k.kind == bench_options::KIND_LEGACY) {
        k.out.push_back(0xFF);
        k.out.push_back(0x00);
        return;
    }
    static const uint8_t normal_closure[2] = {0x03, 0xE8};  // 1000
    const size_t at = k.out.size();
    k.out.resize(at + frame_builder::max_header + 2);
    const size_t n = frame_builder::masked(k.out.data() + at, 0x8, normal_closure, 2,
                                           uint32_t(next_random()));
    k.out.resize(at + n);
}

void bench_worker::on_frames(bench_conn& k, uint64_t now)
{
    if (k.kind == bench_options::KIND_LEGACY) {
        on_legacy_frames(k, now);
        return;
    }
    size_t off = 0;
    for (;;) {
        size_t used = 0;
        auto r = reply_check::next_frame(k.in.get() + off, k.in_len - off, used);
        if (r == reply_check::FRAME_INCOMPLETE) break;
        if (r == reply_check::FRAME_BROKEN) {
            ++c.malformed;
            note("server sent a frame that cannot be a reply");
            fail(k, now);
            return;
        }
        const uint8_t* f = k.in.get() + off;
        off += used;
        if (r == reply_check::FRAME_CLOSE) {
            // a close frame's payload is short: the code follows a 2-byte header
            const bool away = (f[1] & 0x7F) >= 2 && ((f[2] << 8) | f[3]) == going_away;
            if (k.state == bench_conn::CLOSING)
                finish(k, now);
            else
                on_server_close(k, now, away);
            return;
        }
        if (r == reply_check::FRAME_OTHER)
            ++c.other_frames;
        else
            on_reply(k, now, r == reply_check::FRAME_REPLY_OK);
    }
    k.in_len -= off;
    if (off && k.in_len) memmove(k.in.get(), k.in.get() + off, k.in_len);
    if (k.in_len == bench_conn::in_size) {
        note("server frame larger than the receive buffer");
        fail(k, now);
    }
}

// Two-key frames: 0x00, the text, 0xFF; the server's closing form 0xFF 0x00.
void bench_worker::on_legacy_frames(bench_conn& k, uint64_t now)
{
    size_t off = 0;
    while (off < k.in_len) {
        const uint8_t* p = k.in.get() + off;
        const size_t n = k.in_len - off;
        if (p[0] == 0xFF) {
            if (n < 2) break;
            if (p[1] != 0x00) {
                ++c.malformed;
                note("server sent a two-key frame that cannot be a reply");
                fail(k, now);
                return;
            }
            if (k.state == bench_conn::CLOSING)
                finish(k, now);
            else
                on_server_close(k, now, true);
            return;
        }
        const uint8_t* end = static_cast<const uint8_t*>(memchr(p + 1, 0xFF, n - 1));
        if (p[0] != 0x00 || (!end && n == bench_conn::in_size)) {
            ++c.malformed;
            note("server sent a two-key frame that cannot be a reply");
            fail(k, now);
            return;
        }
        if (!end) break;
        off += size_t(end - p) + 1;
        on_reply(k, now, reply_check::text_valid(p + 1, size_t(end - p) - 1));
        if (k.fd < 0) return;
    }
    k.in_len -= off;
    if (off && k.in_len) memmove(k.in.get(), k.in.get() + off, k.in_len);
}

// The server ended an open connection with its close frame: answered as a
// client does, then counted by its code.
void bench_worker::on_server_close(bench_conn& k, uint64_t now, bool away)
{
    if (k.kind == bench_options::KIND_LEGACY) {
        const uint8_t bye[2] = {0xFF, 0x00};
        io_write(k, bye, 2);
    } else {
        const uint8_t code[2] = {uint8_t(going_away >> 8), uint8_t(going_away & 0xFF)};
        uint8_t frame[frame_builder::max_header + 2];
        const size_t n = frame_builder::masked(frame, 0x8, code, away ? 2 : 0, uint32_t(next_random()));
        io_write(k, frame, n);
    }
    release(k);
    ended(k, now, away ? c.ended_going_away : c.ended_other_code);
}

void bench_worker::on_reply(bench_conn& k, uint64_t now, bool valid)
{
    if (k.in_flight == 0) {
        // an answer to a request that was never sent
        ++c.malformed;
        return;
    }
    const uint64_t sent = k.sent_at[k.ring_head];
    k.ring_head = (k.ring_head + 1) % k.sent_at.size();
    --k.in_flight;
    if (!valid) {
        ++c.malformed;
    } else {
        ++c.replies_total;
        if (run->opt.arrivals) event(k, "answered");
        if (now >= run->t_measure && now < run->t_end) {
            ++c.replies;
            // a new client waits from its connect to its answer
            c.latency.add(now - (run->opt.arrivals ? k.cycle_start : sent));
        }
    }
    if (k.state != bench_conn::OPEN || stopping) return;
    if (run->opt.arrivals) {
        queue_close(k);
    } else if (run->opt.interval_s > 0) {
        k.next_at = now + uint64_t(run->opt.interval_s * 1e9);
    } else {
        queue_update(k, now);
    }
}

// Skips the system call when the mask is unchanged, which is the usual case after a complete
// flush.
void bench_worker::set_interest(bench_conn& k, uint32_t ev)
{
    if (k.fd < 0 || k.interest == ev) return;
    epoll_event e{};
    e.events = ev;
    e.data.u32 = uint32_t(&k - conns.data());
    epoll_ctl(ep, EPOLL_CTL_MOD, k.fd, &e);
    k.interest = ev;
}

void bench_worker::lost(bench_conn& k, uint64_t now)
{
    if (k.state == bench_conn::CLOSING) {
        finish(k, now);
        return;
    }
    if (k.state == bench_conn::OPEN) {
        release(k);
        ended(k, now, c.ended_cut);
        return;
    }
    note("server closed the connection during the handshake");
    fail(k, now);
}

// An open connection that the server ended (how counts the way); a new
// client that had not had its answer yet is also unanswered.
void bench_worker::ended(bench_conn& k, uint64_t now, uint64_t& how)
{
    ++how;
    ++c.unexpected_closes;
    event(k, &how == &c.ended_going_away ? "going-away" : &how == &c.ended_other_code ? "other-close" : "cut");
    if (run->opt.arrivals) event(k, "unanswered");
    const uint64_t t = wall_ms();
    if (!c.ended_first_ms) c.ended_first_ms = t;
    c.ended_last_ms = t;
    note("server closed an open connection");
    if (run->opt.arrivals) ++c.errors;
    if (run->opt.retries() && !stopping)
        again_later(k, now, run->opt.reconnect ? next_random() % 1000000000u : uint64_t(run->opt.interval_s * 1e9));
    else
        set_state(k, bench_conn::DEAD);
}

void bench_worker::again_later(bench_conn& k, uint64_t now, uint64_t pause)
{
    set_state(k, bench_conn::IDLE);
    k.next_at = now + pause;
}

void bench_worker::fail(bench_conn& k, uint64_t now)
{
    ++c.errors;
    event(k, "unanswered");
    release(k);
    // cycles and reconnecting clients try again from tick(); a load connection stays down
    if (run->opt.retries() && !stopping)
        again_later(k, now, run->opt.reconnect ? next_random() % 1000000000u : uint64_t(run->opt.interval_s * 1e9));
    else
        set_state(k, bench_conn::DEAD);
}

void bench_worker::finish(bench_conn& k, uint64_t now)
{
    release(k);
    set_state(k, bench_conn::DEAD);
    if ((run->opt.handshakes || run->opt.arrivals) && !stopping) {
        if (run->opt.interval_s > 0)
            again_later(k, now, uint64_t(run->opt.interval_s * 1e9));
        else
            start_connect(k, now);
    }
}

// Frees the socket and TLS state but leaves the state to the caller. Handles are cleared, so a
// second call does nothing more. SSL_free does not close a descriptor given with SSL_set_fd, hence
// the separate close, which also takes it out of the epoll set.
void bench_worker::release(bench_conn& k)
{
    if (k.ssl) {
        SSL_free(k.ssl);
        k.ssl = nullptr;
    }
    if (k.fd >= 0) {
        const int fd = k.fd;
        k.fd = -1;
        ::close(fd);
    }
    k.interest = 0;
    k.in_len = 0;
    k.out.clear();
    k.out_off = 0;
    k.in_flight = 0;
}

void bench_worker::begin_stop(uint64_t now)
{
    // Set before the loop because flush can end in finish, which reads the flag to decide whether
    // to reconnect.
    stopping = true;
    for (auto& k : conns) {
        switch (k.state) {
        case bench_conn::OPEN:
            queue_close(k);
            flush(k, now);
            break;
        case bench_conn::CONNECTING:
        case bench_conn::TLS_HANDSHAKE:
        case bench_conn::WS_HANDSHAKE:
            // a cycle cut by the end of the run is no failure; a load connection
            // that was never upgraded was not served
            if (!run->opt.handshakes) ++c.unserved;
            release(k);
            set_state(k, bench_conn::DEAD);
            break;
        case bench_conn::IDLE:
            if (!run->opt.handshakes) ++c.unserved;
            set_state(k, bench_conn::DEAD);
            break;
        default: break;
        }
    }
}

// Every 10 ms: connections due to start, updates due after their pause,
// cycles (and reconnecting clients' handshakes) that took too long.
void bench_worker::tick(uint64_t now)
{
    const uint64_t limit = uint64_t(run->opt.timeout_s * 1e9);
    const bool cycles = run->opt.handshakes || run->opt.arrivals;
    for (auto& k : conns) {
        switch (k.state) {
        case bench_conn::IDLE:
            if (!stopping && now >= k.next_at) start_connect(k, now);
            continue;
        case bench_conn::DEAD: continue;
        case bench_conn::OPEN:
            if (!cycles && k.next_at && now >= k.next_at && !stopping) {
                k.next_at = 0;
                queue_update(k, now);
                flush(k, now);
                continue;
            }
            if (!cycles) continue;
            break;
        case bench_conn::CLOSING:
            if (!cycles) continue;
            break;
        default:
            if (!run->opt.retries()) continue;
            break;
        }
        if (now - k.cycle_start > limit) {
            ++c.timeouts;
            note(cycles ? "cycle timed out" : "opening handshake timed out");
            fail(k, now);
        }
    }
}

// DEAD is the only final state. A peer that never answers the close keeps this false, and the
// drain limit in loop() then ends the wait.
bool bench_worker::all_done() const
{
    for (const auto& k : conns)
        if (k.state != bench_conn::DEAD) return false;
    return true;
}

/* g_so_task.cpp -- the connection slot: thread bodies, accept loop, client
 * loop, read loop, update responder and the connection status lines. */
#include "server/g_so_task.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "runtime/g_console.h"
#include "runtime/g_log.h"
#include "server/g_config.h"
#include "server/g_listener.h"
#include "server/g_service.h"
#include "server/g_slot_settings.h"
#include "server/g_status_lines.h"
#include "server/g_stop.h"
#include "websocket/g_proxy_header.h"

int32_t G_SO_TASK::ref_count = 0;

namespace {

constexpr char REPLY_LINE[] = ">>>>> sending updated data to client:";
// The longest reply text, "58,288\n". Every reply text gets the header of an
// empty payload, so the bytes a reply's frame adds are those of an empty frame.
constexpr uint64_t REPLY_TEXT_MAX = 7;
static_assert(ws_header_size(REPLY_TEXT_MAX, false) == ws_header_size(0, false));

// Where the reply text stands in its frame, and how long it is.
uint64_t reply_offset(bool legacy)
{
    return ws_header_size(REPLY_TEXT_MAX, legacy);
}
uint64_t reply_text_length(uint64_t frame, bool legacy)
{
    return frame - ws_frame_size(0, legacy);
}

}  // namespace

namespace {

// accept() on Linux hands over network errors that belong to the connection
// just taken from the queue, not to the listening socket: take the next one.
bool accept_retry(int e)
{
    switch (e) {
    case ECONNRESET: case ECONNABORTED: case EINTR: case EPROTO: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// The thread handle is closed by the thread that joins it, never by the
// thread itself, so every thread is joined exactly once.
void join(g_thread& t)
{
    if (t.b_valid) {
        t.wait();
        t.close();
    }
}

uint64_t fast_counter()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
#endif
}

constexpr size_t PEER_TEXT = G_SO_TASK::PEER_TEXT;
static_assert(PEER_TEXT >= INET6_ADDRSTRLEN + 8, "room for \"[\" IPv6 \"]:\" port");

// The client as a status line shows it: 1.2.3.4:5 or [2001:db8::1]:5.
void peer_text(const sockaddr_storage& a, char (&out)[PEER_TEXT])
{
    char addr[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, addr, sizeof(addr));
        port = ntohs(v6.sin6_port);
        snprintf(out, PEER_TEXT, "[%s]:%u", addr, port);
        return;
    }
    const sockaddr_in& v4 = reinterpret_cast<const sockaddr_in&>(a);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&v4.sin_addr.s_addr);
    snprintf(out, PEER_TEXT, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], unsigned(ntohs(v4.sin_port)));
}

// The reason a "!!" line gives for a connection that the server ended on its
// own; null when it did not.
const wchar_t* cut_text(int32_t transport_cut, bool deadline)
{
    if (deadline)
        return L"handshake deadline";
    switch (transport_cut) {
    case G_TLS_CUT_SEND_TIMEOUT: return L"send time-out";
    case G_TLS_CUT_USER_TIMEOUT: return L"user time-out";
    case G_TLS_CUT_KEEPALIVE: return L"keepalive";
    case G_TLS_CUT_RETRANSMIT: return L"retransmission time-out";
    default: return nullptr;
    }
}

// Exactly n bytes of fd; false when the connection ends first.
bool recv_exact(int fd, char* p, uint64_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= uint64_t(r);
    }
    return true;
}

}  // namespace

G_SO_TASK::G_SO_TASK()
{
    task_number = uint32_t(ref_count++);
}

G_SO_TASK::~G_SO_TASK()
{
    close_task();
    --ref_count;
}

uint32_t G_SO_TASK::init_task()
{
    ws.tls.p_recv = buffer_r;
    ws.tls.p_recv_size = packet_length_r;
    // the clean stop sends close frames from a thread of its own
    ws.b_send_shared = p_stop != nullptr;
    ws.tls.b_shared_sender = ws.b_send_shared;
    ws.tls.send_timeout_ms = WS_SEND_TIMEOUT_MS;
    ws.tls.user_timeout_ms = WS_USER_TIMEOUT_MS;
    b_running = true;

    e_thread_r.init(false, false);
    h_thread_r.conf_stack(G_SLOT_SETTINGS::thread_stack(), true);
    uint32_t e = h_thread_r.create(bootstrap_r, this);
    if (e == 0 && write) {
        e_thread_w.init(false, false);
        h_thread_w.conf_stack(G_SLOT_SETTINGS::thread_stack(), true);
        e = h_thread_w.create(bootstrap_w, this);
    }
    if (e == 0)
        return 0;
    exit_no_thread(e, L"CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)", p_watchdog);
}

void G_SO_TASK::exit_no_thread(uint32_t e, const wchar_t* call, G_WATCHDOG* watchdog)
{
    // exit() runs the static destructors while the other threads go on: the
    // watchdog, which looks into the slots, must be gone by then
    if (watchdog)
        watchdog->stop();
    print_format_inline(int(e), call);
    exit(int(e));
}

void G_SO_TASK::close_task()
{
    const bool working = b_working;
    b_running = false;
    // a connection still open is closed, which wakes a reader blocked on it
    ws.tls.end_session();

    // The threads are joined, never signalled: SIGTERM would end the whole
    // process (or, blocked for the clean stop, do nothing), and a thread
    // forgotten unjoined would go on using buffers that are freed next.
    if (working && h_thread_r.b_valid)
        g_console::out().print(G_LOG_WARNING, L":: server_terminate_r(%2u)\n", task_number);
    if (working && write)
        g_console::out().print(G_LOG_WARNING, L":: server_terminate_w(%2u)\n", task_number);
    if (h_thread_r.b_valid) {
        // an accept loop ends once the listening socket has gone; a reader
        // still waiting for its start sees b_running false and ends
        G_LISTENER::close();
        e_thread_r.signal();
        h_thread_r.wait();
        h_thread_r.close();
    }
    // the reader joins its writer; one whose reader never ran is joined here
    if (h_thread_w.b_valid) {
        e_thread_w.signal();
        h_thread_w.wait();
        h_thread_w.close();
    }
    e_thread_r.close();
    e_thread_w.close();
    // only now that its threads are gone does the slot forget its settings
    print = false;
    write = false;
    packet_length_r = 0;
    buffer_r = nullptr;
    buffer_w = nullptr;
}

void G_SO_TASK::cut_connection()
{
    b_running = false;
    // a connection still in its PROXY header is not the session's yet
    if (p_watchdog)
        p_watchdog->cut(*p_hs);
    ws.tls.end_session();
}

G_STOP::slots_view G_SO_TASK::stop_view(std::span<G_SO_TASK>* active)
{
    G_STOP::slots_view v;
    v.p_owner = active;
    v.close_listener = [](void*) { G_LISTENER::close(); };
    v.close_open = [](void* owner) {
        for (G_SO_TASK& t : *static_cast<std::span<G_SO_TASK>*>(owner))
            t.ws.close_open(WS_CLOSE_GOING_AWAY);
    };
    v.any_working = [](void* owner) {
        for (G_SO_TASK& t : *static_cast<std::span<G_SO_TASK>*>(owner))
            if (t.b_working)
                return true;
        return false;
    };
    v.cut_working = [](void* owner) {
        for (G_SO_TASK& t : *static_cast<std::span<G_SO_TASK>*>(owner))
            if (t.b_working)
                t.cut_connection();
    };
    return v;
}

void* G_SO_TASK::bootstrap_r(void* arg)
{
    G_SO_TASK* t = static_cast<G_SO_TASK*>(arg);
    if (t->e_thread_r.wait() == 0 && t->b_running) {
        if (G_SLOT_SETTINGS::b_listen)
            t->start_server();
        else
            t->start_client(&t->e_thread_r, true);
    }
    t->b_running = false;
    t->e_thread_w.signal();
    t->ws.tls.end_session();
    join(t->h_thread_w);
    return nullptr;
}

void* G_SO_TASK::bootstrap_w(void* arg)
{
    G_SO_TASK* t = static_cast<G_SO_TASK*>(arg);
    if (!G_SLOT_SETTINGS::b_listen && t->e_thread_w.wait() != 0) {
        t->b_running = false;
        return nullptr;
    }
    while (t->b_running) {
        if (t->b_working && t->ws.tls.sock != -1) {
            if (G_SERVICE::all_quiet.exchange(false))
                t->b_all_quiet = false;
            t->work_w();
            break;
        }
        if (t->e_thread_w.wait() != 0)
            break;
    }
    t->b_running = false;
    return nullptr;
}

uint32_t G_SO_TASK::work_w()
{
    // Nothing to send in this system: sleep in one-second steps until the
    // slot stops; signalling or closing the event cuts a step short.
    while (b_running) {
        if (e_thread_w.wait_monotonic(1000) == G_ERR_NOT_INIT)
            break;
    }
    return 0;
}

int32_t G_SO_TASK::new_client(int fd, bool b_tls)
{
    return b_tls ? ws.tls.new_client(fd) : ws.tls.new_client_raw(fd);
}

uint32_t G_SO_TASK::resume()
{
    uint32_t r = e_thread_r.signal();
    if (h_thread_w.b_valid)
        e_thread_w.signal();
    return r;
}

uint32_t G_SO_TASK::resume_r()
{
    return e_thread_r.signal();
}

uint32_t G_SO_TASK::resume_w()
{
    return e_thread_w.b_valid ? e_thread_w.signal() : 0;
}

// ---- accept loop -------------------------------------------------------

uint32_t G_SO_TASK::start_server()
{
    for (;;) {
        // each accept has an address buffer of its own, so every status
        // line shows its own connection's peer
        sockaddr_in peer{};
        socklen_t peer_size = sizeof(peer);
        G_LISTENER::listen_guard.enter();
        const int32_t so = G_LISTENER::so_listen.load();
        int fd = ::accept(so, reinterpret_cast<sockaddr*>(&peer), &peer_size);
        const int e = errno;
        // the descriptor accept ran on was still the listener's
        assert(fd >= 0 || e != EBADF || so == -1);
        G_LISTENER::listen_guard.leave();
        if (fd < 0) {
            if (accept_retry(e))
                continue;
            return end_accept(e, &peer, peer_size);
        }
        serve(fd, peer);
    }
}

// One accepted connection's life, from its SYN line to its fin line.
void G_SO_TASK::serve(int fd, const sockaddr_in& peer)
{
    sockaddr_storage client{};
    memcpy(&client, &peer, sizeof(peer));
    // working from here on, so that a clean stop waits for the slot
    b_working = true;
    if (proxy_header) {
        // the header is read under the deadline of the handshakes
        if (p_watchdog)
            p_watchdog->arm(*p_hs, fd);
        const bool ok = take_proxy_header(fd, peer, client);
        if (!ok) {
            ::close(fd);
            b_working = false;
            return;
        }
    }
    const uint32_t k = ++G_STATUS_LINES::task_count;
    if (!quiet)
        print_syn(client, k);
    bool expired = false;
    if (open_connection(fd, expired)) {
        print_open();
        // a stop that began during the handshakes found no open WebSocket here
        if (p_stop && p_stop->b_stopping)
            ws.close_open(WS_CLOSE_GOING_AWAY);
        if (e_thread_w.b_valid)
            e_thread_w.signal();
        // an open connection may stay idle as long as it likes
        work_r();
    }
    end_connection(client, cut_text(ws.tls.cut, expired));
}

// TLS detection, the TLS handshake and the opening handshake: true when the
// WebSocket is open. A peer that connects and sends nothing, or sends too
// slowly, must not hold the slot: the three steps have one deadline.
bool G_SO_TASK::open_connection(int fd, bool& expired)
{
    // armed already when a PROXY header came first: one deadline for all
    if (p_watchdog && !proxy_header)
        p_watchdog->arm(*p_hs, fd);
    if (ws.tls.new_server_detect(fd) != -1)
        ws.client_handshake(buffer_r, packet_length_r);
    if (p_watchdog)
        expired = p_watchdog->disarm(*p_hs);
    return ws.b_connected;
}

void G_SO_TASK::end_connection(const sockaddr_storage& client, const wchar_t* cut)
{
    ws.end_send();
    ws.tls.end_session();
    b_working = false;
    ws.b_connected = false;
    const uint32_t m = --G_STATUS_LINES::task_count;
    print_fin(m, client, cut);
}

void G_SO_TASK::print_syn(const sockaddr_storage& client, uint32_t k)
{
    peer_text(client, syn_from);
    syn_count = k;
    // a journal line is written whole: with its word once the handshakes
    // have ended (print_open), or without one (print_fin)
    if (g_log_get_format() == G_LOG_JOURNAL) {
        b_syn_held = true;
        return;
    }
    // with the handshake printing its request the line is ended here
    const bool open = !ws.b_print_header;
    if (open)
        G_STATUS_LINES::b_print_was_active = true;
    write_syn(open ? L"" : L"\n");
    syn_number = open ? g_console::last_number() : g_console::NO_UNIT;
}

// The status line of the connection accepted last, and behind it: on a
// terminal nothing (left open for its word) or a line feed; in a journal
// its word, or nothing, and the record's own line feed.
void G_SO_TASK::write_syn(const wchar_t* tail)
{
    g_console::out().print(G_LOG_INFO, L"\r:: SYN from %s  :: server_%02u.working  active %02u/%02u  %ls",
                           syn_from, task_number, syn_count, unsigned(G_STATUS_LINES::w_connections), tail);
}

// ---- PROXY protocol header ---------------------------------------------

int32_t G_SO_TASK::read_proxy_header(int fd, G_PROXY_HEADER& h)
{
    char buf[G_PROXY_V2_MAX];
    ssize_t n;
    do
        n = ::recv(fd, buf, sizeof(buf), MSG_PEEK);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return G_PROXY_NEED_MORE;
    // one peek usually holds the whole header
    int32_t r = h.parse(buf, uint64_t(n));
    if (r == G_PROXY_DONE)
        return recv_exact(fd, buf, h.length) ? G_PROXY_DONE : G_PROXY_NEED_MORE;
    if (r != G_PROXY_NEED_MORE)
        return r;
    // what the peek saw is all header: take it, then exactly as many bytes
    // as the parser says still belong to the header
    uint64_t held = uint64_t(n);
    if (!recv_exact(fd, buf, held))
        return G_PROXY_NEED_MORE;
    while (r == G_PROXY_NEED_MORE) {
        if (held + h.need > sizeof(buf) || !recv_exact(fd, buf + held, h.need))
            return G_PROXY_NEED_MORE;
        held += h.need;
        r = h.parse(buf, held);
    }
    return r;
}

bool G_SO_TASK::take_proxy_header(int fd, const sockaddr_in& peer, sockaddr_storage& client)
{
    G_PROXY_HEADER h;
    const int32_t r = read_proxy_header(fd, h);
    if (r == G_PROXY_DONE) {
        // LOCAL and UNKNOWN name no client: the socket's peer stays
        if (!h.b_local)
            client = h.source;
        return true;
    }
    const bool expired = p_watchdog && p_watchdog->disarm(*p_hs);
    sockaddr_storage from{};
    memcpy(&from, &peer, sizeof(peer));
    char text[PEER_TEXT];
    peer_text(from, text);
    const wchar_t* why = r == G_PROXY_TOO_LONG ? L"too long" : r == G_PROXY_BAD ? L"malformed" : L"incomplete";
    // a status line left open ends first, and gets no WS word after this
    const bool open = G_STATUS_LINES::b_print_was_active.exchange(false);
    if (expired) {
        g_console::out().print(G_LOG_WARNING, L"%ls!! server_%02u  cut %s  PROXY header deadline\n",
                               open ? L"\n" : L"", task_number, text);
        return false;
    }
    g_console::out().print(G_LOG_WARNING, L"%ls!! server_%02u  PROXY header %ls from %s\n", open ? L"\n" : L"",
                           task_number, why, text);
    return false;
}

// The WS or WSS word completes the status line, but only while that line is
// still the last thing on the console: nothing, of this slot or another, has
// been printed since (the console numbers every line, and takes the word
// only as the very next number, so no line can slip in between the look and
// the word).
void G_SO_TASK::print_open()
{
    if (quiet)
        return;
    const wchar_t* word = ws.tls.get_status() == 0 ? L"WSS" : L"WS";
    // in a journal nothing is ever written between a line and its word
    if (b_syn_held) {
        b_syn_held = false;
        write_syn(word);
        return;
    }
    char text[8];
    const int n = snprintf(text, sizeof text, "%ls\n", word);
    if (g_console::out().put_right_after(syn_number, text, size_t(n)))
        G_STATUS_LINES::b_print_was_active = false;
    syn_number = g_console::NO_UNIT;
}

// A connection the server ended on its own gets one "!!" line with the
// reason, in the same unit as its fin line so that nothing comes between.
void G_SO_TASK::print_fin(uint32_t m, const sockaddr_storage& client, const wchar_t* cut)
{
    if (quiet)
        return;
    // a connection that never opened ends its own SYN line
    if (b_syn_held) {
        b_syn_held = false;
        write_syn(L"");
    }
    const wchar_t* open = G_STATUS_LINES::b_print_was_active.exchange(false) ? L"\n\n" : L"";
    if (!cut) {
        g_console::out().print(L"%ls:: server_%02u.fin  active %02u/%02u\n", open, task_number, m,
                               unsigned(G_STATUS_LINES::w_connections));
        return;
    }
    // the cut line carries its own priority in a journal; the fin line stays a status line
    char from[PEER_TEXT];
    peer_text(client, from);
    g_console::out().print(L"%ls%s!! server_%02u  cut %s  %ls\n:: server_%02u.fin  active %02u/%02u\n", open,
                           g_log_prefix(G_LOG_WARNING), task_number, from, cut, task_number, m,
                           unsigned(G_STATUS_LINES::w_connections));
}

uint32_t G_SO_TASK::end_accept(int e, const void* addr, uint32_t addr_size)
{
    if (e == EMFILE) {
        // out of descriptors: the listening socket goes, and with it every slot
        if (G_LISTENER::close()) {
            G_SERVICE::end_error = EMFILE;
            if (!G_SERVICE::b_stop.exchange(true))
                b_running = false;
        }
        return FAILED;
    }
    if (!G_SERVICE::b_stop.exchange(true)) {
        b_running = false;
        int32_t so = G_LISTENER::so_listen.load();
        if (so != -1) {
            // an error after the listening socket was closed is only its echo
            uint32_t none = 0;
            G_SERVICE::end_error.compare_exchange_strong(none, uint32_t(e));
            g_console::out().print(G_LOG_ERR, L"!! server %02u  accept(so_listen:%08llx, (sockaddr *) &addr_listen:%08llx, "
                    L"&addr_listen_size:%u)\n",
                    task_number, (unsigned long long)(int64_t)so,
                    (unsigned long long)(uintptr_t)addr, addr_size);
            print_format_inline(e, nullptr);
        }
    }
    return FAILED;
}

// ---- client loop -------------------------------------------------------

uint32_t G_SO_TASK::start_client(g_event* event, bool b_read)
{
    if (!b_running)
        return 0;
    for (;;) {
        while (!(b_working && ws.tls.sock != -1)) {
            if (event->wait() != 0)
                return FAILED;
            if (!b_running)
                return 0;
        }
        if (G_SERVICE::all_quiet.exchange(false))
            b_all_quiet = false;
        if (!b_read) {
            work_w();
            return 0;
        }
        uint32_t k = ++G_STATUS_LINES::task_count;
        if (!quiet)
            g_console::out().print(L":: client_%02u.working  active %02u  %ls\n", task_number, k,
                       ws.tls.get_status() == 0 ? L"TLS" : L"RAW");
        work_r();
        ws.tls.end_session();
        uint32_t m = --G_STATUS_LINES::task_count;
        if (!quiet)
            g_console::out().print(L":: client_%02u.fin  active %02u\n", task_number, m);
        b_working = false;
        if (!b_all_quiet) {
            G_SERVICE::all_quiet = true;
            b_all_quiet = true;
        }
        if (G_SERVICE::b_stop || !b_running)
            return 0;
    }
}

// ---- read loop ---------------------------------------------------------

namespace {

// How the decoder's result r measures a complete frame. Current dialect: r
// is the payload. Legacy dialect: the frame is 0x00, the payload and 0xFF,
// and r counts the 0xFF too (the NUL stands in its place), so the payload is
// r - 1. The fewest bytes a complete frame with decoder result r occupies.
uint64_t frame_bytes(uint64_t r, bool legacy)
{
    return ws_frame_size(legacy ? r - WS_LEGACY_TRAIL : r, legacy);
}

// Every decoder result of 0 or less ends the connection.
bool ends_connection(int64_t r)
{
    return r <= WS_DECRYPT_IGNORED;
}

}  // namespace

uint32_t G_SO_TASK::work_r()
{
    const uint64_t P = packet_length_r;
    char* const B = buffer_r;
    // At most P - 1 bytes are held: the decoder writes its NUL behind them.
    // kept counts the bytes of an unfinished frame at B from earlier receives.
    uint64_t kept = 0;
    // what the peer sent behind its opening request is decoded first
    int64_t n = ws.pending ? int64_t(ws.pending) : ws.tls.recv(B, P - 1);
    ws.pending = 0;
    while (n > 0) {
        if (!handle_frames(kept + uint64_t(n), kept))
            return 0;
        // a frame that fills the buffer can never be completed
        if (kept >= P - 1)
            return 0;
        n = ws.tls.recv(B + kept, P - 1 - kept);
    }
    return recv_failed(n);
}

// Decodes the frames among the held bytes at the start of the read buffer
// and hands each message to the responder, with a "^" between the frames of
// one receive. An unfinished frame at the end is moved to the buffer's start
// and its length left in kept. False when a frame ends the connection.
bool G_SO_TASK::handle_frames(uint64_t total, uint64_t& kept)
{
    char* const B = buffer_r;
    char* frame = B;
    uint64_t held = total;
    char* cursor = nullptr;
    WS_DECODED d = ws.decode(frame, held, cursor);
    for (;;) {
        const int64_t r = d.result;
        if (ends_connection(r)) {
            // a client's close is answered before its connection ends
            if (d.b_answer_close)
                ws.answer_close();
            return false;
        }
        if (ws.b_incomplete) {
            if (frame != B)
                memmove(B, frame, held);
            kept = held;
            return true;
        }
        const bool legacy = ws.version < WS_VERSION_RFC6455;
        const uint64_t size = uint64_t(r);
        // a frame is measured by its own dialect
        if (frame_bytes(size, legacy) > held) {
            g_console::out().print(G_LOG_WARNING, L"ws.decrypt returned size beyond msg_size_read  2 + %llu > %llu\n",
                    (unsigned long long)size, (unsigned long long)held);
            return false;
        }
        // the responder gets the decoder's result: a two-key message's
        // includes the NUL that took the place of its 0xFF
        korvel_demo(cursor, size);
        if (!ws.b_saved_byte) {
            kept = 0;
            return true;
        }
        // another frame follows in this receive: a mark between the echoes
        // on a terminal; a journal has a line per echo
        if (g_log_get_format() == G_LOG_TERMINAL)
            g_console::out().put("^", 1);
        frame = cursor + r;
        held = uint64_t((B + total) - frame);
        d = ws.decode(frame, held, cursor);
    }
}

uint32_t G_SO_TASK::recv_failed(int64_t n)
{
    int e = errno;
    if (e == 0)
        e = ws.tls.last_errno;
    if (n == 0 || !b_running)
        return 0;
    if (e == ECONNABORTED || e == ECONNRESET)
        return 0;
    if (e == 0) {
        if (ws.tls.ssl_error != 0)
            g_console::out().print(G_LOG_ERR, L"\n!! recv(%u)  TLS error %i\n", task_number, ws.tls.ssl_error.load());
        return 0;
    }
    g_console::out().print(G_LOG_ERR, L"\n!! recv(%u)\n", task_number);
    print_format_inline(e, L"");
    return uint32_t(e);
}

// ---- update responder --------------------------------------------------

uint8_t G_SO_TASK::random_byte()
{
    uint64_t r = uint64_t(rand());
    uint64_t t1 = fast_counter();
    uint64_t t2 = fast_counter();
    uint64_t t3 = fast_counter();
    return uint8_t(r ^ (t1 >> 16) ^ (t2 >> 8) ^ t3);
}

unsigned long G_SO_TASK::build_reply(char* out, uint64_t cap, uint32_t version, uint8_t x)
{
    const bool legacy = version < WS_VERSION_RFC6455;
    const unsigned a = ((x >> 4) & 0x0F) + 43;
    const unsigned b = unsigned(x) + 33;
    char* text = out + reply_offset(legacy);
    // the longest frame: 2 + "58,288\n"
    if (cap < 9)
        return 0;
    // "%u,%u\n" by hand, the same bytes as the formatter at a fraction of
    // its cost per reply (a has two digits, b two or three)
    int n = 0;
    text[n++] = char('0' + a / 10);
    text[n++] = char('0' + a % 10);
    text[n++] = ',';
    if (b >= 100)
        text[n++] = char('0' + b / 100);
    text[n++] = char('0' + b / 10 % 10);
    text[n++] = char('0' + b % 10);
    text[n++] = '\n';
    if (!legacy) {
        out[0] = char(WS_FIN | WS_OPCODE_TEXT);
        out[1] = char(n);
    } else {
        out[0] = 0x00;
        out[n + 1] = char(0xFF);
    }
    return static_cast<unsigned long>(ws_frame_size(uint64_t(n), legacy));
}

uint32_t G_SO_TASK::korvel_demo(char const* message, unsigned long size)
{
    const bool echo = print;
    if (print && print_once)
        print = false;
    const bool update = size >= 6 && strncmp(message, "update", 6) == 0;
    unsigned long len = 0;
    // the reply leaves first: the console is off the request-to-reply path
    if (update) {
        len = build_reply(buffer_w, packet_length_r, ws.version, random_byte());
        if (len != 0)
            ws.send_frame(buffer_w, len);
    }
    if (echo)
        g_console::err().put_message(message, size);
    if (len == 0 || !WS_REPLY_LINES)
        return 0;
    const bool legacy = ws.version < WS_VERSION_RFC6455;
    const char* text = buffer_w + reply_offset(legacy);
    const uint64_t text_length = reply_text_length(len, legacy);
    char line[sizeof(REPLY_LINE) + 16];
    memcpy(line, REPLY_LINE, sizeof(REPLY_LINE) - 1);
    memcpy(line + sizeof(REPLY_LINE) - 1, text, text_length);
    g_console::out().put(G_LOG_DEBUG, line, sizeof(REPLY_LINE) - 1 + text_length);
    return 0;
}

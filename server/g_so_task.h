/* g_so_task.h -- G_SO_TASK, one connection slot: its reader thread (accept
 * loop or client loop, then the read loop of each connection), its optional
 * writer thread, the update responder and its connection status lines. What
 * all slots share has places of its own: the listening socket (G_LISTENER),
 * the status lines' counts (G_STATUS_LINES), the threads' settings
 * (G_SLOT_SETTINGS) and the service's state (G_SERVICE). The slot owns no
 * memory: its buffers are borrowed from the server's block. */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/g_console.h"
#include "runtime/g_event.h"
#include "runtime/g_thread.h"
#include "server/g_stop.h"
#include "server/g_watchdog.h"
#include "websocket/websocket_srv.h"

struct sockaddr_in;
struct sockaddr_storage;
struct G_PROXY_HEADER;

struct G_SO_TASK {
    g_event e_thread_r;   // start event of the reader thread (auto reset)
    g_event e_thread_w;   // wake-up event of the writer thread; only with write
    WEBSOCKET_SRV ws;     // the endpoint; ws.tls is the transport session
    std::atomic<bool> b_working{false};  // a connection is in progress on this slot
    std::atomic<bool> b_running{false};  // the slot is active; its threads stop when false
    g_thread h_thread_r;  // the reader thread
    g_thread h_thread_w;  // the writer thread (only with write)
    uint32_t task_number = 0;      // 0..1023, shown in every console line of the slot
    uint64_t packet_length_r = 0;  // usable size of buffer_r and buffer_w
    bool quiet = true;             // no connection status lines
    bool print_once = false;       // echo only the slot's first message
    bool print = false;            // echo messages to standard error
    // this slot's record of all_quiet; its reader and its writer thread both set it
    std::atomic<bool> b_all_quiet{true};
    bool write = false;            // the slot has a writer thread
    char* buffer_r = nullptr;      // read buffer, borrowed
    char* buffer_w = nullptr;      // write buffer, borrowed; replies are built at its start
    G_STOP* p_stop = nullptr;      // the server's clean stop, borrowed; null when not built in
    // Every connection begins with a PROXY protocol header from a balancer,
    // which names the client; one without a valid header is closed.
    bool proxy_header = false;

    // The status line of the connection in progress, kept for a line written
    // later: its client, its count of connections, and (journal format) the
    // line not yet written, waiting for its WS or WSS word.
    static constexpr size_t PEER_TEXT = 56;  // "[" IPv6 "]:" port
    char syn_from[PEER_TEXT];  // written by print_syn before any use
    uint32_t syn_count = 0;
    bool b_syn_held = false;
    uint64_t syn_number = g_console::NO_UNIT;  // console number of a status line left open for its word

    // The server's watchdog and this slot's record of the connection in its
    // handshakes, both borrowed from the server (null: no handshake deadline).
    G_WATCHDOG* p_watchdog = nullptr;
    G_WATCHDOG::record* p_hs = nullptr;

    static int32_t ref_count;  // slots alive; the next task_number


    static constexpr uint32_t FAILED = 0xFFFFFFFFu;

    G_SO_TASK();
    ~G_SO_TASK();
    G_SO_TASK(const G_SO_TASK&) = delete;
    G_SO_TASK& operator=(const G_SO_TASK&) = delete;

    uint32_t init_task();
    // A worker thread could not be created: stops the watchdog (when given),
    // prints the failed call with the error line and ends the process with
    // the error code. Every thread-creation failure ends here.
    [[noreturn]] static void exit_no_thread(uint32_t e, const wchar_t* call, G_WATCHDOG* watchdog);
    // Stops the slot's threads and forgets its buffers; the destructor's work,
    // callable earlier so that the server stops its slots before it frees
    // their buffers. Calling it again does nothing more.
    void close_task();
    // Ends the connection in progress from another thread (the clean stop's
    // deadline): the slot's blocked receive returns and it ends quietly.
    void cut_connection();
    // The clean stop's view of the slots in *active, which outlives the stop.
    static G_STOP::slots_view stop_view(std::span<G_SO_TASK>* active);

    static void* bootstrap_r(void* arg);
    static void* bootstrap_w(void* arg);

    uint32_t start_server();
    uint32_t start_client(g_event* event, bool b_read);
    uint32_t work_r();
    uint32_t work_w();
    uint32_t korvel_demo(char const* message, unsigned long size);

    int32_t new_client(int fd, bool b_tls);
    uint32_t resume();
    uint32_t resume_r();
    uint32_t resume_w();


    // Reply of the responder for the random byte x, framed for the dialect of
    // version at the start of out (room for cap bytes): the frame's length.
    static unsigned long build_reply(char* out, uint64_t cap, uint32_t version, uint8_t x);
    // The PROXY header at the start of fd, read exactly, so the bytes behind
    // it stay for TLS detection: a result of G_PROXY_HEADER_E, where
    // G_PROXY_NEED_MORE means the connection ended (or was cut at its
    // deadline) before the header was complete.
    static int32_t read_proxy_header(int fd, G_PROXY_HEADER& h);
    // rand() mixed with three reads of a fast-changing counter.
    static uint8_t random_byte();

private:
    // One accepted connection's life: SYN line, opening, WS or WSS word, read
    // loop, end of the session and fin line.
    void serve(int fd, const sockaddr_in& peer);
    // The client named by the header, or the socket's peer; false (after
    // the "!!" line) when there is no valid header.
    bool take_proxy_header(int fd, const sockaddr_in& peer, sockaddr_storage& client);
    // expired: the handshake deadline cut it.
    bool open_connection(int fd, bool& expired);
    // cut: the reason when the server ended the connection on its own, or null.
    void end_connection(const sockaddr_storage& client, const wchar_t* cut);
    void print_syn(const sockaddr_storage& client, uint32_t k);
    void write_syn(const wchar_t* tail);
    void print_open();
    void print_fin(uint32_t m, const sockaddr_storage& client, const wchar_t* cut);
    bool handle_frames(uint64_t total, uint64_t& kept);
    uint32_t end_accept(int err, const void* addr, uint32_t addr_size);
    uint32_t recv_failed(int64_t n);
};

/* g_socket.h -- G_SOCKET, the server object: the compiled-in configuration,
 * the buffer arena, the table of 1024 connection slots, and the two main
 * routines (listener and client connector). Reads no command line, no
 * environment and no configuration file. */
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "runtime/g_console.h"
#include "runtime/g_log.h"
#include "server/g_mem.h"
#include "server/g_so_task.h"
#include "server/g_watchdog.h"
#include "server/g_stop.h"

struct G_SOCKET {
    // The configuration record, filled by config().
    bool quiet;                 // no connection status lines
    bool listen;                // server mode; false: client mode
    bool print_once;            // echo only the first message of each slot; forces print
    bool print;                 // echo every message to standard error
    bool verbose;               // print the configuration block
    bool write;                 // every active slot gets a writer thread
    char ip_local[64];          // dotted-decimal, empty = any
    char ip_remote[64];         // server address in client mode
    uint16_t port_local;        // listening port; client mode: first local port, 0 any
    uint16_t port_remote;       // server port in client mode
    uint16_t cw_connections;    // active slots, 1..1024; also the listen backlog
    uint64_t packet_length_r;   // size of each slot buffer and of the socket buffers
    int32_t cso_type;           // socket type
    int32_t cso_protocol;       // socket protocol

    G_MEM mem;
    // Slot i's record of its connection in the handshakes, for the watchdog;
    // before the slots, so it outlives them.
    G_WATCHDOG::record handshakes[1024];
    G_SO_TASK tasks[1024];      // slot i has task_number i
    // The handshake deadline over the active slots (server mode); after the
    // slots, so it is destroyed before them. The destructor stops it first.
    G_WATCHDOG watchdog;
    std::span<G_SO_TASK> active;  // tasks[0, cw_connections): the slots the stop stops
    G_STOP stop;                // the clean stop on SIGTERM/SIGINT, when built in
    bool b_valid = false;       // configuration valid and construction completed
    // A set-up failure the constructor found, which leaves nothing to serve:
    // EINVAL, settings that cannot run (b_valid stays false); EMFILE, too few
    // descriptors for the slots (reported; init() returns it without opening
    // a socket). 0 none.
    uint32_t start_error = 0;
    sockaddr_in addr_local{};
    sockaddr_in addr_remote{};

    static constexpr uint16_t MAX_CONNECTIONS = 1024;
    static constexpr uint64_t NON_TCP_PACKET_CAP = 65112;
    static constexpr uint32_t FAILED = 0xFFFFFFFFu;

    G_SOCKET();
    ~G_SOCKET();
    G_SOCKET(const G_SOCKET&) = delete;
    G_SOCKET& operator=(const G_SOCKET&) = delete;

    uint32_t config();
    // The compiled-in console format, for main to choose before any thread.
    static g_log_format log_format();
    // 0 when the main routine ended as it should (all slots done, a clean
    // stop), else the error number of what ended it: socket, bind, listen,
    // the accept error that closed the listening socket, or in client mode
    // the first socket, bind or connect failure. G_ERR_REFUSED for a failure
    // without one.
    uint32_t init();
    // The process's exit status for a result of init(): the error number
    // itself (every Linux one fits in a status), 1 for a failure that has no
    // number of its own.
    static int exit_status(uint32_t result);
    uint32_t start_server();
    uint32_t start_client();
    G_SO_TASK* get_free_server();

    // The steps of config(), also run on their own by the tests.
    void config_defaults();
    void config_normalise(g_console& out);
    void config_print(g_console& out) const;
    uint32_t config_verdict() const;

    // Packet length after the caps, given the allocation unit and protocol.
    static uint64_t cap_packet_length(uint64_t length, uint64_t unit, int32_t protocol);
    // The length rounded up to whole 4096-byte pages: the distance of buffers.
    static uint64_t round_packet_length(uint64_t length);
    // Allocation units for two buffers of c bytes per slot.
    static uint64_t block_units(uint64_t connections, uint64_t c, uint64_t unit);

    // Descriptors the process needs while every slot is busy: those open
    // now, one per slot and, in server mode, the listening socket. One per
    // slot is enough: on Linux a slot blocked in accept already holds the
    // number its connection will get, and a client slot holds its socket.
    static uint64_t descriptors_needed(uint64_t open_now, uint64_t slots, bool listening);
    // The soft RLIMIT_NOFILE to run with: the hard limit when the soft one
    // is below what is needed, else the soft one as it is.
    static uint64_t soft_limit_for(uint64_t soft, uint64_t hard, uint64_t needed);
    // Descriptors open in this process now.
    static uint64_t open_descriptors();

private:
    // false (after the "!!" line) when even the hard limit is too low
    bool fit_descriptor_limit();
    void init_stop();
    // Every active slot gets its settings and its two buffers of c bytes (a
    // of them usable) in the block and starts its threads; the others stay
    // stopped. watched: the handshake watchdog watches them.
    void start_slots(uint64_t a, uint64_t c, bool watched);
    // the socket with its options, or the error number negated (reported)
    int open_socket();
    // A socket per active slot, bound to the local address (consecutive
    // ports from port_local when one is set), in the slot's sock: 0, or the
    // error number of the first that failed (reported).
    uint32_t bind_client_sockets();
    static void set_keepalive(int so);
    void release_from(uint16_t j);
};

/* bench_worker.h -- one load thread: its own epoll set and a share of the
 * connections, each a small state machine (connect, TLS, opening handshake,
 * requests and replies, close). Counts what it sees; prints nothing. */
#pragma once

#include "bench/bench_options.h"
#include "bench/latency_histogram.h"

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What every worker shares, fixed before the threads start.
struct bench_run {
    bench_options opt;
    SSL_CTX* ctx = nullptr;         // null without --tls
    sockaddr_in addr{};
    std::string host_header;        // value of the request's Host header
    bool host_is_ip = false;        // verify the certificate against an address, send no SNI
    uint64_t t_start = 0;           // monotonic ns: connections open from here
    uint64_t t_measure = 0;         // end of the warm-up
    uint64_t t_end = 0;             // end of the measured time
    uint64_t drain_ns = 2000000000; // how long closing connections may take
    // SIGINT or SIGTERM: end the run now, closing as at the end of the time
    mutable std::atomic<bool> stop_now{false};
    in_addr bind_first{};           // --bind: the first source address, bind_count in all
    uint32_t bind_count = 0;
};

struct bench_counters {
    uint64_t replies = 0;            // valid replies inside the measured time
    uint64_t replies_total = 0;      // valid replies at any time, warm-up included
    uint64_t handshakes = 0;         // opening handshakes inside the measured time
    uint64_t handshakes_total = 0;
    uint64_t malformed = 0;          // replies that are not "A,B\n" in range
    uint64_t errors = 0;             // failed connects, TLS, handshakes, resets, time-outs
    uint64_t connect_errors = 0;     // part of errors: the TCP connect failed
    uint64_t timeouts = 0;           // part of errors: handshake cycle took too long
    uint64_t unexpected_closes = 0;  // the server ended an open connection
    uint64_t unserved = 0;           // load mode: never upgraded by the end
    uint64_t other_frames = 0;       // pings or pongs from the server
    uint64_t peak_open = 0;
    uint64_t min_open = 0;           // fewest open in the measured time (per worker, summed: a floor)
    uint64_t opened[3] = {0, 0, 0};  // upgraded connections by kind: ws, wss, two-key
    // Open connections the server ended, by how; and when, in ms of the
    // real-time clock, for lining them up with what was done to the servers.
    uint64_t ended_going_away = 0;   // close 1001, or the two-key closing 0xFF 0x00
    uint64_t ended_other_code = 0;   // a close frame with another code, or none
    uint64_t ended_cut = 0;          // end of stream or reset without a close frame
    uint64_t ended_first_ms = 0;     // 0: none
    uint64_t ended_last_ms = 0;
    latency_histogram latency;       // reply (or handshake) latency, measured time only

    void merge(const bench_counters& o);
    // What the run's exit status is (bench_status_E): a run that measured
    // nothing, or met any failure, must not look like a good one to a script.
    int status(bool handshake_mode) const;
};

// What happened to a connection and when, for --events.
struct bench_event {
    uint64_t at_ms;       // real-time clock
    uint64_t began_ms;    // when the connect of this cycle began
    int conn;
    const char* what;
};

struct bench_conn {
    enum state_E { IDLE, CONNECTING, TLS_HANDSHAKE, WS_HANDSHAKE, OPEN, CLOSING, DEAD };

    static constexpr size_t in_size = 16384;

    int fd = -1;
    int index = 0;                      // number of this connection in the whole run
    bench_options::kind_E kind = bench_options::KIND_WS;
    SSL* ssl = nullptr;
    state_E state = IDLE;
    uint32_t interest = 0;              // events registered with epoll
    bool ssl_wants_write = false;       // the last SSL_read asked for a writable socket
    bool peer_closed = false;
    std::unique_ptr<uint8_t[]> in;      // received bytes not yet parsed
    size_t in_len = 0;
    std::vector<uint8_t> out;           // bytes not yet accepted by the socket
    size_t out_off = 0;
    std::string accept_expected;        // Sec-WebSocket-Accept the server must send
    std::vector<uint64_t> sent_at;      // ring of send times of requests in flight
    size_t ring_head = 0;
    size_t in_flight = 0;
    uint64_t cycle_start = 0;           // when this connect began
    uint64_t cycle_start_ms = 0;        // the same on the real-time clock
    uint64_t next_at = 0;               // IDLE: when to connect; OPEN: when to send the next update
    uint8_t legacy_expected[16] = {};   // two-key: the answer the server must send
};

struct bench_worker {
    const bench_run* run = nullptr;
    std::vector<bench_conn> conns;
    bench_counters c;
    std::atomic<uint64_t> live_replies{0};  // for the progress line
    std::atomic<int> live_open{0};
    std::atomic<uint64_t> live_errors{0};
    std::atomic<uint64_t> live_going_away{0};
    std::atomic<uint64_t> live_cut{0};      // ended with another code or none
    std::atomic<bool> done{false};          // loop() has returned
    std::string first_error;                // what went wrong first, for the user
    std::vector<bench_event> events;        // with --events only

    // Connections first_index .. first_index + n_conns - 1 of the run.
    bench_worker(const bench_run* r, int first_index, int n_conns, uint64_t seed);
    ~bench_worker();
    void loop();

private:
    int ep = -1;
    uint64_t rng;
    int open_now = 0;
    bool stopping = false;
    bool measuring = false;   // the measured time has begun: min_open is tracked
    uint64_t stop_at = 0;     // when closing began

    uint64_t next_random();
    void start_connect(bench_conn& k, uint64_t now);
    void on_event(bench_conn& k, uint32_t ev, uint64_t now);
    void finish_connect(bench_conn& k, uint64_t now);
    void drive_tls(bench_conn& k, uint64_t now);
    void send_request(bench_conn& k, uint64_t now);
    void send_legacy_request(bench_conn& k);
    void on_readable(bench_conn& k, uint64_t now);
    void on_handshake_reply(bench_conn& k, uint64_t now);
    void on_frames(bench_conn& k, uint64_t now);
    void on_legacy_frames(bench_conn& k, uint64_t now);
    void on_server_close(bench_conn& k, uint64_t now, bool going_away);
    void on_open(bench_conn& k, uint64_t now);
    void queue_update(bench_conn& k, uint64_t now);
    void queue_close(bench_conn& k);
    void on_reply(bench_conn& k, uint64_t now, bool valid);
    bool flush(bench_conn& k, uint64_t now);
    long io_read(bench_conn& k, uint8_t* buf, size_t len);
    long io_write(bench_conn& k, const uint8_t* buf, size_t len);
    void set_interest(bench_conn& k, uint32_t ev);
    void note(const char* what);
    void set_state(bench_conn& k, bench_conn::state_E s);
    void lost(bench_conn& k, uint64_t now);
    void ended(bench_conn& k, uint64_t now, uint64_t& how);
    void again_later(bench_conn& k, uint64_t now, uint64_t pause);
    void event(const bench_conn& k, const char* what);
    void fail(bench_conn& k, uint64_t now);
    void finish(bench_conn& k, uint64_t now);
    void release(bench_conn& k);
    void begin_stop(uint64_t now);
    void tick(uint64_t now);
    bool all_done() const;
};

uint64_t bench_now_ns();

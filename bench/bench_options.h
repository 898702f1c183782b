/* bench_options.h -- the load tool's command line: the settings, their
 * defaults, the parser and the help text. Knows nothing about sockets. */
#pragma once

#include <string>
#include <vector>

// The tool's exit statuses, as its help text states them.
enum bench_status_E {
    BENCH_OK = 0,         // replies came (handshakes, in handshake mode), nothing went wrong
    BENCH_USAGE = 1,      // a bad argument, or the run could not be set up
    BENCH_FAILED = 2,     // nothing came back, or a connection failed or was closed
    BENCH_MALFORMED = 3,  // a reply was malformed
};

struct bench_options {
    std::string host = "127.0.0.1";
    int port = 8282;
    std::string path = "/";
    bool tls = false;
    bool insecure = false;      // skip certificate and host name verification
    std::string ca_file;        // extra trusted certificates (PEM); empty: system store only
    int connections = 1;
    int threads = 0;            // 0: one per connection, at most the CPUs we may run on
    int outstanding = 1;        // requests in flight per connection (closed loop)
    double duration_s = 10.0;   // measured time, after the warm-up
    double warmup_s = 1.0;      // replies in this time are checked but not measured
    double timeout_s = 5.0;     // handshake mode: limit of one connect-to-close cycle
    bool handshakes = false;    // measure connect + TLS + opening handshake + close
    bool json = false;
    bool progress = true;       // one line a second when standard error is a terminal
    bool progress_lines = false; // that line also when it is not, one line each, for scripts

    // Many clients, for a balancer in front of many servers:
    int mix[3] = {0, 0, 0};     // weights of ws, wss and two-key connections; all 0: --tls decides
    double interval_s = 0.0;    // pause after a reply before the next update (load), or between cycles
    bool arrivals = false;      // each connection repeats: connect, handshake, one update, its reply, close
    bool reconnect = false;     // load mode: a connection that ends or fails is opened again
    double ramp_s = 0.0;        // connections start spread over this time instead of at once
    std::string bind_first;     // source addresses: bind_count of them from this one up
    int bind_count = 0;
    std::string events_file;    // one line per open, answer, failure and end, written at the end

    // The kinds of connection the run opens.
    enum kind_E { KIND_WS = 0, KIND_WSS = 1, KIND_LEGACY = 2 };
    // Kind of connection number i (0-based over the whole run): by the mix
    // weights, in a fixed pattern so that every stretch of connections has
    // each kind in its share.
    kind_E kind_of(int i) const;
    bool any_tls() const { return tls || mix[KIND_WSS] > 0; }
    // a connection that failed or ended is tried again
    bool retries() const { return handshakes || arrivals || reconnect; }

    // Fills the settings from argv. Returns 0 to run, 1 after --help (printed),
    // -1 on a bad argument with the reason in error.
    int parse(const std::vector<std::string>& args, std::string& error);

    static const char* help_text();
};

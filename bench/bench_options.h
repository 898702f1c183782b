/* bench_options.h -- the load tool's command line: the settings, their
 * defaults, the parser and the help text. Knows nothing about sockets. */
#pragma once

#include <string>
#include <vector>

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

    // Fills the settings from argv. Returns 0 to run, 1 after --help (printed),
    // -1 on a bad argument with the reason in error.
    int parse(const std::vector<std::string>& args, std::string& error);

    static const char* help_text();
};

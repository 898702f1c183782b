/* bench_options.cpp -- parsing and checking the load tool's command line. */
#include "bench/bench_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

// Accepts a whole decimal number in lo..hi and leaves out untouched on failure, so a rejected
// option keeps its previous value.
bool to_int(const std::string& s, long lo, long hi, int& out)
{
    // strtol reads an empty string as 0 and leaves end on the terminator, which the checks below
    // would take for a valid 0.
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    // *end catches trailing characters, as in "80x", where end stops at the x; errno catches
    // values too large for long. The range test runs on the long, before the cast to int could cut
    // anything off.
    if (errno || *end || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

// Same contract as to_int for fractions such as "0.5" or "1e2". The upper limit is one day, 86400
// s, or 8.64e13 ns, which fits easily in the 64-bit nanosecond times used by the workers.
bool to_seconds(const std::string& s, double lo, double& out)
{
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(s.c_str(), &end);
    // strtod also reads "inf" and "nan". A NaN compares false with both limits, so only isfinite
    // keeps it out.
    if (errno || *end || !std::isfinite(v) || v < lo || v > 86400.0) return false;
    out = v;
    return true;
}

// "W:S:L", each 0..100, not all 0.
bool to_mix(const std::string& s, int (&out)[3])
{
    int v[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t colon = i < 2 ? s.find(':', at) : s.size();
        if (colon == std::string::npos || !to_int(s.substr(at, colon - at), 0, 100, v[i])) return false;
        at = colon + 1;
    }
    if (at != s.size() + 1 || v[0] + v[1] + v[2] == 0) return false;
    for (int i = 0; i < 3; ++i) out[i] = v[i];
    return true;
}

}  // namespace

bench_options::kind_E bench_options::kind_of(int i) const
{
    if (!mix[0] && !mix[1] && !mix[2]) return tls ? KIND_WSS : KIND_WS;
    const int total = mix[0] + mix[1] + mix[2];
    int r = i % total;
    for (int k = 0; k < 3; ++k) {
        if (r < mix[k]) return kind_E(k);
        r -= mix[k];
    }
    return KIND_WS;
}

const char* bench_options::help_text()
{
    return "usage: wsbench [options]\n"
           "Load client for the update service: each connection sends \"update\" as a masked\n"
           "text frame and checks every reply (\"A,B\\n\", A 43..58, B 33..288).\n"
           "\n"
           "  --host ADDR          server address (default 127.0.0.1)\n"
           "  --port N             server port (default 8282)\n"
           "  --path PATH          request path of the opening handshake (default /)\n"
           "  --tls                speak TLS (wss); the certificate is verified\n"
           "  --ca FILE            also trust the certificates in this PEM file\n"
           "  --insecure           with --tls: skip certificate and host name checks\n"
           "  -c, --connections N  concurrent connections (default 1)\n"
           "  -t, --threads N      client threads (default: one per connection, at most\n"
           "                       the number of CPUs this process may use)\n"
           "  -o, --outstanding N  requests in flight per connection; a reply lets the\n"
           "                       next request go (closed loop, default 1)\n"
           "  -d, --duration S     measured seconds, after the warm-up (default 10)\n"
           "  -w, --warmup S       seconds before measuring starts (default 1)\n"
           "  --handshakes         handshake rate instead: each connection repeats connect,\n"
           "                       TLS (with --tls), opening handshake, close\n"
           "  --timeout S          handshake mode: longest connect-to-close cycle before it\n"
           "                       counts as an error (default 5)\n"
           "  --arrivals           new clients instead: each connection repeats connect, TLS,\n"
           "                       opening handshake, one update, its reply, close; a cycle\n"
           "                       without a valid reply within --timeout is unanswered\n"
           "  --mix WS:WSS:TWOKEY  weights of plain, TLS and two-key (plain) connections,\n"
           "                       e.g. 2:1:1 (instead of --tls)\n"
           "  --interval S         pause after each reply before the next update (load), or\n"
           "                       between cycles (--handshakes, --arrivals); default 0\n"
           "  --reconnect          load mode: a connection the server ends, or that fails or\n"
           "                       is not upgraded within --timeout, is opened again after\n"
           "                       a random pause of up to 1 s\n"
           "  --ramp S             start the connections evenly over S seconds (default 0)\n"
           "  --bind ADDR[+N]      bind connection i to source address ADDR + i mod N\n"
           "  --events FILE        write one line per event at the end: real-time ms of the\n"
           "                       event, ms its cycle began, connection number, and what:\n"
           "                       open, answered, unanswered, going-away, other-close, cut\n"
           "  --json               print the summary as one JSON object\n"
           "  --no-progress        no progress line, even on a terminal\n"
           "  --progress-lines     the progress line every second also when standard error\n"
           "                       is not a terminal, one line each\n"
           "  -h, --help           this text\n"
           "\n"
           "Connections the server never upgrades (for example beyond its connection slots)\n"
           "are reported as unserved. Connections the server ends are counted by how: a\n"
           "going-away close (1001, or 0xFF 0x00 for two-key), another close code, or cut\n"
           "without a close frame. SIGINT or SIGTERM ends the run early, with its summary.\n"
           "\n"
           "Exit status:\n"
           "  0  replies came back (opening handshakes, with --handshakes) and nothing\n"
           "     went wrong; unserved connections alone do not fail such a run\n"
           "  1  a bad argument, or the run could not be set up\n"
           "  2  no reply (no handshake) in the whole run, or any error: a connect, TLS\n"
           "     (an untrusted certificate too), opening handshake or receive that failed,\n"
           "     a time-out, or an open connection the server closed\n"
           "  3  any reply was malformed\n";
}

int bench_options::parse(const std::vector<std::string>& args, std::string& error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = "option " + a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "-h" || a == "--help") return 1;
        if (a == "--tls") { tls = true; continue; }
        if (a == "--insecure") { insecure = true; continue; }
        if (a == "--handshakes") { handshakes = true; continue; }
        if (a == "--json") { json = true; continue; }
        if (a == "--no-progress") { progress = false; continue; }
        if (a == "--progress-lines") { progress_lines = true; continue; }
        if (a == "--arrivals") { arrivals = true; continue; }
        if (a == "--reconnect") { reconnect = true; continue; }
        if (a == "--host") {
            if (!value(host)) return -1;
            if (host.empty()) { error = "--host: empty address"; return -1; }
        } else if (a == "--path") {
            if (!value(path)) return -1;
            if (path.empty() || path[0] != '/' || path.find_first_of(" \r\n") != std::string::npos) {
                error = "--path: must start with / and hold no spaces or line breaks";
                return -1;
            }
        } else if (a == "--events") {
            if (!value(events_file)) return -1;
        } else if (a == "--ca") {
            if (!value(ca_file)) return -1;
        } else if (a == "--port") {
            if (!value(v)) return -1;
            if (!to_int(v, 1, 65535, port)) { error = "--port: expected 1..65535, got '" + v + "'"; return -1; }
        } else if (a == "-c" || a == "--connections") {
            if (!value(v)) return -1;
            if (!to_int(v, 1, 100000, connections)) { error = a + ": expected 1..100000, got '" + v + "'"; return -1; }
        } else if (a == "-t" || a == "--threads") {
            if (!value(v)) return -1;
            if (!to_int(v, 1, 1024, threads)) { error = a + ": expected 1..1024, got '" + v + "'"; return -1; }
        } else if (a == "-o" || a == "--outstanding") {
            if (!value(v)) return -1;
            if (!to_int(v, 1, 4096, outstanding)) { error = a + ": expected 1..4096, got '" + v + "'"; return -1; }
        } else if (a == "-d" || a == "--duration") {
            if (!value(v)) return -1;
            if (!to_seconds(v, 0.1, duration_s)) { error = a + ": expected seconds >= 0.1, got '" + v + "'"; return -1; }
        } else if (a == "-w" || a == "--warmup") {
            if (!value(v)) return -1;
            if (!to_seconds(v, 0.0, warmup_s)) { error = a + ": expected seconds >= 0, got '" + v + "'"; return -1; }
        } else if (a == "--timeout") {
            if (!value(v)) return -1;
            if (!to_seconds(v, 0.01, timeout_s)) { error = a + ": expected seconds >= 0.01, got '" + v + "'"; return -1; }
        } else if (a == "--interval") {
            if (!value(v)) return -1;
            if (!to_seconds(v, 0.0, interval_s)) { error = a + ": expected seconds >= 0, got '" + v + "'"; return -1; }
        } else if (a == "--ramp") {
            if (!value(v)) return -1;
            if (!to_seconds(v, 0.0, ramp_s)) { error = a + ": expected seconds >= 0, got '" + v + "'"; return -1; }
        } else if (a == "--mix") {
            if (!value(v)) return -1;
            if (!to_mix(v, mix)) { error = "--mix: expected three weights 0..100 as WS:WSS:TWOKEY, not all 0, got '" + v + "'"; return -1; }
        } else if (a == "--bind") {
            if (!value(v)) return -1;
            const size_t plus = v.find('+');
            bind_first = v.substr(0, plus);
            bind_count = 1;
            if (bind_first.empty() || (plus != std::string::npos && !to_int(v.substr(plus + 1), 1, 65536, bind_count))) {
                error = "--bind: expected ADDR or ADDR+N (N 1..65536), got '" + v + "'";
                return -1;
            }
        } else {
            error = "unknown option '" + a + "' (see --help)";
            return -1;
        }
    }
    const bool mixed = mix[0] || mix[1] || mix[2];
    if (mixed && tls) {
        error = "--mix and --tls: give the TLS share in --mix";
        return -1;
    }
    if (insecure && !any_tls()) {
        error = "--insecure only makes sense with --tls or a TLS share in --mix";
        return -1;
    }
    if (!ca_file.empty() && !any_tls()) {
        error = "--ca only makes sense with --tls or a TLS share in --mix";
        return -1;
    }
    if (handshakes + arrivals + reconnect > 1) {
        error = "--handshakes, --arrivals and --reconnect exclude each other";
        return -1;
    }
    if (threads > connections) threads = connections;
    return 0;
}

/* wsbench.cpp -- load client for the update service: sets up the run, starts
 * the worker threads, shows progress and prints the summary (text or JSON). */
#include "bench/bench_options.h"
#include "bench/bench_worker.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

// Points at the run's stop_now once main has set it. A signal handler gets no argument of its own
// to carry the run, so it must reach the flag through a global.
std::atomic<bool>* stop_flag = nullptr;

void on_stop_signal(int)
{
    // The handler does no more than set an atomic flag, because printing or allocating is not
    // allowed in a signal handler. The null test covers a call before main has set the pointer.
    if (stop_flag) stop_flag->store(true);
}

int usable_cpus()
{
    // The affinity mask counts the CPUs this process may run on, which can be fewer than the
    // machine has. The fallback may report 0 when the count is unknown, so both paths are raised
    // to at least 1; main divides by a thread count taken from here.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Fills in the server address, the Host header text and the optional source address range, all
// IPv4. On false, error holds the message that main prints before it exits.
bool resolve(bench_run& run, std::string& error)
{
    run.addr.sin_family = AF_INET;
    run.addr.sin_port = htons(uint16_t(run.opt.port));
    // A dotted address is tried first and needs no name lookup. Only this branch sets host_is_ip,
    // so a name that resolves leaves it as it was.
    if (inet_pton(AF_INET, run.opt.host.c_str(), &run.addr.sin_addr) == 1) {
        run.host_is_ip = true;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int e = getaddrinfo(run.opt.host.c_str(), nullptr, &hints, &res);
        if (e != 0 || !res) {
            error = "cannot resolve '" + run.opt.host + "': " + gai_strerror(e);
            return false;
        }
        // Only the first result is used. The cast holds because the hints ask for AF_INET alone,
        // and the address is copied out before the list is freed.
        run.addr.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    // The port is appended even when it is the scheme's default: host localhost with port 80 gives
    // localhost:80.
    run.host_header = run.opt.host + ":" + std::to_string(run.opt.port);
    // A bind count of 0 means no source range was asked for, and bind_first is then not parsed at
    // all.
    if (run.opt.bind_count) {
        if (inet_pton(AF_INET, run.opt.bind_first.c_str(), &run.bind_first) != 1) {
            error = "--bind: '" + run.opt.bind_first + "' is not an IPv4 address";
            return false;
        }
        run.bind_count = uint32_t(run.opt.bind_count);
    }
    return true;
}

// Returns a context the caller owns, or null with error set. Main frees it after the workers are
// gone.
SSL_CTX* make_tls_context(const bench_options& opt, std::string& error)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        error = "cannot create the TLS context";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Partial writes let SSL_write report progress after part of the data. The moving buffer mode
    // lets a retry pass the same bytes from another address; without it OpenSSL rejects such a
    // retry as an error.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer that drops the connection without a close_notify then reads as an ordinary end of
    // stream instead of a protocol error.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // every handshake is a full one: resuming sessions would measure something else
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Returns before any trust store is loaded, so a CA file given together with insecure is not
    // even opened.
    if (opt.insecure) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        return ctx;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    // The given file adds to the system's default certificates; it does not replace them.
    if (!opt.ca_file.empty() && SSL_CTX_load_verify_locations(ctx, opt.ca_file.c_str(), nullptr) != 1) {
        error = "cannot load trusted certificates from '" + opt.ca_file + "'";
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

double us(uint64_t ns) { return double(ns) / 1000.0; }

// The host is the only text that reaches the JSON output.
std::string json_text(const std::string& s)
{
    std::string out;
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += char(ch);
        } else if (ch < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += char(ch);
        }
    }
    return out;
}

const char* mode_name(const bench_options& o)
{
    // Handshakes win when both modes are set, the same precedence the text summary uses.
    return o.handshakes ? "handshakes" : o.arrivals ? "arrivals" : "load";
}

void print_json(const bench_run& run, const bench_counters& c, double elapsed_s)
{
    const bench_options& o = run.opt;
    // The divisor is the configured duration, not elapsed_s, which also spans the warm-up: 50000
    // replies with a duration of 5 s give 10000.0.
    const double rate = double(o.handshakes ? c.handshakes : c.replies) / o.duration_s;
    printf("{\"mode\":\"%s\",\"tls\":%s,\"host\":\"%s\",\"port\":%d,\"connections\":%d,"
           "\"threads\":%d,\"outstanding\":%d,\"duration_s\":%.3f,\"warmup_s\":%.3f,"
           "\"elapsed_s\":%.3f,",
           mode_name(o), o.tls ? "true" : "false", json_text(o.host).c_str(), o.port,
           o.connections, o.threads, o.outstanding, o.duration_s, o.warmup_s, elapsed_s);
    // The slots of opened are, in order, ws, wss and two-key; print_text relies on the same order.
    printf("\"interval_s\":%.3f,\"reconnect\":%s,\"opened\":{\"ws\":%llu,\"wss\":%llu,\"two_key\":%llu},"
           "\"min_open\":%llu,\"ended_going_away\":%llu,\"ended_other_code\":%llu,\"ended_cut\":%llu,"
           "\"ended_first_ms\":%llu,\"ended_last_ms\":%llu,",
           o.interval_s, o.reconnect ? "true" : "false", (unsigned long long)c.opened[0],
           (unsigned long long)c.opened[1], (unsigned long long)c.opened[2], (unsigned long long)c.min_open,
           (unsigned long long)c.ended_going_away, (unsigned long long)c.ended_other_code,
           (unsigned long long)c.ended_cut, (unsigned long long)c.ended_first_ms,
           (unsigned long long)c.ended_last_ms);
    // Just one of the two pairs is written, so a consumer has to look at mode first. The totals
    // that follow appear in both modes.
    if (o.handshakes)
        printf("\"handshakes\":%llu,\"handshakes_per_s\":%.1f,", (unsigned long long)c.handshakes, rate);
    else
        printf("\"replies\":%llu,\"replies_per_s\":%.1f,", (unsigned long long)c.replies, rate);
    printf("\"replies_total\":%llu,\"handshakes_total\":%llu,"
           "\"latency_us\":{\"p50\":%.1f,\"p90\":%.1f,\"p99\":%.1f,\"max\":%.1f,\"samples\":%llu},"
           "\"malformed\":%llu,\"errors\":%llu,\"connect_errors\":%llu,\"timeouts\":%llu,"
           "\"unexpected_closes\":%llu,\"unserved\":%llu,\"other_frames\":%llu,\"peak_open\":%llu}\n",
           (unsigned long long)c.replies_total, (unsigned long long)c.handshakes_total,
           us(c.latency.quantile(0.50)), us(c.latency.quantile(0.90)), us(c.latency.quantile(0.99)),
           us(c.latency.max_ns), (unsigned long long)c.latency.total, (unsigned long long)c.malformed,
           (unsigned long long)c.errors, (unsigned long long)c.connect_errors,
           (unsigned long long)c.timeouts, (unsigned long long)c.unexpected_closes,
           (unsigned long long)c.unserved, (unsigned long long)c.other_frames,
           (unsigned long long)c.peak_open);
}

void print_text(const bench_run& run, const bench_counters& c)
{
    const bench_options& o = run.opt;
    printf("wsbench: %s://%s:%d%s  %d connections, %d threads, %s%.1f s (+%.1f s warm-up)\n",
           o.tls ? "wss" : "ws", o.host.c_str(), o.port, o.path.c_str(), o.connections, o.threads,
           o.handshakes ? "handshake mode, "
           : o.arrivals ? "arrivals, "
                        : (std::to_string(o.outstanding) + " outstanding, ").c_str(),
           o.duration_s, o.warmup_s);
    if (o.handshakes)
        printf("handshakes:   %llu (%.1f/s)\n", (unsigned long long)c.handshakes,
               double(c.handshakes) / o.duration_s);
    else
        printf("replies:      %llu (%.1f/s)\n", (unsigned long long)c.replies,
               double(c.replies) / o.duration_s);
    printf("latency (us): p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", us(c.latency.quantile(0.50)),
           us(c.latency.quantile(0.90)), us(c.latency.quantile(0.99)), us(c.latency.max_ns));
    printf("malformed: %llu  errors: %llu (connect %llu, time-outs %llu)  unexpected closes: %llu"
           "  unserved: %llu  peak open: %llu\n",
           (unsigned long long)c.malformed, (unsigned long long)c.errors,
           (unsigned long long)c.connect_errors, (unsigned long long)c.timeouts,
           (unsigned long long)c.unexpected_closes, (unsigned long long)c.unserved,
           (unsigned long long)c.peak_open);
    printf("opened: ws %llu  wss %llu  two-key %llu   fewest open while measured: %llu\n",
           (unsigned long long)c.opened[0], (unsigned long long)c.opened[1], (unsigned long long)c.opened[2],
           (unsigned long long)c.min_open);
    printf("ended by the server: going away %llu  other close %llu  cut %llu\n",
           (unsigned long long)c.ended_going_away, (unsigned long long)c.ended_other_code,
           (unsigned long long)c.ended_cut);
}

// One line a second on the terminal until every worker has ended.
void watch(const bench_run& run, std::vector<std::unique_ptr<bench_worker>>& workers,
           std::vector<std::thread>& threads)
{
    const bool lines = run.opt.progress_lines;
    // The rewritten status line needs a terminal, while progress_lines prints even when standard
    // error goes to a file.
    const bool show = lines || (run.opt.progress && isatty(STDERR_FILENO));
    uint64_t last_count = 0;
    uint64_t last_t = bench_now_ns();
    uint64_t next = last_t + 1000000000;
    for (;;) {
        bool running = false;
        for (auto& w : workers) running |= !w->done.load();
        if (!running) break;
        uint64_t now = bench_now_ns();
        if (now < next) {
            // Sleeps at most 100 ms at a time, so the end of the last worker is noticed soon
            // rather than at the next full second.
            usleep(useconds_t(std::min<uint64_t>(next - now, 100000000) / 1000));
            continue;
        }
        // Relaxed loads are enough as these sums are only for display. The summary uses the
        // workers' own counters, read after the join.
        uint64_t count = 0, errors = 0, away = 0, cut = 0;
        int open = 0;
        for (auto& w : workers) {
            count += w->live_replies.load(std::memory_order_relaxed);
            errors += w->live_errors.load(std::memory_order_relaxed);
            open += w->live_open.load(std::memory_order_relaxed);
            away += w->live_going_away.load(std::memory_order_relaxed);
            cut += w->live_cut.load(std::memory_order_relaxed);
        }
        if (show) {
            // Divides by the time that really passed, so a late wake-up does not inflate the rate:
            // 10500 replies in 1.05 s show as 10000/s.
            const double dt = double(now - last_t) / 1e9;
            fprintf(stderr, "%s[%5.1f s] %10.0f %s/s  %d/%d open  %llu errors  %llu going away  %llu cut%s",
                    lines ? "" : "\r", double(now - run.t_start) / 1e9, double(count - last_count) / dt,
                    run.opt.handshakes ? "handshakes" : "replies", open, run.opt.connections,
                    (unsigned long long)errors, (unsigned long long)away, (unsigned long long)cut,
                    lines ? "\n" : "   ");
        }
        last_count = count;
        last_t = now;
        // Steps from the planned time, not from now, so small delays do not add up over a long
        // run.
        next += 1000000000;
    }
    // A worker sets done just before its thread returns, so the join is still needed. It also
    // makes everything the thread wrote visible to main.
    for (auto& t : threads) t.join();
    if (show && !lines) fputc('\n', stderr);
}

}  // namespace

// Prepares everything in run before a thread starts, since all workers share it by pointer. Bad
// options and failed setup end with BENCH_USAGE; otherwise the exit status comes from the merged
// counters.
int main(int argc, char** argv)
{
    bench_run run;
    std::string error;
    int p = run.opt.parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (p == 1) {
        fputs(bench_options::help_text(), stdout);
        return 0;
    }
    if (p < 0) {
        fprintf(stderr, "wsbench: %s\n", error.c_str());
        return BENCH_USAGE;
    }
    // Zero threads means choose here. Capping at the number of connections keeps a worker from
    // starting with none.
    if (run.opt.threads == 0) run.opt.threads = std::min(run.opt.connections, usable_cpus());
    if (!resolve(run, error)) {
        fprintf(stderr, "wsbench: %s\n", error.c_str());
        return BENCH_USAGE;
    }
    // one descriptor a connection: take what the hard limit allows
    rlimit nofile{};
    // A process may raise its soft limit to the hard one without privileges. Failure is ignored
    // and the run goes on with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    // a peer that goes away while we write must show up as an error, not end us
    signal(SIGPIPE, SIG_IGN);
    // Must come before the handlers are installed, or an early signal would find a null pointer
    // and be lost.
    stop_flag = &run.stop_now;
    signal(SIGINT, on_stop_signal);
    signal(SIGTERM, on_stop_signal);
    if (run.opt.any_tls() && !(run.ctx = make_tls_context(run.opt, error))) {
        fprintf(stderr, "wsbench: %s\n", error.c_str());
        return BENCH_USAGE;
    }

    std::vector<std::unique_ptr<bench_worker>> workers;
    int first = 0;
    for (int i = 0; i < run.opt.threads; ++i) {
        // The first workers take one extra connection each until the remainder is used up: 10
        // connections on 4 threads give shares 3, 3, 2, 2 starting at 0, 3, 6, 8.
        const int share = run.opt.connections / run.opt.threads + (i < run.opt.connections % run.opt.threads);
        // The last argument differs for each worker, as the multiplier is odd, and the process id
        // varies it between runs.
        workers.push_back(std::make_unique<bench_worker>(&run, first, share, 0x9E3779B97F4A7C15ULL * uint64_t(i + 1) ^ uint64_t(getpid())));
        first += share;
    }
    // The clock starts after the workers are built, so construction does not eat into the warm-up.
    // With 1 s of warm-up and 5 s of duration, measuring starts at 1 s and ends at 6 s.
    run.t_start = bench_now_ns();
    run.t_measure = run.t_start + uint64_t(run.opt.warmup_s * 1e9);
    run.t_end = run.t_measure + uint64_t(run.opt.duration_s * 1e9);
    std::vector<std::thread> threads;
    for (auto& w : workers)
        threads.emplace_back([&w] {
            // The lambda refers to the vector's own element, so workers must not be resized before
            // the threads are joined.
            w->loop();
            w->done.store(true);
        });
    // Returns only after all threads are joined, which is why the code below reads worker data
    // without locks.
    watch(run, workers, threads);
    const double elapsed = double(bench_now_ns() - run.t_start) / 1e9;

    bench_counters total;
    for (auto& w : workers) {
        total.merge(w->c);
        // Keeps the first message in worker order, which need not be the earliest in time.
        if (!w->first_error.empty() && !error.size()) error = w->first_error;
    }
    const int status = total.status(run.opt.handshakes);
    if (!error.empty())
        fprintf(stderr, "wsbench: first problem: %s\n", error.c_str());
    else if (status == BENCH_FAILED)
        fprintf(stderr, "wsbench: no %s in the whole run\n",
                run.opt.handshakes ? "opening handshake completed" : "reply received");
    if (!run.opt.events_file.empty()) {
        std::vector<bench_event> all;
        for (auto& w : workers) all.insert(all.end(), w->events.begin(), w->events.end());
        // Each worker's events are appended in turn; the stable sort keeps that order for events
        // of the same millisecond.
        std::stable_sort(all.begin(), all.end(),
                         [](const bench_event& a, const bench_event& b) { return a.at_ms < b.at_ms; });
        FILE* f = fopen(run.opt.events_file.c_str(), "w");
        if (!f) {
            // An unwritable events file is reported but changes neither the summary nor the exit
            // status.
            fprintf(stderr, "wsbench: cannot write %s\n", run.opt.events_file.c_str());
        } else {
            for (const auto& e : all)
                fprintf(f, "%llu %llu %d %s\n", (unsigned long long)e.at_ms, (unsigned long long)e.began_ms,
                        e.conn, e.what);
            fclose(f);
        }
    }
    if (run.opt.json)
        print_json(run, total, elapsed);
    else
        print_text(run, total);
    // Workers go first, while run and the TLS context they reach through it still exist.
    workers.clear();
    if (run.ctx) SSL_CTX_free(run.ctx);
    return status;
}

/* g_socket.cpp -- the server object: configuration, construction and
 * tear-down, the listener and the client connector. */
#include "server/g_socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "runtime/g_console.h"
#include "runtime/g_log.h"
#include "runtime/g_print_thread.h"
#include "server/g_config.h"
#include "server/g_listener.h"
#include "server/g_service.h"
#include "server/g_slot_settings.h"
#include "server/g_status_lines.h"
#include "tls/g_tls_t.h"

// The console's streams are made by the first line, in main: sized before.
[[maybe_unused]] static const bool console_sized =
    (g_console::set_capacity(size_t(WS_CONSOLE_BUFFER_KB) * 1024), true);

// ---- configuration -----------------------------------------------------

g_log_format G_SOCKET::log_format()
{
    return WS_LOG_JOURNAL ? G_LOG_JOURNAL : G_LOG_TERMINAL;
}

uint32_t G_SOCKET::config()
{
    config_defaults();
    g_tls_t::show_errors = WS_SHOW_CERT_ERRORS;
    g_tls_t::init_ctx(G_TLS_MODE_SERVER);
    g_tls_t::load_cer(G_TLS_CERT_FILE, G_TLS_CERT_FILE, G_TLS_MODE_SERVER);
    config_normalise(g_console::out());
    if (verbose)
        config_print(g_console::out());
    return config_verdict();
}

void G_SOCKET::config_defaults()
{
    quiet = WS_QUIET;
    listen = WS_LISTEN;
    print_once = WS_PRINT_ONCE;
    print = WS_PRINT;
    verbose = WS_VERBOSE;
    write = WS_WRITE;
    memset(ip_local, 0, sizeof(ip_local));
    memset(ip_remote, 0, sizeof(ip_remote));
    snprintf(ip_local, sizeof(ip_local), "%s", WS_IP_LOCAL);
    snprintf(ip_remote, sizeof(ip_remote), "%s", WS_IP_REMOTE);
    port_local = WS_PORT_LOCAL;
    port_remote = WS_PORT_REMOTE;
    cw_connections = WS_CONNECTIONS;
    packet_length_r = WS_PACKET_LENGTH;
    cso_type = WS_SO_TYPE;
    cso_protocol = WS_SO_PROTOCOL;
}

void G_SOCKET::config_normalise(g_console& out)
{
    if (cw_connections == 0) {
        cw_connections = listen ? 32 : 1;
    } else if (cw_connections > MAX_CONNECTIONS) {
        cw_connections = MAX_CONNECTIONS;
        out.print(G_LOG_ERR, L"!! G_SOCKET::config()  number of connections reduced to: %u\n\n",
                 unsigned(MAX_CONNECTIONS));
    }
    if (print_once)
        print = true;
}

void G_SOCKET::config_print(g_console& out) const
{
    out.print(L":: config ::\n");
    out.print(L"  print:%u, print_once:%u, listen:%u, write:%u, connections:%u\n",
             unsigned(print), unsigned(print_once), unsigned(listen), unsigned(write),
             unsigned(cw_connections));
    out.print(L"  verbose:%u, quiet:%u, packet_length_r:%llu\n", unsigned(verbose),
             unsigned(quiet), (unsigned long long)packet_length_r);
    out.print(L"  so_type:%u, so_protocol:%u\n", unsigned(cso_type), unsigned(cso_protocol));
    out.print(L"  addr_local  %s:%u\n", ip_local, unsigned(port_local));
    out.print(L"  addr_remote %s:%u\n\n", ip_remote, unsigned(port_remote));
    out.print(L":: ------ ::\n");
}

uint32_t G_SOCKET::config_verdict() const
{
    if (listen && port_local != 0)
        return 0;
    if (ip_remote[0] != 0 && port_remote != 0)
        return 0;
    return FAILED;
}

uint64_t G_SOCKET::cap_packet_length(uint64_t a, uint64_t unit, int32_t protocol)
{
    if (a == 0 || a > unit)
        a = unit;
    if (protocol != IPPROTO_TCP && a > NON_TCP_PACKET_CAP)
        a = NON_TCP_PACKET_CAP;
    return a;
}

uint64_t G_SOCKET::round_packet_length(uint64_t a)
{
    return (a + 4095) / 4096 * 4096;
}

uint64_t G_SOCKET::block_units(uint64_t connections, uint64_t c, uint64_t unit)
{
    uint64_t bytes = connections * 2 * c;
    return bytes / unit + (bytes % unit ? 1 : 0);
}

uint64_t G_SOCKET::descriptors_needed(uint64_t open_now, uint64_t slots, bool listening)
{
    return open_now + slots + (listening ? 1 : 0);
}

uint64_t G_SOCKET::soft_limit_for(uint64_t soft, uint64_t hard, uint64_t needed)
{
    if (soft >= needed || soft >= hard)
        return soft;
    // an unlimited hard limit is no number to set: take what is needed
    return hard == RLIM_INFINITY ? needed : hard;
}

uint64_t G_SOCKET::open_descriptors()
{
    uint64_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
        // the listing's own descriptor was counted too
        return n ? n - 1 : 0;
    }
    // without /proc: ask every number the limit allows
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    for (rlim_t fd = 0; fd < lim.rlim_cur && fd < (1u << 20); ++fd)
        if (fcntl(int(fd), F_GETFD) != -1)
            ++n;
    return n;
}

// A 1024-slot table needs more descriptors than the usual soft limit of
// 1024. Without enough, a slot blocked in accept already holds the number
// its connection will get, so one of them meets EMFILE at once and the
// listening socket closes: better to say so and end before binding.
bool G_SOCKET::fit_descriptor_limit()
{
    const uint64_t needed = descriptors_needed(open_descriptors(), cw_connections, listen);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return true;
    const uint64_t soft = soft_limit_for(lim.rlim_cur, lim.rlim_max, needed);
    if (soft != lim.rlim_cur) {
        lim.rlim_cur = soft;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
            print_format_inline(errno, L"setrlimit(RLIMIT_NOFILE)");
            return true;
        }
    }
    if (soft >= needed)
        return true;
    g_console::out().print(G_LOG_ERR, L"!! RLIMIT_NOFILE %llu is below the %llu descriptors the connections need\n",
            (unsigned long long)soft, (unsigned long long)needed);
    return false;
}

// ---- construction and tear-down ---------------------------------------

void G_SOCKET::init_stop()
{
    active = std::span<G_SO_TASK>(tasks, cw_connections);
    const uint32_t e = stop.init(G_SO_TASK::stop_view(&active), WS_GRACEFUL_STOP_MS, G_SLOT_SETTINGS::thread_stack(),
                                 WS_RELOAD_ON_HUP);
    // a failure already reported leaves the signals as they were
    if (e != 0 && e != G_ERR_REFUSED)
        G_SO_TASK::exit_no_thread(e, L"CreateThread(NULL, 0, bootstrap_s, this, 0, NULL)", nullptr);
}

G_SOCKET::G_SOCKET()
{
    b_valid = false;
    if (config() != 0) {
        start_error = EINVAL;
        return;
    }
    b_valid = true;
    // without the Bulgarian locale, wide output still needs a UTF-8 one
    if (!setlocale(LC_ALL, "bg_BG.utf8"))
        setlocale(LC_ALL, "C.UTF-8");

    const uint64_t a = cap_packet_length(packet_length_r, mem.unit_size, cso_protocol);
    packet_length_r = a;
    const uint64_t c = round_packet_length(a);
    mem.b_verbose = 1;
    mem.allocate_ram(block_units(cw_connections, c, mem.unit_size));
    if (!mem.ram)
        exit(1);

    G_SLOT_SETTINGS::b_listen = listen;
    G_SLOT_SETTINGS::stack_size = mem.granularity;
    G_STATUS_LINES::w_connections = cw_connections;
    // before every other thread, which inherit its signal mask; and before
    // the descriptors are counted, as its pipe holds two
    if (listen && (WS_GRACEFUL_STOP_MS || WS_RELOAD_ON_HUP))
        init_stop();
    // the print loop's wake-up descriptor too, though its thread starts later
    g_console::prepare_printer();
    // no slot thread yet: the destructor undoes what was done
    if (!fit_descriptor_limit()) {
        start_error = EMFILE;
        return;
    }
    const bool watched = listen && WS_HANDSHAKE_TIMEOUT_MS != 0;
    start_slots(a, c, watched);

    if (watched) {
        uint32_t e = watchdog.start(std::span<G_WATCHDOG::record>(handshakes, cw_connections),
                                    WS_HANDSHAKE_TIMEOUT_MS, G_SLOT_SETTINGS::thread_stack());
        if (e != 0)
            G_SO_TASK::exit_no_thread(e, L"CreateThread(NULL, 0, bootstrap_d, this, 0, NULL)", nullptr);
    }
    uint32_t e = g_print_thread::init_print(G_SLOT_SETTINGS::thread_stack());
    if (e != 0)
        G_SO_TASK::exit_no_thread(e, L"CreateThread(NULL, 0, bootstrap_p, this, 0, NULL)", &watchdog);
    // every thread of the server runs with the stop's signals blocked
    stop.take_signals();
}

void G_SOCKET::start_slots(uint64_t a, uint64_t c, bool watched)
{
    for (uint16_t i = 0; i < cw_connections; ++i) {
        G_SO_TASK& t = tasks[i];
        t.p_watchdog = watched ? &watchdog : nullptr;
        t.p_hs = watched ? &handshakes[i] : nullptr;
        t.quiet = quiet;
        t.print_once = print_once;
        t.print = print;
        t.write = write;
        t.packet_length_r = a;
        t.buffer_r = reinterpret_cast<char*>(mem.ram + uint64_t(i) * 2 * c);
        t.buffer_w = t.buffer_r + c;
        t.p_stop = stop.b_valid && stop.grace_ms ? &stop : nullptr;
        t.proxy_header = listen && WS_PROXY_PROTOCOL;
        t.init_task();
    }
    for (uint32_t i = cw_connections; i < MAX_CONNECTIONS; ++i)
        tasks[i].b_running = false;
}

G_SOCKET::~G_SOCKET()
{
    // The clean stop and the watchdog go first, as they look into the
    // slots. The slots stop next, so no slot thread touches a buffer or a
    // TLS context after it has been released; then the print thread is
    // joined.
    stop.close();
    watchdog.stop();
    for (int i = MAX_CONNECTIONS - 1; i >= 0; --i)
        tasks[i].close_task();
    g_print_thread::end_print();
    if (b_valid) {
        b_valid = false;
        g_tls_t::free_ctx();
        mem.free_ram();
    }
}

uint32_t G_SOCKET::init()
{
    if (start_error != 0)
        return start_error;
    memset(&addr_local, 0, sizeof(addr_local));
    memset(&addr_remote, 0, sizeof(addr_remote));
    addr_local.sin_family = AF_INET;
    addr_remote.sin_family = AF_INET;
    addr_local.sin_addr.s_addr = ip_local[0] ? inet_addr(ip_local) : INADDR_ANY;
    addr_local.sin_port = htons(port_local);
    addr_remote.sin_addr.s_addr = inet_addr(ip_remote);
    addr_remote.sin_port = htons(port_remote);
    return listen ? start_server() : start_client();
}

int G_SOCKET::exit_status(uint32_t result)
{
    return result <= 255 ? int(result) : 1;
}

// ---- listener and connector --------------------------------------------

int G_SOCKET::open_socket()
{
    int so = socket(AF_INET, cso_type, cso_protocol);
    if (so < 0)
        return -print_format_inline(errno, L"socket(AF_INET, cso_type, cso_protocol)");
    int size = int(packet_length_r);
    int one = 1;
    setsockopt(so, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(so, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(so, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(so, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(so, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    set_keepalive(so);
    // Linux has no SO_NOSIGPIPE; every send passes MSG_NOSIGNAL instead
    return so;
}

// Nothing else notices a peer that vanished from an idle connection. Set on
// the listening socket, the options reach every accepted one: Linux copies
// them from the listener.
void G_SOCKET::set_keepalive(int so)
{
    if (WS_KEEPALIVE_S == 0)
        return;
    int on = 1, idle = WS_KEEPALIVE_S, interval = WS_KEEPALIVE_INTERVAL_S, probes = WS_KEEPALIVE_PROBES;
    setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(so, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(so, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    setsockopt(so, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
}

uint32_t G_SOCKET::start_server()
{
    int so = open_socket();
    if (so < 0)
        return uint32_t(-so);
    char bound[96];
    snprintf(bound, sizeof bound, ":: bind(%s:%u)  ", ip_local[0] ? ip_local : "0.0.0.0", unsigned(port_local));
    // a terminal shows the bind at once and its outcome behind it; a journal
    // line is written whole, with its outcome
    const bool journal = g_log_get_format() == G_LOG_JOURNAL;
    if (!journal)
        g_console::out().print(L"%s", bound);
    const wchar_t* failed = nullptr;
    if (bind(so, reinterpret_cast<sockaddr*>(&addr_local), sizeof(addr_local)) != 0)
        failed = L"\nbind(so, (sockaddr *) &addr_local, sizeof(addr_local))";
    else if (::listen(so, cw_connections) != 0)
        failed = L"listen(so, cw_connections)";
    if (failed != nullptr) {
        const int e = errno;
        if (journal)
            g_console::out().print(L"%s", bound);
        print_format_inline(e, failed);
        ::close(so);
        return uint32_t(e);
    }
    G_SERVICE::end_error = 0;
    g_console::out().print(L"%sWS%s  max connections: %u\n:: waiting for client connection...\n\n",
            journal ? bound : "", g_tls_t::server_valid ? " WSS" : "", unsigned(cw_connections));
    G_LISTENER::so_listen = so;
    // a stop that came before the socket was published could not close it
    if (stop.b_stopping)
        G_LISTENER::close();
    for (uint16_t i = 0; i < cw_connections; ++i)
        tasks[i].e_thread_r.signal();
    for (uint16_t i = 0; i < cw_connections; ++i) {
        tasks[i].h_thread_r.wait();
        tasks[i].h_thread_r.close();
    }
    // A clean stop closes the listening socket itself and is no failure,
    // whatever slot an error ended before; unless EMFILE had closed it first.
    const uint32_t e = G_SERVICE::end_error;
    return stop.b_stopping && e != EMFILE ? 0 : e;
}

// The slots from j on will not get a connection: their threads end.
void G_SOCKET::release_from(uint16_t j)
{
    for (uint16_t k = j; k < cw_connections; ++k) {
        tasks[k].b_running = false;
        tasks[k].e_thread_r.signal();
    }
}

uint32_t G_SOCKET::bind_client_sockets()
{
    for (uint16_t i = 0; i < cw_connections; ++i) {
        int so = open_socket();
        if (so < 0)
            return uint32_t(-so);
        addr_local.sin_port = htons(port_local);
        if (port_local != 0)
            ++port_local;
        if (bind(so, reinterpret_cast<sockaddr*>(&addr_local), sizeof(addr_local)) != 0) {
            const int e = print_format_inline(
                errno, L"\nbind(tasks[i]->so, (sockaddr *) &addr_local, sizeof(addr_local))");
            ::close(so);
            return uint32_t(e);
        }
        tasks[i].ws.tls.sock = so;
    }
    return 0;
}

uint32_t G_SOCKET::start_client()
{
    g_console::out().print(L":: connecting to server (%s:%u)\n", ip_remote, unsigned(port_remote));
    G_SERVICE::b_stop = true;
    if (const uint32_t e = bind_client_sockets())
        return e;
    // A client that could not make all its connections did not do its job,
    // and a script running it must see that: the first failure that kept a
    // slot from its connection is the result once the others are done.
    uint32_t missed = 0;
    for (uint16_t j = 0; j < cw_connections; ++j) {
        G_SO_TASK& t = tasks[j];
        const int so = t.ws.tls.sock;
        errno = 0;
        if (connect(so, reinterpret_cast<sockaddr*>(&addr_remote), sizeof(addr_remote)) == 0 &&
            t.ws.tls.new_client_raw(so) == 0) {
            t.b_working = true;
            t.e_thread_r.signal();
            continue;
        }
        const int err = errno;
        t.ws.tls.end_session();
        if (err == 0) {
            g_console::out().print(L":: new_client(%u)  failed  %i\n\n", t.task_number, t.ws.tls.ssl_error.load());
            release_from(j);
            missed = missed ? missed : FAILED;
            break;
        }
        if (quiet)
            g_console::out().print(L":: connect(%u) ", t.task_number);
        print_format_inline(err, L"connect(tasks[i]->so, (sockaddr *) &addr_remote, addr_remote_size)");
        if (err == ECONNABORTED) {
            // released on its own, so that the wait below returns
            t.b_running = false;
            t.e_thread_r.signal();
            missed = missed ? missed : uint32_t(err);
            continue;
        }
        if (err == ECONNREFUSED) {
            release_from(j);
            missed = missed ? missed : uint32_t(err);
            break;
        }
        return uint32_t(err);
    }
    for (uint16_t i = 0; i < cw_connections; ++i)
        if (tasks[i].e_thread_w.b_valid)
            tasks[i].e_thread_w.signal();
    for (uint16_t i = 0; i < cw_connections; ++i) {
        tasks[i].h_thread_r.wait();
        tasks[i].h_thread_r.close();
    }
    return missed;
}

G_SO_TASK* G_SOCKET::get_free_server()
{
    for (uint16_t i = 0; i < cw_connections; ++i) {
        if (!tasks[i].b_working) {
            tasks[i].b_working = true;
            return &tasks[i];
        }
    }
    return nullptr;
}

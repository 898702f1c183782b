/* g_config.h -- the compiled-in configuration. Every value can be replaced at
 * build time (-DWS_PORT_LOCAL=18282, or the CMake cache variable of the same
 * name); the defaults are the server's normal settings. The certificate file
 * is G_TLS_CERT_FILE of tls/g_tls_t.h. */
#pragma once

#ifndef WS_QUIET
#define WS_QUIET 0            // no connection status lines
#endif
#ifndef WS_LISTEN
#define WS_LISTEN 1           // 1 server mode, 0 client mode
#endif
#ifndef WS_PRINT_ONCE
#define WS_PRINT_ONCE 0       // echo only the first message of each slot
#endif
#ifndef WS_PRINT
#define WS_PRINT 1            // echo every message to standard error
#endif
#ifndef WS_VERBOSE
#define WS_VERBOSE 1          // print the configuration block
#endif
#ifndef WS_WRITE
#define WS_WRITE 0            // give every slot a writer thread
#endif
#ifndef WS_IP_LOCAL
#define WS_IP_LOCAL ""        // dotted-decimal; empty = any local address
#endif
#ifndef WS_IP_REMOTE
#define WS_IP_REMOTE ""       // server address in client mode
#endif
#ifndef WS_PORT_LOCAL
#define WS_PORT_LOCAL 8282    // listening port; client mode: first local port, 0 any
#endif
#ifndef WS_PORT_REMOTE
#define WS_PORT_REMOTE 0      // server port in client mode
#endif
#ifndef WS_CONNECTIONS
#define WS_CONNECTIONS 32     // active slots, at most 1024; also the listen backlog
#endif
#ifndef WS_PACKET_LENGTH
#define WS_PACKET_LENGTH 4096 // size of each slot buffer and of the socket buffers
#endif
#ifndef WS_SO_TYPE
#define WS_SO_TYPE 1          // SOCK_STREAM
#endif
#ifndef WS_SO_PROTOCOL
#define WS_SO_PROTOCOL 6      // IPPROTO_TCP
#endif
// A connection must have finished TLS detection, the TLS handshake and the
// opening handshake within this time, or it is closed; 0 waits for ever.
#ifndef WS_HANDSHAKE_TIMEOUT_MS
#define WS_HANDSHAKE_TIMEOUT_MS 10000
#endif
// TCP keepalive on every connection, so that a peer that vanished without a
// word (a dropped mobile client, a pulled cable) gives its slot back: idle
// seconds before the first probe (0: no keepalive), seconds between probes,
// and unanswered probes after which the connection's read fails.
#ifndef WS_KEEPALIVE_S
#define WS_KEEPALIVE_S 60
#endif
#ifndef WS_KEEPALIVE_INTERVAL_S
#define WS_KEEPALIVE_INTERVAL_S 10
#endif
#ifndef WS_KEEPALIVE_PROBES
#define WS_KEEPALIVE_PROBES 6
#endif
// Supervisors stop the server with SIGTERM or SIGINT: with a value here the
// first of them closes every open WebSocket with 1001 (going away), waits this
// long for the peers to close, and the process exits 0. 0 installs no
// handler: the signal ends the process at once.
#ifndef WS_GRACEFUL_STOP_MS
#define WS_GRACEFUL_STOP_MS 0
#endif
// A peer that stops reading would hold its slot for ever once the socket's
// send buffer is full: a send that makes no progress for this long ends the
// connection; 0 waits for ever.
#ifndef WS_SEND_TIMEOUT_MS
#define WS_SEND_TIMEOUT_MS 10000
#endif
// A peer the kernel has not heard from for this long while data waits for
// its acknowledgement (a link that died under a send) is gone: the kernel
// ends the connection (TCP_USER_TIMEOUT). Linux also ends an idle
// connection by it once keepalive's probes go unanswered, so the default is
// keepalive's own span, which leaves keepalive's timing as it was and gives
// every dead peer, idle or not, the same bound; without keepalive, six send
// time-outs. 0: the kernel's own retries (about 15 minutes).
#ifndef WS_USER_TIMEOUT_MS
#if WS_KEEPALIVE_S
#define WS_USER_TIMEOUT_MS (1000 * (WS_KEEPALIVE_S + WS_KEEPALIVE_INTERVAL_S * WS_KEEPALIVE_PROBES))
#else
#define WS_USER_TIMEOUT_MS (6 * WS_SEND_TIMEOUT_MS)
#endif
#endif
// Behind a TCP balancer every connection comes from the balancer: with 1
// here each connection must begin with a PROXY protocol header (v1 text or
// v2 binary), which names the real client for the status lines. A
// connection without a valid one is closed.
#ifndef WS_PROXY_PROTOCOL
#define WS_PROXY_PROTOCOL 0
#endif
// Kilobytes each console stream (standard output, standard error) may hold
// while its reader is slower than the server; beyond that new lines are
// dropped and counted instead of making the slots wait for the console.
#ifndef WS_CONSOLE_BUFFER_KB
#define WS_CONSOLE_BUFFER_KB 1024
#endif
// How console lines are written: terminal (every line as on a console, the
// status line completed in place) or journal (for systemd's journal: whole
// lines only, each with its sd-daemon priority prefix, no terminal control
// bytes). main hands it to g_log before any thread starts.
#ifndef WS_LOG_FORMAT
#define WS_LOG_FORMAT terminal
#endif
#define WS_LOG_FORMAT_terminal 0
#define WS_LOG_FORMAT_journal 1
#define WS_LOG_FORMAT_VALUE_(f) WS_LOG_FORMAT_##f
#define WS_LOG_FORMAT_VALUE(f) WS_LOG_FORMAT_VALUE_(f)
// a misspelt format is an undeclared name here, so the build fails
constexpr bool WS_LOG_JOURNAL = WS_LOG_FORMAT_VALUE(WS_LOG_FORMAT) == 1;
// The ">>>>> sending updated data to client:" line after every reply.
#ifndef WS_REPLY_LINES
#define WS_REPLY_LINES 1
#endif
// SIGHUP reads the certificate file again and serves new TLS connections
// with it; connections already open keep theirs, and a file that does not
// load keeps the one in use. 0: SIGHUP ends the process, as a closing
// terminal's hangup should.
#ifndef WS_RELOAD_ON_HUP
#define WS_RELOAD_ON_HUP 0
#endif
// Say, before the server listens, why the certificate file did not load
// (missing, unreadable, not PEM, key mismatch) or what is wrong with its
// dates, and warn when it expires within 14 days. 0: a server without a
// usable certificate serves ws only, without a word.
#ifndef WS_SHOW_CERT_ERRORS
#define WS_SHOW_CERT_ERRORS 0
#endif

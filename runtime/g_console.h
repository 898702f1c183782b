/* g_console.h -- the one way out for every console line of the system: the
 * two process-wide streams (standard output and standard error), the error
 * report printers and the two duration formats. Knows nothing about slots
 * or sockets; which thread runs the print loop is the caller's choice
 * (g_print_thread is one of its own).
 *
 * Contract of a stream (g_console):
 *  - Unit. Each print call (print, print_bytes, put) is one unit. A unit
 *    reaches its descriptor whole or not at all; units of one stream never
 *    interleave, so no line is cut by another's.
 *  - Order. Every unit takes a number from one process-wide sequence when
 *    it is queued, and the units of a stream leave in that order: each
 *    thread's order is kept, and so is the order between threads (a line
 *    printed after another thread's line, as that thread could see it, is
 *    written after it). Nothing is said about the order between the two
 *    streams, except that streams on one and the same file (2>&1) share
 *    one queue and so keep the order of all their units.
 *  - Encoding. Wide text is written as UTF-8 whatever the locale (a %s
 *    argument of a wide format is still read by the locale, as wide
 *    formatting defines); byte text is written unchanged. stdio is never
 *    used, so no stream orientation or stdio buffer is involved.
 *  - Off the caller's path. Each thread queues its units in a queue of its
 *    own (one producer, no lock, no system call); a unit too large for it,
 *    or one that finds it full, goes to a shared overflow list under a
 *    lock. While a print loop runs (run_printer) only that loop writes:
 *    every round it takes all queued units in sequence order into the
 *    streams and gives each descriptor one write; it rounds again within
 *    ROUND_US while there is work and sleeps when there is none, and a
 *    caller wakes it (one system call) only when it sleeps. So a line
 *    reaches its descriptor at most about ROUND_US after it was queued
 *    (2 ms with the write), unless the print thread is not given a CPU,
 *    at once when the loop was idle, and never before the call that
 *    queued it. Without a print loop (before it starts, after it stops,
 *    in tools) each caller runs one round itself: what was queued when it
 *    began, never more, so no caller pays for the others' output.
 *  - Never waiting. Writes do not block: a terminal is written through a
 *    non-blocking descriptor of the console's own (the same terminal opened
 *    again), which takes what the terminal has room for; a pipe is polled
 *    and given PIPE_BUF bytes at a time while it has room; a socket gets
 *    send(MSG_DONTWAIT); a regular file or device a plain write. The
 *    inherited descriptor's flags are never changed (a terminal that cannot
 *    be opened again is polled like a pipe). What the descriptor does not
 *    take stays queued; the print loop, woken when the descriptor takes
 *    bytes again, or finish() (which may wait) writes it.
 *  - Bounded. Each stream holds at most its capacity. A unit that does not
 *    fit is dropped whole and counted; once there is room again the line
 *    "!! console: N lines dropped\n" goes out before the next unit. A
 *    console that keeps up never loses a unit.
 *  - Over-long unit. A unit longer than the capacity (less a small margin),
 *    or a wide line longer than WIDE_LINE_MAX characters, is cut and ends
 *    with the line "\n!! console: line cut after N bytes\n"; never dropped
 *    silently.
 *  - Failed write. An error other than EINTR/EAGAIN (a full device, a
 *    closed descriptor, a reader that has gone) discards what is queued for
 *    that stream; it is never fatal and never touches the other stream
 *    (unless both are the same file, which then fails for both).
 *  - Exit. The process-wide streams are finished at exit() and at the
 *    return from main, waiting at most EXIT_WAIT_MS for a stalled console.
 *    A kill loses what is still queued.
 */
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "runtime/g_log.h"

struct iovec;

class g_console {
public:
    static constexpr size_t DEFAULT_CAPACITY = 1024 * 1024;
    static constexpr size_t MIN_CAPACITY = 256;
    static constexpr size_t WIDE_LINE_MAX = 16384;  // wide characters per unit
    static constexpr int EXIT_WAIT_MS = 1000;
    static constexpr int ROUND_US = 1500;  // the print loop's pace while there is work
    static constexpr uint64_t NO_UNIT = ~uint64_t(0);  // no unit number

    // A stream on descriptor fd holding at most capacity bytes; the queue is
    // allocated when the first unit arrives.
    g_console(int fd, size_t capacity);
    g_console(const g_console&) = delete;
    g_console& operator=(const g_console&) = delete;
    ~g_console();

    // One unit each, of the priority given (G_LOG_INFO when none is): its
    // bytes are the record g_log makes of them in the chosen format. Result:
    // put and print_bytes the bytes of the unit (after a cut), print the
    // wide characters formatted; -1 when the unit was dropped or could not
    // be formatted.
    int put(const char* p, size_t n);
    int put(g_log_priority pr, const char* p, size_t n);
    int print(const wchar_t* fmt, ...);
    int print(g_log_priority pr, const wchar_t* fmt, ...);
    int vprint(g_log_priority pr, const wchar_t* fmt, va_list ap);
    int print_bytes(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int print_bytes(g_log_priority pr, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    int vprint_bytes(g_log_priority pr, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
    // A message as a client sent it, whatever its bytes: unchanged on a
    // terminal, one escaped line in a journal (g_log_journal_message).
    int put_message(const char* p, size_t n);

    // Waits up to timeout_ms for the descriptor to take everything queued;
    // true when the queue is empty.
    bool finish(int timeout_ms);
    // Bytes queued and not yet written.
    size_t queued();
    // Units dropped since the stream was made.
    uint64_t dropped();
    // The descriptor now refers to another file (dup2): look at it again.
    void rekind();

    // The two process-wide streams, made at first use and never destroyed.
    static g_console& out();
    static g_console& err();
    // Capacity of both process-wide streams; only before their first use.
    static void set_capacity(size_t bytes);
    // The print loop: runs on the calling thread until stop_printer(), and
    // from its start on only it writes the queued units (see the contract).
    // The number the calling thread's last queued unit took (see Order),
    // NO_UNIT before its first.
    static uint64_t last_number();
    // The unit (terminal bytes, no record format) only when it follows the
    // calling thread's unit number after directly: no unit of any thread,
    // on either stream, has been queued since. True when queued; false
    // leaves nothing behind and counts nothing as dropped.
    bool put_right_after(uint64_t after, const char* p, size_t n);

    static void run_printer();
    // Makes the print loop's wake-up descriptor now, on the thread that is
    // about to start the loop: made by the loop itself, it would appear at
    // some moment after start-up and take whatever number is free then.
    static void prepare_printer();
    // Makes run_printer return after its round in progress; callers write
    // their own units again from then on.
    static void stop_printer();
    // finish() of both process-wide streams (those already made).
    static bool finish_all(int timeout_ms);

private:
    struct hub;
    friend struct hub;
    enum kind_E { KIND_UNKNOWN, KIND_PLAIN, KIND_POLLED, KIND_OWN, KIND_SOCKET };
    static constexpr long WOULD_BLOCK = -1;   // write_round: the descriptor takes nothing now
    static constexpr long WRITE_FAILED = -2;  // write_round: the descriptor refuses bytes

    const int fd;
    size_t cap;
    // Units dropped before they reached the stream (overflow list full),
    // not yet reported; and all units dropped since the stream was made.
    std::atomic<uint64_t> lost_early{0};
    std::atomic<uint64_t> lost_total{0};
    std::atomic<bool> b_rekind{true};  // look at the descriptor before the next write

    // Everything below belongs to whoever runs a round (the hub's round lock).
    char* ring = nullptr;        // cap bytes once allocated
    size_t head = 0;             // first queued byte
    size_t len = 0;              // bytes queued from head on (wrapping)
    kind_E kind = KIND_UNKNOWN;  // how the descriptor is written
    int wfd = -1;                // the descriptor written: fd, or the console's own
    g_console* sink = this;      // whose ring the units go to: this one, or the
                                 // other process-wide stream on the same file
    uint64_t lost = 0;           // units dropped, not yet reported in the ring

    int put_record(g_log_priority pr, const char* p, size_t n, bool b_cut, bool b_message);
    int put_unit(const char* p, size_t n, bool b_cut);
    void take_unit(g_console& from, const char* p, size_t n);
    void pull_lost();
    void append(const char* p, size_t n);
    bool append_unit(const char* p, size_t n);
    void look_again();
    void close_own();
    long write_once(int wait_ms);
    void consume(long w);
    long write_round(const iovec* iov, int pieces, int wait_ms);
};

// Error report on standard output: "%ls\n" with text (skipped when null),
// then "   ^ERROR: %u, %s\n\n" with err and strerror(err); one unit. Returns err.
int print_format_inline(int err, const wchar_t* text);
// The same two lines on standard error. Returns err.
int print_format_stderr(int err, const wchar_t* text);
// "%u %ls%s" with err, text (required) and strerror(err), no line break.
int print_format_message(int err, const wchar_t* text);

// A duration in milliseconds: " 1.234 s ", " 1:01.234 [mm:ss.ms]" or
// " 1:02:03.004 [hh:mm:ss.ms]". Returns the wide characters written, < 0 on error.
int print_time(uint64_t ms);
// The same to a tenth of a second: " 1.2 ", " 1:01.2 ", " 1:02:03.0 ".
int print_time_short(uint64_t ms);

// Points descriptor 1 at what standard error refers to; returns 1 or -1.
int redirect_stdout_to_stderr();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no socket or file opened later takes a standard descriptor's number and
// receives console text. Call first thing in main.
void open_standard_descriptors();

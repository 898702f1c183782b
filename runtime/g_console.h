/* g_console.h -- the one way out for every console line of the system: the
 * two process-wide streams (standard output and standard error), the error
 * report printers and the two duration formats. Knows nothing about slots
 * or sockets; who finishes a stalled stream is the caller's choice.
 *
 * Contract of a stream (g_console):
 *  - Unit. Each print call (print, print_bytes, put) is one unit. A unit
 *    enters the stream's queue whole or not at all, and leaves in the order
 *    it entered; units of one stream never interleave, so every thread's and
 *    every slot's lines keep their own order and are never cut by another's.
 *    Nothing is said about the order between the two streams.
 *  - Encoding. Wide text is written as UTF-8 whatever the locale (a %s
 *    argument of a wide format is still read by the locale, as wide
 *    formatting defines); byte text is written unchanged. stdio is never
 *    used, so no stream orientation or stdio buffer is involved.
 *  - Leaving at once. The caller that finds no write in progress writes
 *    everything queued, in one write/writev per round, until the queue is
 *    empty; a caller that finds a write in progress only appends and
 *    returns. There is no timer: a unit has left the process when the call
 *    that queued it, or the write in progress, returns.
 *  - Never waiting. Writes do not block: a pipe or terminal is polled with
 *    a zero time-out and then given at most PIPE_BUF bytes, a socket gets
 *    send(MSG_DONTWAIT), a regular file or device a plain write. The
 *    descriptor's flags are never changed. What the descriptor does not take
 *    stays queued; finish() (which may wait) or the next unit writes it.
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
 *    that stream; it is never fatal and never touches the other stream.
 *  - Exit. The process-wide streams are finished at exit() and at the
 *    return from main, waiting at most EXIT_WAIT_MS for a stalled console.
 *    A kill loses what is still queued (at most the capacity per stream).
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/g_log.h"

struct iovec;

class g_console {
public:
    static constexpr size_t DEFAULT_CAPACITY = 1024 * 1024;
    static constexpr size_t MIN_CAPACITY = 256;
    static constexpr size_t WIDE_LINE_MAX = 16384;  // wide characters per unit
    static constexpr int EXIT_WAIT_MS = 1000;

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
    // Called (outside any console lock) when a write leaves bytes queued
    // because the descriptor would block: time to call finish() somewhere.
    static void set_stall_hook(void (*hook)());
    // finish() of both process-wide streams (those already made).
    static bool finish_all(int timeout_ms);

private:
    enum kind_E { KIND_UNKNOWN, KIND_PLAIN, KIND_POLLED, KIND_SOCKET };
    static constexpr long WOULD_BLOCK = -1;   // write_round: the descriptor takes nothing now
    static constexpr long WRITE_FAILED = -2;  // write_round: the descriptor refuses bytes

    const int fd;
    size_t cap;
    std::mutex lock;             // guards everything below
    char* ring = nullptr;        // cap bytes once allocated
    size_t head = 0;             // first queued byte
    size_t len = 0;              // bytes queued from head on (wrapping)
    bool b_writing = false;      // one caller is writing; the others append
    kind_E kind = KIND_UNKNOWN;  // how the descriptor is written, found by the first writer
    uint64_t lost = 0;           // units dropped since the last report
    uint64_t lost_total = 0;

    int put_record(g_log_priority pr, const char* p, size_t n, bool b_cut, bool b_message);
    int put_unit(const char* p, size_t n, bool b_cut);
    void append(const char* p, size_t n);
    bool append_unit(const char* p, size_t n, const char* tail, size_t tn);
    void write_queued(std::unique_lock<std::mutex>& held);
    long write_once(std::unique_lock<std::mutex>& held, int wait_ms);
    void consume(long w);
    long write_round(kind_E k, const iovec* iov, int pieces, int wait_ms);
    kind_E find_kind() const;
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

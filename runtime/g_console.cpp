/* g_console.cpp -- the console streams: a bounded queue per descriptor that
 * whoever finds it idle writes out, without blocking; error reports and
 * durations on top of it. */
#include "runtime/g_console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "runtime/g_clock.h"
#include "runtime/g_text.h"

namespace {

// Room kept for the cut marker when a unit is longer than the queue.
constexpr size_t CUT_MARGIN = 64;

std::atomic<size_t> process_capacity{g_console::DEFAULT_CAPACITY};
std::atomic<void (*)()> stall_hook{nullptr};
std::atomic<g_console*> made_out{nullptr};
std::atomic<g_console*> made_err{nullptr};

// Both streams may be the same pipe (2>&1 | less): a poll that says there is
// room holds only until the next write, so the two polled writes take turns.
std::mutex polled_turn;

// signed, so that the time left before a deadline may go below zero
int64_t now_ms() { return int64_t(mono_now_ms()); }

// The descriptor takes bytes now, or within wait_ms.
bool writable(int fd, int wait_ms)
{
    pollfd pf{fd, POLLOUT, 0};
    int r;
    do
        r = poll(&pf, 1, wait_ms);
    while (r < 0 && errno == EINTR);
    return r != 0;
}

void finish_at_exit()
{
    g_console::finish_all(g_console::EXIT_WAIT_MS);
}

g_console* make_stream(int fd, std::atomic<g_console*>& made)
{
    static std::once_flag registered;
    std::call_once(registered, [] { atexit(finish_at_exit); });
    made = new g_console(fd, process_capacity.load());
    return made;
}

// Up to limit bytes of the queue from head on, as at most two pieces.
int queue_pieces(iovec* iov, char* ring, size_t cap, size_t head, size_t n, size_t limit)
{
    if (n > limit)
        n = limit;
    const size_t first = cap - head < n ? cap - head : n;
    iov[0] = {ring + head, first};
    if (first == n)
        return 1;
    iov[1] = {ring, n - first};
    return 2;
}

// The formatted wide text of one unit: in the caller's buffer, or on the
// heap when longer; cut to WIDE_LINE_MAX when longer still.
struct wide_text {
    const wchar_t* text = nullptr;
    size_t n = 0;
    bool b_cut = false;
    wchar_t* heap = nullptr;
    ~wide_text() { free(heap); }
};

void format_wide(wide_text& w, wchar_t* stack, size_t size, const wchar_t* fmt, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = vswprintf(stack, size, fmt, ap);
    if (n >= 0) {
        w.text = stack;
        w.n = size_t(n);
        va_end(again);
        return;
    }
    // Too long, or an argument the locale cannot convert: one try at the
    // largest size, and whatever was formatted there is kept.
    const size_t max = g_console::WIDE_LINE_MAX;
    w.heap = static_cast<wchar_t*>(calloc(max, sizeof(wchar_t)));
    if (w.heap != nullptr) {
        n = vswprintf(w.heap, max, fmt, again);
        w.text = w.heap;
        w.n = n >= 0 ? size_t(n) : wcsnlen(w.heap, max - 1);
        w.heap[w.n] = 0;
        w.b_cut = n < 0;
    } else {
        w.text = L"";
        w.b_cut = true;
    }
    va_end(again);
}

}  // namespace

// ---- one stream ----------------------------------------------------------

g_console::g_console(int fd_, size_t capacity)
    : fd(fd_), cap(capacity < MIN_CAPACITY ? MIN_CAPACITY : capacity)
{
}

g_console::~g_console()
{
    free(ring);
}

g_console& g_console::out()
{
    static g_console* c = make_stream(1, made_out);
    return *c;
}

g_console& g_console::err()
{
    static g_console* c = make_stream(2, made_err);
    return *c;
}

void g_console::set_capacity(size_t bytes)
{
    process_capacity = bytes;
}

void g_console::set_stall_hook(void (*hook)())
{
    stall_hook = hook;
}

bool g_console::finish_all(int timeout_ms)
{
    const int64_t deadline = now_ms() + timeout_ms;
    bool done = true;
    for (g_console* c : {made_out.load(), made_err.load()}) {
        if (c == nullptr)
            continue;
        int64_t left = deadline - now_ms();
        done = c->finish(left > 0 ? int(left) : 0) && done;
    }
    return done;
}

g_console::kind_E g_console::find_kind() const
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return KIND_PLAIN;  // the write then fails and the queue is discarded
    if (S_ISSOCK(st.st_mode))
        return KIND_SOCKET;
    if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && isatty(fd)))
        return KIND_POLLED;
    return KIND_PLAIN;
}

void g_console::rekind()
{
    std::lock_guard<std::mutex> held(lock);
    kind = KIND_UNKNOWN;
}

// The lock is held. The bytes go behind what is queued, wrapping at cap.
void g_console::append(const char* p, size_t n)
{
    const size_t tail = (head + len) % cap;
    const size_t first = cap - tail < n ? cap - tail : n;
    memcpy(ring + tail, p, first);
    memcpy(ring, p + first, n - first);
    len += n;
}

// The lock is held. A unit (p, then tail) goes in whole, after the report of
// the units dropped before it, or is dropped and counted. A unit of no bytes
// only lets the report out.
bool g_console::append_unit(const char* p, size_t n, const char* tail, size_t tn)
{
    if (ring == nullptr)
        ring = static_cast<char*>(malloc(cap));
    char report[64];
    size_t rn = 0;
    if (lost != 0)
        rn = g_log_dropped_line(report, sizeof report, lost);
    if (ring == nullptr || rn + n + tn > cap - len) {
        if (n + tn != 0) {
            ++lost;
            ++lost_total;
        }
        return false;
    }
    if (rn != 0) {
        append(report, rn);
        lost = 0;
    }
    if (n != 0)
        append(p, n);
    if (tn != 0)
        append(tail, tn);
    return true;
}

int g_console::put(const char* p, size_t n)
{
    return put_record(G_LOG_INFO, p, n, false, false);
}

int g_console::put(g_log_priority pr, const char* p, size_t n)
{
    return put_record(pr, p, n, false, false);
}

int g_console::put_message(const char* p, size_t n)
{
    return put_record(G_LOG_DEBUG, p, n, false, true);
}

// A terminal gets the unit as it is; a journal the record g_log makes of it.
int g_console::put_record(g_log_priority pr, const char* p, size_t n, bool b_cut, bool b_message)
{
    if (g_log_get_format() != G_LOG_JOURNAL)
        return put_unit(p, n, b_cut);
    // what does not fit the queue is cut anyway: no larger record than that
    if (n > cap) {
        n = cap;
        b_cut = true;
    }
    char small[1024];
    const size_t need = g_log_journal_size(n);
    char* out = need <= sizeof small ? small : static_cast<char*>(malloc(need));
    if (out == nullptr)
        return -1;
    const size_t m = b_message ? g_log_journal_message(p, n, out) : g_log_journal_lines(pr, p, n, out);
    const int r = put_unit(out, m, b_cut);
    if (out != small)
        free(out);
    return r;
}

int g_console::put_unit(const char* p, size_t n, bool b_cut)
{
    char marker[CUT_MARGIN];
    size_t mn = 0;
    if (n > cap - CUT_MARGIN) {
        n = cap - CUT_MARGIN;
        b_cut = true;
    }
    if (b_cut)
        mn = g_log_cut_line(marker, sizeof marker, n, n != 0 && p[n - 1] == '\n');
    std::unique_lock<std::mutex> held(lock);
    const bool ok = append_unit(p, n, marker, mn);
    if (!b_writing && len != 0) {
        b_writing = true;
        write_queued(held);
    }
    return ok ? int(n + mn) : -1;
}

// The lock is held and b_writing set by the caller, who becomes the writer:
// every round writes all that is queued, the units appended meanwhile too.
void g_console::write_queued(std::unique_lock<std::mutex>& held)
{
    bool stalled = false;
    while (len != 0 && !stalled)
        stalled = write_once(held, 0) == WOULD_BLOCK;
    b_writing = false;
    if (stalled) {
        void (*hook)() = stall_hook.load();
        if (hook != nullptr) {
            held.unlock();
            hook();
            held.lock();
        }
    }
}

// The lock is held and b_writing set: one write round of what is queued,
// without the lock while the descriptor is written. Returns its result.
long g_console::write_once(std::unique_lock<std::mutex>& held, int wait_ms)
{
    if (kind == KIND_UNKNOWN)
        kind = find_kind();
    iovec iov[2];
    const int pieces = queue_pieces(iov, ring, cap, head, len, kind == KIND_POLLED ? PIPE_BUF : len);
    const kind_E k = kind;
    held.unlock();
    const long w = write_round(k, iov, pieces, wait_ms);
    held.lock();
    consume(w);
    return w;
}

// The lock is held: w is the result of a write round.
void g_console::consume(long w)
{
    if (w == WRITE_FAILED) {
        // the descriptor refuses bytes: what it was given is gone
        head = 0;
        len = 0;
    } else if (w > 0) {
        head = (head + size_t(w)) % cap;
        len -= size_t(w);
    }
    if (len == 0)
        head = 0;
    if (lost != 0 && w > 0)
        append_unit(nullptr, 0, nullptr, 0);  // the report goes out as soon as there is room
}

// One write of the pieces, without the lock. A pipe or terminal is polled
// first; only finish() waits there (at most wait_ms), and never while it
// holds the turn that the other stream's writer may need.
long g_console::write_round(kind_E k, const iovec* iov, int pieces, int wait_ms)
{
    if (wait_ms > 0 && k != KIND_PLAIN && !writable(fd, wait_ms))
        return WOULD_BLOCK;
    std::unique_lock<std::mutex> turn(polled_turn, std::defer_lock);
    if (k == KIND_POLLED) {
        turn.lock();
        // POLLERR or POLLHUP count as writable: the write below tells why
        if (!writable(fd, 0))
            return WOULD_BLOCK;
    }
    for (;;) {
        ssize_t w;
        if (k == KIND_SOCKET) {
            msghdr m{};
            m.msg_iov = const_cast<iovec*>(iov);
            m.msg_iovlen = size_t(pieces);
            w = sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            w = writev(fd, iov, pieces);
        }
        if (w >= 0)
            return w > 0 ? long(w) : WOULD_BLOCK;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? WOULD_BLOCK : WRITE_FAILED;
    }
}

bool g_console::finish(int timeout_ms)
{
    const int64_t deadline = now_ms() + timeout_ms;
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        if (len == 0 && !b_writing)
            return true;
        const int64_t left = deadline - now_ms();
        if (left <= 0)
            return len == 0;
        if (b_writing) {
            // a writer never blocks: it is done in a moment
            held.unlock();
            timespec ts{0, 1000000};
            nanosleep(&ts, nullptr);
            held.lock();
            continue;
        }
        b_writing = true;
        write_once(held, int(left));
        b_writing = false;
    }
}

size_t g_console::queued()
{
    std::lock_guard<std::mutex> held(lock);
    return len;
}

uint64_t g_console::dropped()
{
    std::lock_guard<std::mutex> held(lock);
    return lost_total;
}

int g_console::vprint(g_log_priority pr, const wchar_t* fmt, va_list ap)
{
    wchar_t stack[512];
    wide_text w;
    format_wide(w, stack, sizeof stack / sizeof stack[0], fmt, ap);
    // UTF-8 takes at most four bytes per character
    char small[2048];
    char* bytes = small;
    const size_t limit = w.n * 4 + 1;
    if (limit > sizeof small) {
        bytes = static_cast<char*>(malloc(limit));
        if (bytes == nullptr)
            return -1;
    }
    const size_t n = wchar_to_char(bytes, limit, w.text);
    const int r = put_record(pr, bytes, n, w.b_cut, false) < 0 ? -1 : int(w.n);
    if (bytes != small)
        free(bytes);
    return r;
}

int g_console::print(const wchar_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprint(G_LOG_INFO, fmt, ap);
    va_end(ap);
    return r;
}

int g_console::print(g_log_priority pr, const wchar_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprint(pr, fmt, ap);
    va_end(ap);
    return r;
}

int g_console::vprint_bytes(g_log_priority pr, const char* fmt, va_list ap)
{
    char stack[1024];
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(stack, sizeof stack, fmt, ap);
    int r = -1;
    if (n >= 0 && size_t(n) < sizeof stack) {
        r = put_record(pr, stack, size_t(n), false, false);
    } else if (n >= 0) {
        // what does not fit the queue is cut anyway
        const size_t size = size_t(n) < cap ? size_t(n) + 1 : cap + 1;
        char* heap = static_cast<char*>(malloc(size));
        if (heap != nullptr) {
            vsnprintf(heap, size, fmt, again);
            r = put_record(pr, heap, size - 1, size - 1 < size_t(n), false);
            free(heap);
        }
    }
    va_end(again);
    return r;
}

int g_console::print_bytes(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprint_bytes(G_LOG_INFO, fmt, ap);
    va_end(ap);
    return r;
}

int g_console::print_bytes(g_log_priority pr, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprint_bytes(pr, fmt, ap);
    va_end(ap);
    return r;
}

// ---- error reports and durations ---------------------------------------

namespace {

// The platform's text for err; unknown numbers get its generic text.
const char* error_text(int err, char* buf, size_t size)
{
    return strerror_r(err, buf, size);
}

int print_report(g_console& c, int err, const wchar_t* text)
{
    char buf[256];
    const char* e = error_text(err, buf, sizeof buf);
    // both lines are one unit, so no other line comes between them
    if (text != nullptr)
        c.print(G_LOG_ERR, L"%ls\n   ^ERROR: %u, %s\n\n", text, unsigned(err), e);
    else
        c.print(G_LOG_ERR, L"   ^ERROR: %u, %s\n\n", unsigned(err), e);
    return err;
}

// The parts of a duration; hours wrap at 65536 like the 16-bit count they are.
struct duration {
    int hours, minutes, seconds;
    long long millis;
    bool below_minute;  // no hours and less than one minute in the hour
};

duration split(uint64_t ms)
{
    duration d;
    d.hours = static_cast<uint16_t>(ms / 3600000);
    uint64_t r = ms % 3600000;
    d.minutes = static_cast<int>(r / 60000);
    d.seconds = static_cast<int>(r % 60000 / 1000);
    d.millis = static_cast<long long>(r % 60000 % 1000);
    d.below_minute = d.hours == 0 && r < 60000;
    return d;
}

}  // namespace

int print_format_inline(int err, const wchar_t* text)
{
    return print_report(g_console::out(), err, text);
}

int print_format_stderr(int err, const wchar_t* text)
{
    return print_report(g_console::err(), err, text);
}

int print_format_message(int err, const wchar_t* text)
{
    char buf[256];
    g_console::out().print(G_LOG_ERR, L"%u %ls%s", unsigned(err), text, error_text(err, buf, sizeof buf));
    return err;
}

int print_time(uint64_t ms)
{
    duration d = split(ms);
    g_console& c = g_console::out();
    if (d.hours != 0)
        return c.print(L"%2d:%02d:%02d.%03lld [hh:mm:ss.ms]", d.hours, d.minutes, d.seconds, d.millis);
    if (d.below_minute)
        return c.print(L"%2d.%03lld s ", d.seconds, d.millis);
    return c.print(L"%2d:%02d.%03lld [mm:ss.ms]", d.minutes, d.seconds, d.millis);
}

int print_time_short(uint64_t ms)
{
    duration d = split(ms);
    long long tenths = d.millis / 100;
    g_console& c = g_console::out();
    if (d.hours != 0)
        return c.print(L"%2d:%02d:%02d.%lld ", d.hours, d.minutes, d.seconds, tenths);
    if (d.below_minute)
        return c.print(L"%2d.%lld ", d.seconds, tenths);
    return c.print(L"%2d:%02d.%lld ", d.minutes, d.seconds, tenths);
}

int redirect_stdout_to_stderr()
{
    // what is queued for standard output goes to the new place
    int r = dup2(2, 1);
    g_console::out().rekind();
    return r;
}

void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // the lowest free number is fd itself, as the ones below are open
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
}

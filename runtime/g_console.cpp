/* g_console.cpp -- the console streams: a queue per thread that its thread
 * fills without a lock, one round at a time that takes every queued unit in
 * sequence order into its stream's bounded ring and writes each ring without
 * blocking; the print loop that runs the rounds; error reports and durations
 * on top of it. */
#include "runtime/g_console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <vector>

#include "runtime/g_clock.h"
#include "runtime/g_text.h"

namespace {

// Room kept for the cut marker when a unit is longer than the queue.
constexpr size_t CUT_MARGIN = 64;
// A thread's own queue. Units larger than QUEUE_UNIT_MAX take the overflow
// list; a queue past QUEUE_REWIND starts again at its beginning once the
// units there have been taken, so that it touches a page or two.
constexpr size_t QUEUE_SIZE = 16384;
constexpr size_t QUEUE_UNIT_MAX = 2048;
constexpr size_t QUEUE_REWIND = 1024;
// Bytes the overflow list holds at most, all threads together.
constexpr size_t OVERFLOW_MAX = 2 * g_console::DEFAULT_CAPACITY;
// A number of the sequence taken and never queued cannot happen (a unit is
// queued right after its number is taken, without a call in between); should
// a round still wait this long for one, it goes on without it.
constexpr int64_t GAP_GIVE_UP_MS = 200;
// Sources (threads) and streams a round has room for without allocating
// (more still work); the print loop waits for the stalls of MAX_STREAMS.
constexpr size_t MAX_SOURCES = 1100;
constexpr size_t MAX_STREAMS = 16;
// A ring on a file or device is written within a round once it holds this.
constexpr size_t PLAIN_FLUSH = 64 * 1024;
// Writes of at most PIPE_BUF bytes a polled descriptor gets in one round.
constexpr int POLLED_WRITES = 16;

// the number the calling thread's last unit took, for put_right_after
thread_local uint64_t t_last_number = g_console::NO_UNIT;

std::atomic<size_t> process_capacity{g_console::DEFAULT_CAPACITY};
std::atomic<g_console*> made_out{nullptr};
std::atomic<g_console*> made_err{nullptr};

// signed, so that the time left before a deadline may go below zero
int64_t now_ms() { return int64_t(mono_now_ms()); }

int64_t now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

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

// A stream's ring, mapped: only the pages in use count, and the thread of
// a round (the print thread) allocates nothing.
char* map_ring(size_t cap)
{
    void* m = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : static_cast<char*>(m);
}

// The console's own descriptors (the print loop's wake-up, a terminal
// opened again) are moved above the numbers the server's sockets take, so
// that a process at its descriptor limit finds its low numbers as it left
// them. Where the limit is lower than that, the descriptor stays where it is.
constexpr int OWN_FD_MIN = 100;

int move_high(int fd)
{
    if (fd < 0 || fd >= OWN_FD_MIN)
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, OWN_FD_MIN);
    if (high < 0)
        return fd;
    ::close(fd);
    return high;
}

// Both descriptors refer to one file (2>&1, or both on /dev/null).
bool same_file(int a, int b)
{
    struct stat sa {}, sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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

// How a unit sits in a thread's queue: this head, then its bytes, padded
// to 8. A head with b_skip set (or fewer bytes left than a head) means the
// rest of the queue is unused and the next unit is at its beginning.
struct unit_head {
    uint64_t seq;
    g_console* stream;
    uint32_t n;
    uint32_t b_skip;
};

size_t unit_room(size_t n) { return (sizeof(unit_head) + n + 7) & ~size_t(7); }

// One thread's queue: that thread is its only producer, whoever runs a
// round its only consumer. Positions count bytes from the start and only
// grow; a byte's place in buf is its position modulo QUEUE_SIZE.
struct thread_queue {
    alignas(64) std::atomic<uint64_t> head{0};  // published by the producer
    uint64_t tail_seen = 0;                     // the producer's last look at tail
    alignas(64) std::atomic<uint64_t> tail{0};  // given back by the consumer
    uint64_t taken = 0;                         // consumer: taken so far
    uint64_t end = 0;                           // consumer: head when the round began
    std::atomic<bool> b_orphan{false};          // its thread has ended
    char* buf = nullptr;

    // The unit (p, then the tail t) with the next number of seq, or false
    // when the queue has no room for it, or when after is a number and the
    // next one is no longer after + 1. No lock and no system call.
    bool put(std::atomic<uint64_t>& seq, g_console* s, const char* p, size_t n, const char* t, size_t tn,
             uint64_t after = g_console::NO_UNIT)
    {
        const size_t need = unit_room(n + tn);
        const uint64_t h = head.load(std::memory_order_relaxed);
        const size_t at = size_t(h % QUEUE_SIZE);
        size_t skip = at + need > QUEUE_SIZE ? QUEUE_SIZE - at : 0;
        if (skip == 0 && at >= QUEUE_REWIND) {
            // back to the beginning as soon as the units there have been
            // taken, even with later ones still queued
            tail_seen = tail.load(std::memory_order_acquire);
            if ((h - tail_seen) + need <= at)
                skip = QUEUE_SIZE - at;
        }
        if (h + skip + need - tail_seen > QUEUE_SIZE) {
            tail_seen = tail.load(std::memory_order_acquire);
            if (h + skip + need - tail_seen > QUEUE_SIZE)
                return false;
        }
        if (skip >= sizeof(unit_head)) {
            const unit_head mark{0, nullptr, 0, 1};
            memcpy(buf + at, &mark, sizeof mark);
        }
        uint64_t number = after + 1;
        if (after == g_console::NO_UNIT)
            number = seq.fetch_add(1, std::memory_order_relaxed);
        else if (!seq.compare_exchange_strong(number, after + 2, std::memory_order_relaxed))
            return false;  // another unit came first: nothing was written
        t_last_number = number;
        char* to = buf + size_t((h + skip) % QUEUE_SIZE);
        const unit_head u{number, s, uint32_t(n + tn), 0};
        memcpy(to, &u, sizeof u);
        memcpy(to + sizeof u, p, n);
        if (tn != 0)
            memcpy(to + sizeof u + n, t, tn);
        // sequentially consistent, like the print loop's flags: either the
        // caller sees the loop asleep (or gone) or the loop sees this unit
        head.store(h + skip + need, std::memory_order_seq_cst);
        return true;
    }
};

// A queue's mapping: the queue, then its buffer.
constexpr size_t QUEUE_HEAD = (sizeof(thread_queue) + 63) & ~size_t(63);
constexpr size_t QUEUE_MAP = QUEUE_HEAD + QUEUE_SIZE;

// A unit on the overflow list, its bytes behind it.
struct overflow_unit {
    overflow_unit* next;
    uint64_t seq;
    g_console* stream;
    size_t n;
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

// A source of units in a round: a thread's queue, or (null) the overflow
// list, with the number of its next unit.
struct cursor {
    uint64_t seq;
    thread_queue* q;
};

struct queue_owner {
    thread_queue* q = nullptr;
    ~queue_owner();
};
thread_local queue_owner owner;
// the thread's queue has been handed back: its last units take the overflow list
thread_local bool b_queue_gone = false;

}  // namespace

// ---- the hub: what all streams share ----------------------------------

struct g_console::hub {
    // Whoever holds it runs a round: the consumer of every thread queue and
    // the owner of every stream's ring.
    std::mutex round_lock;
    // Guards the lists; producers take it once, to add their queue.
    std::mutex list_lock;
    std::vector<thread_queue*> queues;
    std::vector<g_console*> streams;

    std::mutex overflow_lock;
    overflow_unit* of_first = nullptr;
    overflow_unit** of_last = &of_first;
    size_t of_bytes = 0;
    std::atomic<size_t> of_units{0};       // units on the list or taken, not yet in a ring

    std::atomic<uint64_t> seq{0};          // the next unit's number
    std::atomic<bool> b_printing{false};   // a print loop runs the rounds
    std::atomic<bool> b_stopping{false};
    std::atomic<bool> b_sleeping{false};   // the print loop waits for a wake-up
    std::atomic<int> wake_fd{-1};          // eventfd of the print loop, made by its first run

    // Round state (round_lock).
    uint64_t next_seq = 0;
    int64_t gap_since = -1;
    overflow_unit* taken_first = nullptr;  // taken from the list, not yet into a ring
    overflow_unit** taken_last = &taken_first;
    // The sources of a round as a heap, earliest next unit first. Room for
    // them is made here, so that the print thread allocates nothing: its
    // first malloc would give it an arena of its own.
    std::vector<cursor> heap;
    std::vector<g_console*> writing;       // the streams of the round
    std::vector<pollfd> stalled;           // descriptors that would block, after the round

    hub()
    {
        heap.reserve(MAX_SOURCES);
        writing.reserve(MAX_STREAMS);
        stalled.reserve(MAX_STREAMS);
    }

    struct result {
        size_t moved;  // units taken into the streams
        size_t left;   // units seen and left for a later round (behind a gap)
    };

    static hub& get()
    {
        // never destroyed: threads may print while the process exits
        static hub* h = new hub;
        return *h;
    }

    // A queue is mapped, not allocated: a thread's first malloc would give
    // it an arena of its own, and only the pages a queue touches count.
    thread_queue* add_queue()
    {
        void* m = mmap(nullptr, QUEUE_MAP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        thread_queue* q = new (m) thread_queue;
        q->buf = static_cast<char*>(m) + QUEUE_HEAD;
        std::lock_guard<std::mutex> held(list_lock);
        queues.push_back(q);
        return q;
    }

    static void drop_queue(thread_queue* q)
    {
        q->~thread_queue();
        munmap(q, QUEUE_MAP);
    }

    static thread_queue* my_queue()
    {
        if (b_queue_gone)
            return nullptr;
        if (owner.q == nullptr)
            owner.q = get().add_queue();
        return owner.q;
    }

    bool overflow_put(g_console* s, const char* p, size_t n, const char* t, size_t tn)
    {
        const size_t total = n + tn;
        overflow_unit* o = static_cast<overflow_unit*>(malloc(sizeof(overflow_unit) + total));
        if (o == nullptr)
            return false;
        memcpy(o->bytes(), p, n);
        if (tn != 0)
            memcpy(o->bytes() + n, t, tn);
        o->next = nullptr;
        o->stream = s;
        o->n = total;
        {
            std::lock_guard<std::mutex> held(overflow_lock);
            if (of_bytes + total <= OVERFLOW_MAX) {
                // numbered under the lock, so the list stays in order
                o->seq = seq.fetch_add(1, std::memory_order_relaxed);
                t_last_number = o->seq;
                *of_last = o;
                of_last = &o->next;
                of_bytes += total;
                of_units.fetch_add(1);
                return true;
            }
        }
        free(o);
        return false;
    }

    // One unit into the caller's queue, or the overflow list; false when
    // it was dropped.
    bool queue_unit(g_console* s, const char* p, size_t n, const char* t, size_t tn)
    {
        thread_queue* q = n + tn <= QUEUE_UNIT_MAX ? my_queue() : nullptr;
        if (q != nullptr && q->put(seq, s, p, n, t, tn))
            return true;
        return overflow_put(s, p, n, t, tn);
    }

    // One unit right behind the caller's unit number after, in the caller's
    // queue only (the overflow list numbers under its lock, too late to
    // tell); false when another came between or there is no room.
    bool queue_unit_after(uint64_t after, g_console* s, const char* p, size_t n)
    {
        thread_queue* q = n <= QUEUE_UNIT_MAX ? my_queue() : nullptr;
        return q != nullptr && q->put(seq, s, p, n, nullptr, 0, after);
    }

    // After a unit was queued: the print loop gets it, woken if it sleeps,
    // or the caller runs one round itself.
    void hand_over()
    {
        // the unit was published with a sequentially consistent store; these
        // loads pair with the stores of the print loop's sleep and its end
        if (!b_printing.load()) {
            std::lock_guard<std::mutex> held(round_lock);
            round();
            return;
        }
        if (b_sleeping.load() && b_sleeping.exchange(false))
            wake();
    }

    void wake() const
    {
        const uint64_t one = 1;
        const int fd = wake_fd.load();
        if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
            // full (it never is: the loop reads it on every wake-up)
        }
    }

    // ---- a round (round_lock held) ----

    void look_at_descriptors()
    {
        bool changed = false;
        for (g_console* s : writing)
            if (s->b_rekind.exchange(false)) {
                s->look_again();
                changed = true;
            }
        g_console* o = made_out.load();
        g_console* e = made_err.load();
        if (changed && o != nullptr && e != nullptr)
            e->sink = same_file(o->fd, e->fd) ? o : e;
    }

    // The next unit of q before q.end, past the unused rests of the queue.
    static bool peek(thread_queue& q, unit_head& u, size_t& at)
    {
        while (q.taken < q.end) {
            at = size_t(q.taken % QUEUE_SIZE);
            if (QUEUE_SIZE - at >= sizeof u) {
                memcpy(&u, q.buf + at, sizeof u);
                if (!u.b_skip)
                    return true;
            }
            q.taken += QUEUE_SIZE - at;
        }
        return false;
    }

    // Every source with a unit queued goes on the heap, by its next number.
    void collect_all()
    {
        heap.clear();
        {
            std::lock_guard<std::mutex> held(list_lock);
            for (thread_queue* q : queues) {
                q->end = q->head.load();
                unit_head u{};
                size_t at = 0;
                if (peek(*q, u, at))
                    heap.push_back({u.seq, q});
            }
            writing.assign(streams.begin(), streams.end());
        }
        {
            std::lock_guard<std::mutex> held(overflow_lock);
            if (of_first != nullptr) {
                *taken_last = of_first;
                taken_last = of_last;
                of_first = nullptr;
                of_last = &of_first;
            }
        }
        if (taken_first != nullptr)
            heap.push_back({taken_first->seq, nullptr});
        std::make_heap(heap.begin(), heap.end(), later);
    }

    static bool later(const cursor& a, const cursor& b) { return a.seq > b.seq; }

    // Takes the next unit of the source c into its stream; the source goes
    // back on the heap with its next one.
    void take_from(const cursor& c, size_t& freed)
    {
        if (c.q != nullptr) {
            thread_queue& q = *c.q;
            unit_head u{};
            size_t at = 0;
            peek(q, u, at);  // the unit c stands for
            u.stream->sink->take_unit(*u.stream, q.buf + at + sizeof u, u.n);
            q.taken += unit_room(u.n);
            if (peek(q, u, at)) {
                heap.push_back({u.seq, &q});
                std::push_heap(heap.begin(), heap.end(), later);
            }
            return;
        }
        overflow_unit* o = taken_first;
        o->stream->sink->take_unit(*o->stream, o->bytes(), o->n);
        taken_first = o->next;
        if (taken_first == nullptr)
            taken_last = &taken_first;
        freed += o->n;
        free(o);
        if (taken_first != nullptr) {
            heap.push_back({taken_first->seq, nullptr});
            std::push_heap(heap.begin(), heap.end(), later);
        }
    }

    // The units in sequence order (a merge of the sources, each in order),
    // up to the first number not yet queued.
    size_t take_in_order()
    {
        size_t moved = 0, freed = 0, units_freed = 0;
        while (!heap.empty()) {
            const cursor c = heap.front();
            // (one given up for lost that comes after all is written late)
            if (c.seq > next_seq) {
                if (gap_since < 0)
                    gap_since = now_ms();
                if (now_ms() - gap_since < GAP_GIVE_UP_MS)
                    break;
                next_seq = c.seq;
            }
            gap_since = -1;
            std::pop_heap(heap.begin(), heap.end(), later);
            heap.pop_back();
            if (c.q == nullptr)
                ++units_freed;
            take_from(c, freed);
            if (c.seq == next_seq)
                ++next_seq;
            ++moved;
        }
        if (freed != 0) {
            std::lock_guard<std::mutex> held(overflow_lock);
            of_bytes -= freed;
            of_units.fetch_sub(units_freed);
        }
        return moved;
    }

    // Gives the queues their room back; forgets the queues of threads that
    // have ended once they are empty.
    void give_back()
    {
        std::lock_guard<std::mutex> held(list_lock);
        for (size_t i = 0; i < queues.size();) {
            thread_queue* q = queues[i];
            q->tail.store(q->taken, std::memory_order_release);
            if (q->b_orphan.load(std::memory_order_acquire) &&
                q->taken == q->head.load(std::memory_order_acquire)) {
                queues[i] = queues.back();
                queues.pop_back();
                drop_queue(q);
                continue;
            }
            ++i;
        }
    }

    // One write per ring that holds bytes; the descriptors that would block
    // are left in stalled.
    void write_rings()
    {
        stalled.clear();
        for (g_console* s : writing) {
            s->pull_lost();
            // an empty ring has room for the report of units dropped early
            if (s->lost != 0 && s->len == 0)
                s->append_unit(nullptr, 0);
            if (s->len == 0)
                continue;
            s->write_once(0);
            if (s->len != 0 && s->kind != KIND_PLAIN)
                if (stalled.size() < MAX_STREAMS)
                    stalled.push_back({s->wfd, POLLOUT, 0});
        }
    }

    result round()
    {
        collect_all();
        look_at_descriptors();
        const size_t moved = take_in_order();
        give_back();
        write_rings();
        return {moved, heap.size()};
    }

    // Anything queued that a round would take (round_lock held). The loads
    // are sequentially consistent: see thread_queue::put.
    bool pending()
    {
        if (of_units.load() != 0)
            return true;
        std::lock_guard<std::mutex> held(list_lock);
        for (thread_queue* q : queues)
            if (q->head.load() != q->taken)
                return true;
        return false;
    }

    // The print loop's sleep: until a descriptor that would block takes
    // bytes, the wake-up, or timeout_us (-1: no time-out).
    void sleep(int64_t timeout_us)
    {
        pollfd fds[MAX_STREAMS + 1];
        nfds_t n = 0;
        for (const pollfd& p : stalled)
            fds[n++] = p;
        fds[n++] = {wake_fd, POLLIN, 0};
        timespec ts{timeout_us / 1000000, long(timeout_us % 1000000) * 1000};
        int r = ppoll(fds, n, timeout_us < 0 ? nullptr : &ts, nullptr);
        if (r > 0 && (fds[n - 1].revents & POLLIN)) {
            uint64_t n;
            if (read(wake_fd, &n, sizeof n) < 0) {
                // EAGAIN: another read took it
            }
        }
    }

    void prepare()
    {
        if (wake_fd < 0)
            wake_fd = move_high(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    }

    void run()
    {
        prepare();
        b_printing = true;
        while (!b_stopping.load()) {
            const int64_t began = now_us();
            result r;
            {
                std::lock_guard<std::mutex> held(round_lock);
                r = round();
                if (r.moved == 0 && r.left == 0) {
                    // nothing to do: sleep until a caller wakes the loop
                    b_sleeping.store(true);
                    if (pending() || b_stopping.load())
                        b_sleeping = false;
                }
            }
            if (b_sleeping.load()) {
                // without a wake-up descriptor the loop looks now and then
                sleep(wake_fd < 0 ? 10000 : -1);
                b_sleeping = false;
                continue;
            }
            // while there is work, a round every ROUND_US: many units per write
            const int64_t left = g_console::ROUND_US - (now_us() - began);
            if (left > 0)
                sleep(left);
        }
        b_printing = false;
        b_stopping = false;
        // what was queued while the loop ended is written now; a caller that
        // queues later sees b_printing false and writes itself
        std::lock_guard<std::mutex> held(round_lock);
        round();
    }

    void stop()
    {
        b_stopping = true;
        wake();
    }
};

queue_owner::~queue_owner()
{
    b_queue_gone = true;
    if (q != nullptr)
        q->b_orphan.store(true, std::memory_order_release);
    q = nullptr;
}

// ---- one stream ----------------------------------------------------------

g_console::g_console(int fd_, size_t capacity)
    : fd(fd_), cap(capacity < MIN_CAPACITY ? MIN_CAPACITY : capacity)
{
    hub& h = hub::get();
    std::lock_guard<std::mutex> held(h.list_lock);
    h.streams.push_back(this);
}

g_console::~g_console()
{
    hub& h = hub::get();
    // this stream's units still queued go out (or are given up) first, so
    // that no queue holds a unit of a stream that has gone
    for (int i = 0; i < 1000; i++) {
        {
            std::lock_guard<std::mutex> held(h.round_lock);
            if (h.round().left == 0)
                break;
        }
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
    std::lock_guard<std::mutex> round(h.round_lock);
    {
        std::lock_guard<std::mutex> held(h.list_lock);
        h.streams.erase(std::remove(h.streams.begin(), h.streams.end(), this), h.streams.end());
    }
    close_own();
    if (ring != nullptr)
        munmap(ring, cap);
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

void g_console::run_printer()
{
    hub::get().run();
}

void g_console::prepare_printer()
{
    hub::get().prepare();
}

void g_console::stop_printer()
{
    hub::get().stop();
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

void g_console::close_own()
{
    if (wfd >= 0 && wfd != fd)
        ::close(wfd);
    wfd = -1;
}

// A terminal is written through a descriptor of our own that does not
// block, so the inherited descriptor's flags stay as they are: the same
// terminal opened again (not dup, which would share the flags). A pipe is
// not opened again, as a second writer would keep its reader from seeing
// the end when the process closes its standard descriptors.
void g_console::look_again()
{
    close_own();
    wfd = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        kind = KIND_PLAIN;  // the write then fails and the queue is discarded
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        kind = KIND_SOCKET;
        return;
    }
    const bool tty = S_ISCHR(st.st_mode) && isatty(fd);
    if (!S_ISFIFO(st.st_mode) && !tty) {
        kind = KIND_PLAIN;
        return;
    }
    kind = KIND_POLLED;
    if (!tty)
        return;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) {
        char name[256];
        if (ttyname_r(fd, name, sizeof name) == 0)
            own = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    if (own >= 0 && !same_file(own, fd)) {
        ::close(own);
        own = -1;
    }
    // without one, the terminal is polled and given little at a time
    if (own >= 0) {
        kind = KIND_OWN;
        wfd = move_high(own);
    }
}

void g_console::rekind()
{
    b_rekind = true;
    // a print loop looks at it in its next round; without one the next
    // unit, or finish(), does
}

// Round lock held. The bytes go behind what is queued, wrapping at cap.
void g_console::append(const char* p, size_t n)
{
    const size_t tail = (head + len) % cap;
    const size_t first = cap - tail < n ? cap - tail : n;
    memcpy(ring + tail, p, first);
    memcpy(ring, p + first, n - first);
    len += n;
}

// Round lock held. A unit goes in whole, after the report of the units
// dropped before it, or is dropped (false). A unit of no bytes only lets
// the report out.
bool g_console::append_unit(const char* p, size_t n)
{
    if (ring == nullptr)
        ring = map_ring(cap);
    char report[64];
    size_t rn = 0;
    if (lost != 0)
        rn = g_log_dropped_line(report, sizeof report, lost);
    if (ring == nullptr || rn + n > cap - len)
        return false;
    if (rn != 0) {
        append(report, rn);
        lost = 0;
    }
    if (n != 0)
        append(p, n);
    return true;
}

// Round lock held, on the stream whose ring takes units of from (itself,
// or the other stream on the same file).
void g_console::take_unit(g_console& from, const char* p, size_t n)
{
    from.pull_lost();
    // a full ring first gives the descriptor what it takes now: a unit is
    // dropped only when the descriptor does not keep up
    if (!append_unit(p, n) && !(len != 0 && kind != KIND_UNKNOWN && write_once(0) > 0 && append_unit(p, n))) {
        ++lost;
        from.lost_total.fetch_add(1, std::memory_order_relaxed);
    }
    // a file takes all at once: a long round writes as it goes, so that the
    // ring's pages in use stay few
    if (kind == KIND_PLAIN && len >= PLAIN_FLUSH)
        write_once(0);
}

// Round lock held: units dropped before they reached the ring are reported
// with those dropped there.
void g_console::pull_lost()
{
    if (lost_early.load(std::memory_order_relaxed) != 0)
        sink->lost += lost_early.exchange(0);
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

uint64_t g_console::last_number()
{
    return t_last_number;
}

bool g_console::put_right_after(uint64_t after, const char* p, size_t n)
{
    hub& h = hub::get();
    if (after == NO_UNIT || !h.queue_unit_after(after, this, p, n))
        return false;
    h.hand_over();
    return true;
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
    hub& h = hub::get();
    const bool ok = h.queue_unit(this, p, n, marker, mn);
    if (!ok) {
        lost_early.fetch_add(1, std::memory_order_relaxed);
        lost_total.fetch_add(1, std::memory_order_relaxed);
    }
    h.hand_over();
    return ok ? int(n + mn) : -1;
}

// Round lock held: one write of what the ring holds; a polled descriptor,
// which takes at most PIPE_BUF bytes a write, gets a few while it has room.
// The bytes written, or the result of the write that took nothing.
long g_console::write_once(int wait_ms)
{
    long w = 0, total = 0;
    for (int i = 0; i < (kind == KIND_POLLED ? POLLED_WRITES : 1) && len != 0; i++) {
        iovec iov[2];
        const int pieces = queue_pieces(iov, ring, cap, head, len, kind == KIND_POLLED ? PIPE_BUF : len);
        w = write_round(iov, pieces, i == 0 ? wait_ms : 0);
        consume(w);
        if (w < 0)
            break;
        total += w;
    }
    return total > 0 ? total : w;
}

// Round lock held: w is the result of a write round.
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
        append_unit(nullptr, 0);  // the report goes out as soon as there is room
}

// One write of the pieces. A descriptor that is neither a plain file nor
// our own non-blocking one is polled first; only finish() waits there.
long g_console::write_round(const iovec* iov, int pieces, int wait_ms)
{
    if (kind != KIND_PLAIN && !writable(wfd, wait_ms))
        return WOULD_BLOCK;
    for (;;) {
        ssize_t w;
        if (kind == KIND_SOCKET) {
            msghdr m{};
            m.msg_iov = const_cast<iovec*>(iov);
            m.msg_iovlen = size_t(pieces);
            w = sendmsg(wfd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            w = writev(wfd, iov, pieces);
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
    hub& h = hub::get();
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        int wait_fd = -1;
        {
            std::lock_guard<std::mutex> held(h.round_lock);
            const hub::result r = h.round();
            g_console* w = sink->len != 0 ? sink : len != 0 ? this : nullptr;
            if (w == nullptr && r.left == 0)
                return true;
            if (now_ms() >= deadline)
                return false;
            if (w != nullptr && w->kind != KIND_PLAIN)
                wait_fd = w->wfd;
        }
        // the wait is outside the round lock, which callers may need
        const int64_t left = deadline - now_ms();
        const int step = int(left < 50 ? (left > 0 ? left : 0) : 50);
        if (wait_fd >= 0) {
            writable(wait_fd, step);
        } else {
            timespec ts{0, 1000000};
            nanosleep(&ts, nullptr);
        }
    }
}

size_t g_console::queued()
{
    std::lock_guard<std::mutex> held(hub::get().round_lock);
    return len + (sink != this ? sink->len : 0);
}

uint64_t g_console::dropped()
{
    return lost_total.load();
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

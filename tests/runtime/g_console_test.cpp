/* g_console_test.cpp -- error reports, duration formats, wide and byte
 * units on one stream, compared byte for byte. */
#include "runtime/g_console.h"

#include <fcntl.h>
#include <algorithm>
#include <poll.h>
#include <termios.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/g_print_thread.h"

namespace {

// Collects one child run. The status stays -1 when a temp file cannot be made, fork() fails or a
// signal ends the child, so a test that expects 0 fails in those cases too.
struct captured {
    int status = -1;  // exit status of the child; body's result when it ran
    std::string out, err;
};

// A file that cannot be opened reads as empty text. Binary mode and the counted append keep zero
// bytes, which one of the rows below prints.
std::string slurp(const char* path) {
    std::string s;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// Runs body in a child whose stdout and stderr are fresh streams (no
// orientation yet) on temp files; body returns 0 when its own checks held.
captured capture(const std::function<int()>& body) {
    // mkstemp() writes the final name into the array, so it must be a writable copy of the
    // template. The name is used again by freopen(), slurp() and unlink().
    char out_path[] = "/tmp/g_console_out_XXXXXX";
    char err_path[] = "/tmp/g_console_err_XXXXXX";
    int fo = mkstemp(out_path), fe = mkstemp(err_path);
    captured c;
    if (fo < 0 || fe < 0) return c;
    ::close(fo);
    ::close(fe);
    // Text still buffered here would be copied into the child by fork() and written a second time
    // when the child reopens or flushes its streams.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // a stuck child dies instead of hanging the test
        // Exit code 100 tells a failed set-up apart from the 0 or 1 that the bodies return.
        if (freopen(out_path, "w", stdout) == nullptr || freopen(err_path, "w", stderr) == nullptr)
            _exit(100);
        int r = body();
        fflush(stdout);
        fflush(stderr);
        // _exit() skips the exit handlers and static destructors inherited from the test process.
        // It also skips the stdio flush, hence the two fflush() calls before it.
        _exit(r);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) c.status = WEXITSTATUS(status);
    c.out = slurp(out_path);
    c.err = slurp(err_path);
    unlink(out_path);
    unlink(err_path);
    return c;
}

// Reads back a file that was written through the same descriptor. The writes left the shared
// offset at the end, so without the seek to 0 nothing would be read.
std::string slurp_fd(int fd) {
    std::string s;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    return s;
}

// Expected second line of a report, with the number shown as unsigned and the text from the same
// strerror() the process uses. For 24 it gives "   ^ERROR: 24, Too many open files" and an empty
// line.
std::string error_line(int err) {
    return "   ^ERROR: " + std::to_string(static_cast<unsigned>(err)) + ", " + strerror(err) + "\n\n";
}

}  // namespace

TEST(GConsole, ErrorReportsByteForByte) {
    struct row {
        const char* what;
        int (*print)(int, const wchar_t*);
        int err;
        const wchar_t* text;
        std::string out, err_out;
    };
    const row rows[] = {
        {"inline, no text", print_format_inline, 24, nullptr, "   ^ERROR: 24, Too many open files\n\n", ""},
        {"inline, thread creation", print_format_inline, EAGAIN,
         L"CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)",
         std::string("CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)\n").append(error_line(EAGAIN)), ""},
        {"inline, empty text gives an empty line", print_format_inline, 104, L"",
         std::string("\n").append(error_line(104)), ""},
        {"inline, -1 as unsigned with the unknown text", print_format_inline, -1, L"x",
         std::string("x\n   ^ERROR: 4294967295, ").append(strerror(-1)).append("\n\n"), ""},
        {"stderr only", print_format_stderr, 12, L"!! _aligned_malloc() failed to allocate RAM!", "",
         "!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: 12, Cannot allocate memory\n\n"},
        {"message in one piece", print_format_message, 2, L"open: ", "2 open: No such file or directory", ""},
    };
    for (const row& r : rows) {
        // The print functions must hand back the error they were given. The comparison is made
        // inside the child because an exit status keeps just 8 bits: -1 would arrive as 255.
        captured c = capture([&] { return r.print(r.err, r.text) == r.err ? 0 : 1; });
        EXPECT_EQ(c.status, 0) << r.what << ": result is not err";
        EXPECT_EQ(c.out, r.out) << r.what;
        EXPECT_EQ(c.err, r.err_out) << r.what;
    }
}

TEST(GConsole, DurationFormats) {
    const uint64_t hour = 3600000;
    struct row {
        uint64_t ms;
        std::string full, brief;
    };
    // The largest unit that is not zero picks the format, and its number is padded to two places.
    // 3723004 ms is 1 h, 2 min, 3 s and 4 ms, hence " 1:02:03.004". The choice follows the wrap of
    // the hours: 65536 h plus 61234 ms prints as 1:01.234 in the minutes format, while 65537 h
    // prints as one hour.
    const row rows[] = {
        {0, " 0.000 s ", " 0.0 "},
        {1234, " 1.234 s ", " 1.2 "},
        {1299, " 1.299 s ", " 1.2 "},  // tenths truncated
        {59999, "59.999 s ", "59.9 "},
        {60000, " 1:00.000 [mm:ss.ms]", " 1:00.0 "},
        {61234, " 1:01.234 [mm:ss.ms]", " 1:01.2 "},
        {hour - 1, "59:59.999 [mm:ss.ms]", "59:59.9 "},
        {3723004, " 1:02:03.004 [hh:mm:ss.ms]", " 1:02:03.0 "},
        {10 * hour + 5, "10:00:00.005 [hh:mm:ss.ms]", "10:00:00.0 "},
        {65536 * hour, " 0.000 s ", " 0.0 "},  // 16-bit hour count wraps to 0
        {65536 * hour + 61234, " 1:01.234 [mm:ss.ms]", " 1:01.2 "},
        {65537 * hour, " 1:00:00.000 [hh:mm:ss.ms]", " 1:00:00.0 "},
    };
    for (const row& r : rows) {
        // The returned count has to cover the whole text, padding and trailing blank included. A
        // wrong count shows in the child's status, wrong text in the captured output.
        captured full = capture([&] { return print_time(r.ms) == static_cast<int>(r.full.size()) ? 0 : 1; });
        EXPECT_EQ(full.status, 0) << r.ms << ": wrong count";
        EXPECT_EQ(full.out, r.full) << r.ms;
        captured brief =
            capture([&] { return print_time_short(r.ms) == static_cast<int>(r.brief.size()) ? 0 : 1; });
        EXPECT_EQ(brief.status, 0) << r.ms << ": wrong count";
        EXPECT_EQ(brief.out, r.brief) << r.ms;
    }
}

TEST(GConsole, WideAndBytesShareStdout) {
    const std::string long_text(3000, 'x');
    struct row {
        const char* what;
        std::function<void()> body;
        std::string out;
    };
    g_console& out = g_console::out();
    // A stdio stream takes a wide or byte orientation from its first use and then refuses the
    // other kind. These rows mix both kinds in either order, so they would lose text if the
    // console printed through stdout's FILE.
    const row rows[] = {
        {"wide first",
         [&] {
             out.print(L"wide 1\n");
             out.print_bytes("bytes %d\n", 2);
             out.print(L"wide %d\n", 3);
             out.print_bytes("bytes 4");
         },
         "wide 1\nbytes 2\nwide 3\nbytes 4"},
        {"bytes first, then an error report",
         [&] {
             out.print_bytes("%s:%u\n", "bytes", 1u);
             print_format_inline(24, L"wide");
             out.print_bytes("end\n");
         },
         "bytes:1\nwide\n" + error_line(24) + "end\n"},
        {"bytes that the locale cannot convert pass unchanged",
         [&] {
             out.print(L"w ");
             // C3 A9 is a valid UTF-8 pair, FF can never occur in UTF-8 and 01 is a control
             // character. Byte output must pass them all on without any conversion.
             out.print_bytes("\xC3\xA9\xFF\x01 %s\n", "GET /");
         },
         "w \xC3\xA9\xFF\x01 GET /\n"},
        {"wide text is UTF-8 in the C locale",
         [&] { out.print(L"%ls|%lc\n", L"\u00e9\u4e2d", L'\U0001F600'); },
         "\xC3\xA9\xE4\xB8\xAD|\xF0\x9F\x98\x80\n"},
        {"longer than the stack buffers",
         [&] {
             std::wstring wide(3000, L'y');
             out.print(L"<");
             // This makes 3000 + 1 + 3000 = 6001 bytes in a single call, and the wide call after
             // it adds 3001 characters.
             out.print_bytes("%s|%s", long_text.c_str(), long_text.c_str());
             out.print(L"%ls>", wide.c_str());
         },
         "<" + long_text + "|" + long_text + std::string(3000, 'y') + ">"},
        {"unformatted bytes with a zero inside",
         [&] {
             // The length is passed explicitly, so the zero counts as data. The expected string is
             // built with its length 4 for the same reason, as a plain C string would end after
             // the "a".
             out.put("a\0b", 3);
             out.print(L"c");
         },
         std::string("a\0bc", 4)},
    };
    for (const row& r : rows) {
        captured c = capture([&] {
            r.body();
            // the console never goes through stdio
            return fwide(stdout, 0) == 0 ? 0 : 1;
        });
        EXPECT_EQ(c.status, 0) << r.what;
        EXPECT_EQ(c.out, r.out) << r.what;
        EXPECT_EQ(c.err, "") << r.what;
    }
}

TEST(GConsole, PrintReportsItsLength) {
    captured c = capture([] {
        g_console& out = g_console::out();
        // Byte calls count bytes, but the wide call counts characters: its two characters leave as
        // three bytes, since the accented letter takes two in UTF-8.
        return out.print_bytes("%05d|", 42) == 6 && out.put("xy", 2) == 2 && out.print(L"\u00e9!") == 2
                   ? 0
                   : 1;
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "00042|xy\xC3\xA9!");
}

// Lines of several threads, wide and bytes mixed: each line arrives whole,
// and each thread's lines keep their order.
TEST(GConsole, ThreadsKeepWholeLinesInOrder) {
    constexpr int threads = 4, lines = 200;
    captured c = capture([] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([t] {
                for (int i = 0; i < lines; i++) {
                    if (i % 2) g_console::out().print(L"t%d line %d wide\n", t, i);
                    else g_console::out().print_bytes("t%d line %d bytes\n", t, i);
                }
            });
        for (auto& th : ts) th.join();
        return 0;
    });
    ASSERT_EQ(c.status, 0);
    std::vector<int> next(threads, 0);
    std::istringstream in(c.out);
    std::string line;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        char kind[8] = {};
        // The width 7 leaves room for the terminating NUL in kind[8]. Two lines run together or
        // torn apart fail here or in the comparisons below.
        ASSERT_EQ(sscanf(line.c_str(), "t%d line %d %7s", &t, &i, kind), 3) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        // next[t] is the line number due from thread t. A lost, repeated or swapped line breaks
        // the count at once; lines missing at the end show in the final loop.
        EXPECT_EQ(i, next[t]) << line;
        EXPECT_STREQ(kind, i % 2 ? "wide" : "bytes") << line;
        next[t] = i + 1;
    }
    for (int t = 0; t < threads; t++) EXPECT_EQ(next[t], lines) << t;
}

TEST(GConsole, RedirectStdoutToStderr) {
    captured c = capture([] {
        g_console::out().print_bytes("before\n");
        // A result of 1 means success here. The same console object must then write to stderr,
        // while what it printed earlier stays in the old stdout.
        if (redirect_stdout_to_stderr() != 1) return 1;
        g_console::out().print_bytes("after\n");
        return 0;
    });
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "before\n");
    EXPECT_EQ(c.err, "after\n");
}

namespace {

// Everything readable from fd until its writer closes, read on a thread.
struct drain_thread {
    // Declared before the thread because members are constructed in this order: the thread starts
    // appending at once and needs a finished string.
    std::string text;
    std::thread t;
    explicit drain_thread(int fd)
        : t([this, fd] {
              char buf[4096];
              for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
          }) {}
    // Returns after the read loop has seen the end of the stream, so the caller must first close
    // every copy of the writing end or this waits for good. The text may not be touched before the
    // join.
    std::string join() {
        t.join();
        return text;
    }
};

// A connected pair whose writing end takes little before it would block.
bool small_pair(bool socket, int fds[2]) {
    if (socket) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
        int size = 4096;
        // The kernel may round this size, and the pipe's below, to a value of its own. The test
        // therefore works from the count of dropped units, not from a computed capacity.
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        // fds[0] reads, fds[1] writes, as with a pipe
        return true;
    }
    if (pipe(fds) != 0) return false;
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    return true;
}

}  // namespace

// Nobody reads: units beyond what the descriptor and the queue hold are
// dropped whole and counted, no call waits, and once the reader comes the
// kept units leave in order, then one report, then the next unit.
TEST(GConsole, StalledReaderDropsWholeUnitsAndReportsThem) {
    for (bool socket : {false, true}) {
        const char* what = socket ? "socket pair" : "pipe";
        int fds[2];
        ASSERT_TRUE(small_pair(socket, fds)) << what;
        constexpr int units = 400;
        std::vector<std::string> sent;
        {
            g_console c(fds[1], 1024);
            for (int i = 0; i < units; i++) {
                // Starting at 1000 keeps the number at four digits, so each unit is exactly 5 + 4
                // + 90 + 1 = 100 bytes. The 400 units make 40000 bytes, far more than the
                // 1024-byte queue and the small descriptor buffer take.
                sent.push_back("unit " + std::to_string(1000 + i) + std::string(90, '.') + "\n");
                c.put(sent.back().data(), sent.back().size());
            }
            const uint64_t dropped = c.dropped();
            EXPECT_GT(dropped, 0u) << what;
            EXPECT_GT(c.queued(), 0u) << what;
            // With a time of 0 there is no waiting, and as nobody reads yet the queue cannot
            // empty, so the answer must be false.
            EXPECT_FALSE(c.finish(0)) << what;
            drain_thread reader(fds[0]);
            EXPECT_TRUE(c.finish(10000)) << what;
            c.print_bytes("after\n");
            EXPECT_TRUE(c.finish(10000)) << what;
            EXPECT_EQ(c.dropped(), dropped) << what;
            // O_NONBLOCK belongs to the open file description, which other descriptors and
            // processes may share, so setting it here would change their writes as well.
            int flags = fcntl(fds[1], F_GETFL);
            EXPECT_EQ(flags & O_NONBLOCK, 0) << what << ": the descriptor's flags were changed";
            ::close(fds[1]);
            const std::string got = reader.join();
            std::string want;
            // Nothing is read while the units are put, so space never comes back and the units
            // kept are the first ones. With 300 dropped, units 0 to 99 arrive, then the report of
            // 300, then "after".
            const size_t kept = units - size_t(dropped);
            for (size_t i = 0; i < kept; i++) want += sent[i];
            want += "!! console: " + std::to_string(dropped) + " lines dropped\n";
            want += "after\n";
            EXPECT_EQ(got, want) << what;
        }
        ::close(fds[0]);
    }
}

TEST(GConsole, OverlongUnitIsCutWithAMarker) {
    const std::string bytes(1000, 'x');
    const std::wstring wide(20000, L'y');
    struct row {
        const char* what;
        size_t capacity;
        std::function<int(g_console&)> print;
        std::string out;
    };
    // A queue of 256 bytes keeps 192 bytes of an overlong unit, which leaves 64 for the marker. In
    // the formatted row the "<" counts too, so 191 x follow it and the ">" is lost. The wide row
    // is cut by its own line limit although the queue of 1 MiB would hold all 20000 characters.
    const row rows[] = {
        {"bytes beyond the queue", 256, [&](g_console& c) { return c.put(bytes.data(), bytes.size()); },
         std::string(192, 'x') + "\n!! console: line cut after 192 bytes\n"},
        {"formatted bytes beyond the queue", 256,
         [&](g_console& c) { return c.print_bytes("<%s>", bytes.c_str()); },
         std::string("<").append(191, 'x').append("\n!! console: line cut after 192 bytes\n")},
        {"wide line beyond its limit", 1 << 20, [&](g_console& c) { return c.print(L"%ls", wide.c_str()); },
         std::string(g_console::WIDE_LINE_MAX - 1, 'y') + "\n!! console: line cut after 16383 bytes\n"},
        {"a line that fits is whole", 256, [&](g_console& c) { return c.put(bytes.data(), 100); },
         std::string(100, 'x')},
    };
    for (const row& r : rows) {
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        {
            // The console borrows the descriptor of f. The inner block ends its life before the
            // file is rewound, read and closed.
            g_console c(fileno(f), r.capacity);
            EXPECT_GT(r.print(c), 0) << r.what;
            EXPECT_TRUE(c.finish(1000)) << r.what;
            // A cut unit does not count as dropped, since its beginning and the marker were
            // written.
            EXPECT_EQ(c.dropped(), 0u) << r.what;
        }
        EXPECT_EQ(slurp_fd(fileno(f)), r.out) << r.what;
        fclose(f);
    }
}

// A descriptor that refuses bytes loses what it was given, nothing more:
// the call returns, nothing stays queued, and another stream is untouched.
TEST(GConsole, FailedWritesCostOnlyTheirOwnStream) {
    // Writing to a pipe without a reader raises SIGPIPE, which would end the whole test process.
    // When ignored, the write fails with EPIPE instead. The setting lasts beyond this test.
    signal(SIGPIPE, SIG_IGN);
    struct row {
        const char* what;
        std::function<int()> open_bad;
    };
    // Three ways for a write to fail: no space, no reader and no such descriptor. The last row
    // first checks that 1000 is not open and otherwise falls back to -1, which is invalid as well.
    const row rows[] = {
        {"full device", [] { return open("/dev/full", O_WRONLY); }},
        {"reader gone",
         [] {
             int p[2];
             if (pipe(p) != 0) return -1;
             ::close(p[0]);
             return p[1];
         }},
        {"closed descriptor", [] { return fcntl(1000, F_GETFD) == -1 ? 1000 : -1; }},
    };
    for (const row& r : rows) {
        const int bad_fd = r.open_bad();
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        std::string want;
        {
            g_console bad(bad_fd, 4096), good(fileno(f), 4096);
            for (int i = 0; i < 50; i++) {
                // The result is the length of the text even though its bytes are lost: "bad 7"
                // with its newline is 6, "bad 10" is 7.
                EXPECT_EQ(bad.print(L"bad %d\n", i), i < 10 ? 6 : 7) << r.what;
                EXPECT_EQ(bad.queued(), 0u) << r.what;
                good.print(L"good %d\n", i);
                want += "good " + std::to_string(i) + "\n";
            }
            EXPECT_TRUE(bad.finish(100)) << r.what;
        }
        EXPECT_EQ(slurp_fd(fileno(f)), want) << r.what;
        fclose(f);
        // 1000 was never opened by this test, so there is nothing to close for it.
        if (bad_fd >= 0 && bad_fd != 1000) ::close(bad_fd);
    }
}

// The print loop on the console's print thread while it lives.
struct printer_thread {
    printer_thread() { EXPECT_EQ(g_print_thread::init_print(0), 0u); }
    ~printer_thread() { g_print_thread::end_print(); }
};

// 32 threads print at once while a reader drains the pipe and another
// thread finishes the stream now and then, each caller writing its own
// units or the print loop writing them all: every line arrives whole, in
// its thread's order, and none is dropped.
TEST(GConsole, ThirtyTwoThreadsOnOnePipe) {
    for (bool printer : {false, true}) {
        constexpr int threads = 32, lines = 400;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        drain_thread reader(fds[0]);
        {
            std::unique_ptr<printer_thread> loop(printer ? new printer_thread : nullptr);
            g_console c(fds[1], 1 << 20);
            std::atomic<bool> done{false};
            std::thread finisher([&] {
                while (!done) c.finish(5);
            });
            std::vector<std::thread> ts;
            for (int t = 0; t < threads; t++)
                ts.emplace_back([&c, t] {
                    for (int i = 0; i < lines; i++) {
                        if (i % 2) c.print(L"t%02d line %04d\n", t, i);
                        else c.print_bytes("t%02d line %04d\n", t, i);
                    }
                });
            for (auto& th : ts) th.join();
            done = true;
            finisher.join();
            EXPECT_TRUE(c.finish(10000)) << printer;
            EXPECT_EQ(c.dropped(), 0u) << printer;
        }
        ::close(fds[1]);
        const std::string got = reader.join();
        ::close(fds[0]);
        std::vector<int> next(threads, 0);
        std::istringstream in(got);
        std::string line;
        while (std::getline(in, line)) {
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(line.c_str(), "t%d line %d", &t, &i), 2) << line;
            ASSERT_TRUE(t >= 0 && t < threads) << line;
            EXPECT_EQ(i, next[t]) << line;
            next[t] = i + 1;
        }
        for (int t = 0; t < threads; t++) EXPECT_EQ(next[t], lines) << t << " printer " << printer;
    }
}

// Lines that threads print in turn, each after it has seen the other's
// line printed, come out in that order: the order between threads is kept,
// also by the print loop, which takes each thread's queue separately.
TEST(GConsole, LinesOfThreadsInTurnKeepTheirOrder) {
    for (bool printer : {false, true}) {
        constexpr int turns = 2000;
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        {
            std::unique_ptr<printer_thread> loop(printer ? new printer_thread : nullptr);
            g_console c(fileno(f), 1 << 20);
            std::atomic<int> turn{0};
            auto player = [&](int me) {
                for (int i = me; i < turns; i += 2) {
                    while (turn.load() != i) std::this_thread::yield();
                    c.print_bytes("turn %04d\n", i);
                    turn = i + 1;
                }
            };
            std::thread a(player, 0), b(player, 1);
            a.join();
            b.join();
            EXPECT_TRUE(c.finish(10000)) << printer;
        }
        std::string want;
        for (int i = 0; i < turns; i++) {
            char line[16];
            snprintf(line, sizeof line, "turn %04d\n", i);
            want += line;
        }
        EXPECT_EQ(slurp_fd(fileno(f)), want) << printer;
        fclose(f);
    }
}

// A unit put right after another is queued only while nothing, of any
// thread or stream, came between; otherwise nothing of it is left behind.
// Many threads race to complete their own open line, as the slots' status
// lines do: every completion must sit right behind its own line.
TEST(GConsole, PutRightAfterOnlyDirectlyBehindItsUnit) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    constexpr int threads = 8, lines = 500;
    std::atomic<int> completed{0};
    {
        printer_thread loop;
        g_console c(fileno(f), 1 << 22);
        EXPECT_FALSE(c.put_right_after(g_console::NO_UNIT, "x\n", 2));
        // "<T:N" left open, then ">T" right behind it, or a line feed anywhere
        auto player = [&](int me) {
            for (int i = 0; i < lines; i++) {
                c.print_bytes("<%d:%03d", me, i);
                const uint64_t mine = g_console::last_number();
                char word[8];
                const int n = snprintf(word, sizeof word, ">%d\n", me);
                if (c.put_right_after(mine, word, size_t(n)))
                    ++completed;
                else
                    c.put("\n", 1);
            }
        };
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++) ts.emplace_back(player, t);
        for (auto& t : ts) t.join();
        // once another unit is queued, the number is behind it for good
        c.print_bytes("<9:000");
        const uint64_t last = g_console::last_number();
        c.put("\n", 1);
        EXPECT_FALSE(c.put_right_after(last, ">9\n", 3));
        EXPECT_TRUE(c.finish(10000));
    }
    const std::string out = slurp_fd(fileno(f));
    fclose(f);
    size_t words = 0;
    for (size_t at = out.find('>'); at != std::string::npos; at = out.find('>', at + 1)) {
        ++words;
        // the unit right before the word is the same thread's open one
        ASSERT_GE(at, 6u);
        EXPECT_EQ(out[at - 6], '<') << out.substr(at - 6, 9);
        EXPECT_EQ(out[at - 5], out[at + 1]) << out.substr(at - 6, 9);
    }
    EXPECT_EQ(words, size_t(completed.load()));
    EXPECT_GT(completed.load(), 0);
    EXPECT_EQ(out.find(">9"), std::string::npos);
    EXPECT_EQ(size_t(std::count(out.begin(), out.end(), '<')), size_t(threads * lines + 1));
}

// A pseudo-terminal in raw mode: the writing end (the slave) and the end a
// terminal emulator reads (the master).
struct pty_pair {
    int master = -1, slave = -1;
    pty_pair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_WRONLY | O_NOCTTY);
        termios t{};
        if (slave >= 0 && tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
    }
    ~pty_pair() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

// A terminal whose reader is slow (256 bytes every 50 ms, like a slow link)
// or has stopped: no print call waits for it, the terminal's own descriptor
// keeps its flags, and once the reader keeps up everything kept arrives in
// order. Without a print loop each caller writes, so this is the caller's
// own path.
TEST(GConsole, SlowOrStoppedTerminalNeverHoldsACaller) {
    for (bool stopped : {false, true}) {
        pty_pair tty;
        ASSERT_GE(tty.slave, 0);
        // 0: stopped, 1: slow, 2: as fast as it can
        std::atomic<int> reading{stopped ? 0 : 1};
        std::atomic<bool> done{false};
        std::string got;
        std::atomic<size_t> got_n{0};  // got's size, for the waiting test thread
        std::thread reader([&] {
            char buf[256];
            while (!done) {
                if (reading == 0) {
                    usleep(10 * 1000);
                    continue;
                }
                pollfd pf{tty.master, POLLIN, 0};
                if (poll(&pf, 1, 50) <= 0) continue;
                ssize_t n = read(tty.master, buf, sizeof buf);
                if (n > 0) got.append(buf, size_t(n));
                got_n = got.size();
                if (reading == 1) usleep(50 * 1000);
            }
        });
        std::string want;
        int64_t spent_us = 0;  // in print calls, all together
        {
            g_console c(tty.slave, 1 << 20);
            // more than the terminal holds, so that it is full while it is written
            for (int i = 0; i < 2000; i++) {
                const std::string line = "line " + std::to_string(1000 + i) + std::string(60, '-') + "\n";
                want += line;
                const auto t0 = std::chrono::steady_clock::now();
                c.put(line.data(), line.size());
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - t0).count();
                spent_us += us;
                // over a second, so that the reader takes a little now and then
                usleep(500);
            }
            EXPECT_EQ(fcntl(tty.slave, F_GETFL) & O_NONBLOCK, 0) << "the terminal's flags were changed";
            EXPECT_GT(c.queued(), 0u) << stopped;
            reading = 2;
            EXPECT_TRUE(c.finish(30000)) << stopped;
            EXPECT_EQ(c.dropped(), 0u) << stopped;
        }
        for (int i = 0; i < 200 && got_n < want.size(); i++) usleep(50 * 1000);
        done = true;
        reader.join();
        EXPECT_LT(spent_us, 200 * 1000) << "print calls waited for the terminal, stopped " << stopped;
        EXPECT_EQ(got, want) << stopped;
    }
}

// exit() writes what a stalled standard output still holds once its reader
// comes back, and gives up after a bounded wait when the reader never does.
TEST(GConsole, ExitFinishesTheQueue) {
    for (bool reader_comes : {true, false}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        // The child leaves through exit(), which flushes stdio. Text inherited in the buffer would
        // end up in the pipe and spoil the comparison.
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            // Descriptor 1 has just been replaced by the pipe, so this comes after dup2() and
            // before the first print.
            g_console::out().rekind();
            for (int i = 0; i < 100; i++) g_console::out().print(L"line %03d%ls\n", i, std::wstring(90, L'.').c_str());
            // exit() and not _exit(), because the queue is written during normal process exit. The
            // argument is evaluated before that, so it still sees the stalled queue: 100 lines of
            // 99 bytes are 9900, more than the 4096-byte pipe holds.
            exit(g_console::out().queued() > 0 ? 0 : 3);  // 3: the test proves nothing
        }
        ::close(fds[1]);
        std::string got;
        if (reader_comes) {
            // Gives the child time to fill the pipe and reach exit() before anything is read. In
            // the other run the parent keeps the reading end open without reading, so the child
            // meets a full pipe and not a broken one.
            usleep(300 * 1000);
            char buf[4096];
            for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
        }
        int status = -1;
        // Polls for up to 200 * 50 ms = 10 s, so a child that hangs in exit() cannot hang the
        // test.
        for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(50 * 1000);
        // 0 means the child is still running. If the loop has already collected it, this call
        // returns -1 and leaves status as it was.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "exit did not end with the reader " << (reader_comes ? "back" : "gone");
        }
        ::close(fds[0]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << reader_comes << " status " << status;
        if (reader_comes) {
            std::string want;
            for (int i = 0; i < 100; i++) {
                char line[16];
                snprintf(line, sizeof line, "line %03d", i);
                want += line + std::string(90, '.') + "\n";
            }
            EXPECT_EQ(got, want);
        }
    }
}

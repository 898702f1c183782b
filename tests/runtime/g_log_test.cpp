/* g_log_test.cpp -- the records of the console in the terminal and in the
 * journal format, byte for byte: units of every kind and priority, a
 * client's message, the error reports and the console's own reports. */
#include "runtime/g_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "runtime/g_console.h"

namespace {

// Sets the format for one test body and puts the terminal format back.
struct format_scope {
    // The destructor always restores the terminal format, not the format that was set before.
    // Scopes must therefore not be nested: when the inner one ends, the rest of the outer one
    // would run in terminal format.
    explicit format_scope(g_log_format f) { g_log_set_format(f); }
    ~format_scope() { g_log_set_format(G_LOG_TERMINAL); }
};

// Reads the whole file from its start to the end of file or the first read error. The bytes are
// appended by count, so a NUL in a record survives.
std::string slurp_fd(int fd)
{
    std::string s;
    char buf[4096];
    // The descriptor shares its file offset with whoever wrote through it, a forked child's
    // duplicate included. After the writes it stands at the end, and without this rewind the first
    // read would return nothing.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, size_t(n));
    return s;
}

// What fn wrote on a stream of its own (capacity bytes) in format f.
std::string record(g_log_format f, size_t capacity, const std::function<void(g_console&)>& fn)
{
    // Set before the console is made and kept until after it is gone, so the whole life of the
    // console falls within one format.
    format_scope scope(f);
    FILE* tmp = tmpfile();
    if (tmp == nullptr)
        return "(no temporary file)";
    {
        // The inner block ends the console before the file is read and closed, so nothing can be
        // written to the descriptor after fclose().
        g_console c(fileno(tmp), capacity);
        fn(c);
        // Gives queued output the chance to reach the file before it is read back.
        c.finish(1000);
    }
    std::string s = slurp_fd(fileno(tmp));
    fclose(tmp);
    return s;
}

// One unit and the exact bytes expected of it in each format. The expected texts are std::string
// so that they can hold NUL bytes.
struct row {
    const char* what;
    std::function<void(g_console&)> print;
    std::string terminal, journal;
};

// Runs each row's print twice, once per format, each time on a new console and file, so an open
// line left by one run cannot change the next. The default capacity is far above the length of the
// units in these tables; a test of cutting passes a small one.
void check_rows(const row* rows, size_t n, size_t capacity = 65536)
{
    for (size_t i = 0; i < n; ++i) {
        const row& r = rows[i];
        EXPECT_EQ(record(G_LOG_TERMINAL, capacity, r.print), r.terminal) << r.what << " (terminal)";
        EXPECT_EQ(record(G_LOG_JOURNAL, capacity, r.print), r.journal) << r.what << " (journal)";
    }
}

// Takes the system's own wording instead of a fixed text, and copies it, since a later strerror()
// call may overwrite the buffer it returned.
std::string error_text(int err)
{
    return strerror(err);
}

}  // namespace

TEST(GLog, PrefixesFollowTheFormat)
{
    struct {
        g_log_priority p;
        const char* journal;
    } rows[] = {{G_LOG_ERR, "<3>"}, {G_LOG_WARNING, "<4>"}, {G_LOG_INFO, "<6>"}, {G_LOG_DEBUG, "<7>"}};
    for (const auto& r : rows) {
        // Runs outside any scope, so from the second row on it also checks that the scope of the
        // previous row put the terminal format back.
        EXPECT_STREQ(g_log_prefix(r.p), "") << r.journal;
        format_scope journal(G_LOG_JOURNAL);
        EXPECT_STREQ(g_log_prefix(r.p), r.journal);
    }
}

// The units the system writes, as each format holds them: the terminal keeps
// every byte; the journal makes whole lines with their priority, without
// carriage returns, trailing blanks, empty lines or control bytes.
TEST(GLog, UnitsInBothFormats)
{
    const row rows[] = {
        {"open status line: the journal ends it",
         [](g_console& c) {
             // The final %ls is empty here, so the text ends in two blanks and no line feed. The
             // terminal record keeps both blanks; the journal record drops them with the leading
             // carriage return and adds the line feed.
             c.print(G_LOG_INFO, L"\r:: SYN from %s  :: server_%02u.working  active %02u/%02u  %ls",
                     "127.0.0.1:40000", 3u, 1u, 32u, L"");
         },
         "\r:: SYN from 127.0.0.1:40000  :: server_03.working  active 01/32  ",
         "<6>:: SYN from 127.0.0.1:40000  :: server_03.working  active 01/32\n"},
        {"status line with its word",
         [](g_console& c) {
             c.print(G_LOG_INFO, L"\r:: SYN from %s  :: server_%02u.working  active %02u/%02u  %ls",
                     "[::1]:40001", 0u, 2u, 32u, L"WSS");
         },
         "\r:: SYN from [::1]:40001  :: server_00.working  active 02/32  WSS",
         "<6>:: SYN from [::1]:40001  :: server_00.working  active 02/32  WSS\n"},
        {"fin line behind an open line: no empty lines in a journal",
         [](g_console& c) { c.print(L"%ls:: server_%02u.fin  active %02u/%02u\n", L"\n\n", 3u, 0u, 32u); },
         "\n\n:: server_03.fin  active 00/32\n", "<6>:: server_03.fin  active 00/32\n"},
        {"several lines of one unit, each with the priority",
         [](g_console& c) {
             // The call without a priority is recorded at info priority, <6>. The text ends in two
             // line feeds: the first ends the second line, and the other would make an empty line,
             // which the journal leaves out.
             c.print(L"WS%s  max connections: %u\n:: waiting for client connection...\n\n", " WSS", 32u);
         },
         "WS WSS  max connections: 32\n:: waiting for client connection...\n\n",
         "<6>WS WSS  max connections: 32\n<6>:: waiting for client connection...\n"},
        {"an error line after a line feed",
         [](g_console& c) { c.print(G_LOG_ERR, L"\n!! recv(%u)  TLS error %i\n", 7u, 1); },
         "\n!! recv(7)  TLS error 1\n", "<3>!! recv(7)  TLS error 1\n"},
        {"a refused handshake, in bytes, its tab kept",
         [](g_console& c) {
             c.print_bytes(G_LOG_WARNING, "\n\tInvalid or unsupported WebSocket handshake from the client!\n");
         },
         "\n\tInvalid or unsupported WebSocket handshake from the client!\n",
         "<4>\tInvalid or unsupported WebSocket handshake from the client!\n"},
        {"a line marked by its caller keeps its own prefix",
         [](g_console& c) {
             // The prefix is looked up when the row is run, after record() has set the format: it
             // is empty for the terminal and <4> for the journal. In the journal it replaces the
             // default <6> and does not follow it.
             c.print(L"%s!! server_%02u  cut\n", g_log_prefix(G_LOG_WARNING), 1u);
         },
         "!! server_01  cut\n", "<4>!! server_01  cut\n"},
        {"a caller's prefix on a line of its own is an empty line",
         [](g_console& c) { c.print(L"%s\n!! server_%02u  cut\n", g_log_prefix(G_LOG_WARNING), 1u); },
         "\n!! server_01  cut\n", "<6>!! server_01  cut\n"},
        {"the reply line",
         [](g_console& c) {
             const char line[] = ">>>>> sending updated data to client:47,99\n";
             // The size of the array counts the terminating NUL, which must not be printed, hence
             // the minus 1.
             c.put(G_LOG_DEBUG, line, sizeof line - 1);
         },
         ">>>>> sending updated data to client:47,99\n", "<7>>>>>> sending updated data to client:47,99\n"},
        {"control bytes in a line are escaped, a carriage return inside goes",
         [](g_console& c) { c.put("a\x1b[2Jb\rc\x7f\n", 10); }, "a\x1b[2Jb\rc\x7f\n",
          "<6>a\\x1b[2Jbc\\x7f\n"},
        {"an open line and its end in two units: two journal lines",
         [](g_console& c) {
             // The terminal shows both units on one line, two blanks between them. The journal has
             // already ended the first unit, without its blanks, when the second arrives, so that
             // one starts a new line with its own priority.
             c.print(L":: bind(%s:%u)  ", "0.0.0.0", 8282u);
             c.print(L"WS%s  max connections: %u\n", "", 32u);
         },
         ":: bind(0.0.0.0:8282)  WS  max connections: 32\n",
         "<6>:: bind(0.0.0.0:8282)\n<6>WS  max connections: 32\n"},
        {"a unit of empty lines only leaves nothing in a journal",
         [](g_console& c) { c.print(L"\n\n"); }, "\n\n", ""},
        {"a UTF-8 text stays as it is",
         [](g_console& c) { c.print(G_LOG_ERR, L"   ^ERROR: %u, %ls\n\n", 2u, L"Няма такъв файл"); },
         "   ^ERROR: 2, Няма такъв файл\n\n", "<3>   ^ERROR: 2, Няма такъв файл\n"},
    };
    check_rows(rows, sizeof rows / sizeof rows[0]);
}

// A client's message: every byte as sent on a terminal; one line at debug
// priority in a journal, where no byte can be a control sequence or a line
// break, and a backslash cannot pass for an escape.
TEST(GLog, MessagesInBothFormats)
{
    const std::string all_bytes = [] {
        std::string s;
        // The counter is an int because a char could not reach 256 and the loop would not end.
        for (int c = 0; c < 256; ++c)
            s += char(c);
        return s;
    }();
    const std::string all_journal = [] {
        std::string s = "<7>";
        char esc[8];
        for (int c = 0; c < 256; ++c) {
            // Printable ASCII stands for itself, except the backslash. Everything else becomes a
            // backslash, an x and two hex digits: 0x0a gives \x0a, the backslash itself \x5c and
            // 0xff \xff. That is four characters and a NUL, which fit in esc.
            if (c >= 0x20 && c <= 0x7E && c != '\\') {
                s += char(c);
            } else {
                snprintf(esc, sizeof esc, "\\x%02x", c);
                s += esc;
            }
        }
        return s + "\n";
    }();
    const row rows[] = {
        {"plain text", [](g_console& c) { c.put_message("update", 6); }, "update", "<7>update\n"},
        {"a terminal sequence and line breaks",
         [](g_console& c) { c.put_message("\x1b]0;owned\x07\r\nx", 13); }, "\x1b]0;owned\x07\r\nx",
         "<7>\\x1b]0;owned\\x07\\x0d\\x0ax\n"},
        {"a backslash, a NUL and bytes above ASCII",
         [](g_console& c) { c.put_message("a\\x41\0\xc3\xa9", 8); }, std::string("a\\x41\0\xc3\xa9", 8),
         "<7>a\\x5cx41\\x00\\xc3\\xa9\n"},
        {"a forged priority prefix stays the message's text",
         [](g_console& c) { c.put_message("<3>!! fake", 10); }, "<3>!! fake", "<7><3>!! fake\n"},
        {"every byte value",
         [&](g_console& c) { c.put_message(all_bytes.data(), all_bytes.size()); }, all_bytes, all_journal},
    };
    check_rows(rows, sizeof rows / sizeof rows[0]);
}

// What the console says about itself: a cut unit and units it dropped.
TEST(GLog, ConsoleReportsInBothFormats)
{
    const std::string bytes(1000, 'x');
    const row cut[] = {
        {"a unit beyond the queue is cut, the marker on a line of its own",
         [&](g_console& c) { c.put(bytes.data(), bytes.size()); },
         std::string(192, 'x') + "\n!! console: line cut after 192 bytes\n",
         "<6>" + std::string(189, 'x') + "\n<4>!! console: line cut after 192 bytes\n"},
    };
    // With a capacity of 256 the 1000 bytes cannot fit, and 192 are kept. In the journal the
    // prefix counts towards them: 3 bytes of <6> and 189 of text.
    check_rows(cut, 1, 256);

    char buf[128];
    // The last argument of g_log_cut_line tells whether the text before the marker has already
    // ended its line. In the journal format true leaves out the leading line feed; in the terminal
    // format the line feed is there either way.
    struct {
        g_log_format f;
        std::string dropped, cut_open, cut_ended;
    } rows[] = {
        {G_LOG_TERMINAL, "!! console: 3 lines dropped\n", "\n!! console: line cut after 9 bytes\n",
         "\n!! console: line cut after 9 bytes\n"},
        {G_LOG_JOURNAL, "<4>!! console: 3 lines dropped\n", "\n<4>!! console: line cut after 9 bytes\n",
         "<4>!! console: line cut after 9 bytes\n"},
    };
    for (const auto& r : rows) {
        format_scope scope(r.f);
        // The returned length sets the end of the string, so what an earlier call left in the
        // shared buffer does not matter.
        EXPECT_EQ(std::string(buf, g_log_dropped_line(buf, sizeof buf, 3)), r.dropped);
        EXPECT_EQ(std::string(buf, g_log_cut_line(buf, sizeof buf, 9, false)), r.cut_open);
        EXPECT_EQ(std::string(buf, g_log_cut_line(buf, sizeof buf, 9, true)), r.cut_ended);
    }
}

// Nobody reads for a while: the unit that did not fit is reported, in the
// journal at warning priority, before the next unit.
TEST(GLog, DroppedLinesReportInAJournal)
{
    format_scope scope(G_LOG_JOURNAL);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    // The kernel may round the requested size or refuse it, so the real size is read back. The
    // filler must match it exactly: less would leave room in the pipe, more would block the write
    // below.
    const int room = fcntl(fds[1], F_GETPIPE_SZ);
    const std::string filler(size_t(room), '.');
    ASSERT_EQ(write(fds[1], filler.data(), filler.size()), ssize_t(filler.size()));
    const std::string unit(150, 'u');
    std::string got;
    {
        // In the journal a unit takes 154 bytes: 3 of prefix, 150 of text and a line feed. One
        // fits in the 256 bytes of the queue, two would need 308.
        g_console c(fds[1], 256);
        c.put(unit.data(), unit.size());  // queued: the pipe is full
        c.put(unit.data(), unit.size());  // no room left in the queue
        EXPECT_EQ(c.dropped(), 1u);
        got = std::string(size_t(room), '\0');
        // Reads just the filler, which empties the pipe so that the console can write again.
        ASSERT_EQ(read(fds[0], got.data(), got.size()), ssize_t(room));
        c.print(L"after\n");
        EXPECT_TRUE(c.finish(1000));
    }
    // The last write end must be closed before the loop below, or read() would wait for more data
    // instead of reporting the end of file.
    close(fds[1]);
    got.clear();
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, size_t(n));
    close(fds[0]);
    EXPECT_EQ(got, "<6>" + unit + "\n<4>!! console: 1 lines dropped\n<6>after\n");
}

// The error reports of the process-wide streams: both lines of a report at
// error priority in a journal, the empty line behind them gone.
TEST(GLog, ErrorReportsInBothFormats)
{
    // The fd column names the stream the report goes to, 1 or 2, which the child redirects. A null
    // text prints the error line alone, while an empty text still leaves an empty line before it
    // on the terminal.
    struct {
        const char* what;
        std::function<void()> print;
        int fd;
        std::string terminal, journal;
    } rows[] = {
        {"standard output, with the failed call",
         [] { print_format_inline(EAGAIN, L"CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)"); }, 1,
         "CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)\n   ^ERROR: 11, " + error_text(EAGAIN) + "\n\n",
         "<3>CreateThread(NULL, 0, bootstrap_r/w, this, 0, NULL)\n<3>   ^ERROR: 11, " + error_text(EAGAIN) + "\n"},
        {"standard output, the error line alone", [] { print_format_inline(24, nullptr); }, 1,
         "   ^ERROR: 24, " + error_text(24) + "\n\n", "<3>   ^ERROR: 24, " + error_text(24) + "\n"},
        {"standard output, an empty text", [] { print_format_inline(104, L""); }, 1,
         "\n   ^ERROR: 104, " + error_text(104) + "\n\n", "<3>   ^ERROR: 104, " + error_text(104) + "\n"},
        {"standard error", [] { print_format_stderr(12, L"!! _aligned_malloc() failed to allocate RAM!"); }, 2,
         "!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: 12, " + error_text(12) + "\n\n",
         "<3>!! _aligned_malloc() failed to allocate RAM!\n<3>   ^ERROR: 12, " + error_text(12) + "\n"},
        {"a message in one piece", [] { print_format_message(2, L"open: "); }, 1,
         "2 open: " + error_text(2), "<3>2 open: " + error_text(2) + "\n"},
    };
    for (const auto& r : rows) {
        for (g_log_format f : {G_LOG_TERMINAL, G_LOG_JOURNAL}) {
            // the process-wide streams are made once: a child of its own each
            FILE* tmp = tmpfile();
            ASSERT_NE(tmp, nullptr);
            // Output still buffered here would be copied into the child by fork() and could then
            // be written twice.
            fflush(stdout);
            fflush(stderr);
            const pid_t pid = fork();
            if (pid == 0) {
                // If the child hangs, SIGALRM ends it. The waitpid() below then returns, and
                // WIFEXITED is false, which fails the row.
                alarm(30);
                g_log_set_format(f);
                // Must come before the first print, so that the child's stream writes to the
                // temporary file. The format and the redirection change only the child, not the
                // test process.
                dup2(fileno(tmp), r.fd);
                r.print();
                // Skips the exit handlers and stdio buffers inherited from the test process. The
                // status tells the parent whether finish_all() succeeded.
                _exit(g_console::finish_all(1000) ? 0 : 1);
            }
            int status = -1;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.what;
            EXPECT_EQ(slurp_fd(fileno(tmp)), f == G_LOG_TERMINAL ? r.terminal : r.journal)
                << r.what << (f == G_LOG_TERMINAL ? " (terminal)" : " (journal)");
            fclose(tmp);
        }
    }
}

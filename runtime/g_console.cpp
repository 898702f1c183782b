/* g_console.cpp -- error reports, durations and byte-oriented output. */
#include "runtime/g_console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// The platform's text for err; unknown numbers get its generic text.
static const char* error_text(int err, char* buf, size_t size) {
    return strerror_r(err, buf, size);
}

static int print_report(FILE* out, int err, const wchar_t* text) {
    char buf[256];
    if (text != nullptr) fwprintf(out, L"%ls\n", text);
    fwprintf(out, L"   ^ERROR: %u, %s\n\n", static_cast<unsigned>(err), error_text(err, buf, sizeof buf));
    return err;
}

int print_format_inline(int err, const wchar_t* text) { return print_report(stdout, err, text); }

int print_format_stderr(int err, const wchar_t* text) { return print_report(stderr, err, text); }

int print_format_message(int err, const wchar_t* text) {
    char buf[256];
    wprintf(L"%u %ls%s", static_cast<unsigned>(err), text, error_text(err, buf, sizeof buf));
    return err;
}

// The parts of a duration; hours wrap at 65536 like the 16-bit count they are.
struct duration {
    int hours, minutes, seconds;
    long long millis;
    bool below_minute;  // no hours and less than one minute in the hour
};

static duration split(uint64_t ms) {
    duration d;
    d.hours = static_cast<uint16_t>(ms / 3600000);
    uint64_t r = ms % 3600000;
    d.minutes = static_cast<int>(r / 60000);
    d.seconds = static_cast<int>(r % 60000 / 1000);
    d.millis = static_cast<long long>(r % 60000 % 1000);
    d.below_minute = d.hours == 0 && r < 60000;
    return d;
}

int print_time(uint64_t ms) {
    duration d = split(ms);
    if (d.hours != 0)
        return wprintf(L"%2d:%02d:%02d.%03lld [hh:mm:ss.ms]", d.hours, d.minutes, d.seconds, d.millis);
    if (d.below_minute) return wprintf(L"%2d.%03lld s ", d.seconds, d.millis);
    return wprintf(L"%2d:%02d.%03lld [mm:ss.ms]", d.minutes, d.seconds, d.millis);
}

int print_time_short(uint64_t ms) {
    duration d = split(ms);
    long long tenths = d.millis / 100;
    if (d.hours != 0) return wprintf(L"%2d:%02d:%02d.%lld ", d.hours, d.minutes, d.seconds, tenths);
    if (d.below_minute) return wprintf(L"%2d.%lld ", d.seconds, tenths);
    return wprintf(L"%2d:%02d.%lld ", d.minutes, d.seconds, tenths);
}

int redirect_stdout_to_stderr() { return dup2(fileno(stderr), 1); }

int write_bytes(const char* p, size_t n) {
    // Holding the stream lock keeps other threads' stdio output from
    // landing between the flush and the write.
    flockfile(stdout);
    fflush(stdout);
    int fd = fileno(stdout);
    size_t done = 0;
    while (fd >= 0 && done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<size_t>(w);
    }
    funlockfile(stdout);
    return done == n ? static_cast<int>(n) : -1;
}

int vprint_bytes(const char* fmt, va_list ap) {
    char stack[1024];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(stack, sizeof stack, fmt, ap);
    int r = -1;
    if (n >= 0 && static_cast<size_t>(n) < sizeof stack) {
        r = write_bytes(stack, static_cast<size_t>(n));
    } else if (n >= 0) {
        char* heap = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (heap != nullptr) {
            vsnprintf(heap, static_cast<size_t>(n) + 1, fmt, again);
            r = write_bytes(heap, static_cast<size_t>(n));
            free(heap);
        }
    }
    va_end(again);
    return r;
}

int print_bytes(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vprint_bytes(fmt, ap);
    va_end(ap);
    return r;
}

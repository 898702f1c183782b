/* g_console.h -- console output of the runtime: the error report printers,
 * the two duration formats, and print_bytes(), the one way to put
 * byte-oriented text on standard output. */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Error report on standard output: "%ls\n" with text (skipped when null),
// then "   ^ERROR: %u, %s\n\n" with err and strerror(err). Returns err.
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
// Buffered standard output is not flushed first.
int redirect_stdout_to_stderr();

// Byte-oriented printf to standard output that reaches the console whatever
// the stream's orientation. The rest of the system prints to stdout with
// wide output, and glibc fixes a stream's orientation at first use, so a
// plain printf() after a wprintf() is silently dropped. Use print_bytes()
// for every byte-oriented message to stdout, never printf/puts/fputs.
//
// It formats with vsnprintf (on the stack up to 1 KiB, no allocation), then
// under the stdout lock flushes what stdio holds and writes the bytes as
// they are to the descriptor, so the order with wide output is kept and no
// byte is lost to locale conversion. Never changes the stream's orientation.
// Returns the bytes written, or -1.
int print_bytes(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprint_bytes(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
// The unformatted form: n bytes of p, the same way.
int write_bytes(const char* p, size_t n);

/* g_log.h -- what the bytes of a console record are in each format. The
 * terminal format writes every unit as it is. The journal format (for
 * systemd's journal, which files each line of a service's output as an
 * entry) writes whole lines only: each begins with an sd-daemon priority
 * prefix ("<3>" .. "<7>") so that journald files it at that priority, and
 * holds no carriage return and no terminal control byte. The format is
 * chosen once in main, before any thread starts; everything else only reads
 * it. How the bytes reach a descriptor is the console's business. */
#pragma once

#include <cstddef>
#include <cstdint>

enum g_log_priority {
    G_LOG_ERR = 3,      // error reports and "!!" lines
    G_LOG_WARNING = 4,  // refused handshakes, dropped lines, cut connections
    G_LOG_INFO = 6,     // connection status lines, and every line not marked otherwise
    G_LOG_DEBUG = 7,    // echoed messages and reply lines
};

enum g_log_format { G_LOG_TERMINAL, G_LOG_JOURNAL };

void g_log_set_format(g_log_format f);
g_log_format g_log_get_format();
// "<N>" for priority N in the journal format, "" in the terminal format.
const char* g_log_prefix(g_log_priority p);

// Bytes a journal record made of n bytes of text can take, at most.
inline size_t g_log_journal_size(size_t n) { return 4 * n + 8; }

// The unit text[0..n) as journal lines of priority p, into out (room for
// g_log_journal_size(n) bytes); the bytes written. Each line of the text
// (a line feed ends it, the end of the text too) becomes one line ending in
// a line feed: carriage returns go, blanks at its end go, an empty line goes
// whole (terminal spacing), any other control byte but the tab is written
// as \xNN, and the line begins with "<p>" unless it begins with a priority
// prefix of its own (a caller that marked it with g_log_prefix).
size_t g_log_journal_lines(g_log_priority p, const char* text, size_t n, char* out);

// A client's message msg[0..n) as one journal line of priority G_LOG_DEBUG,
// into out (room for g_log_journal_size(n)): every byte outside printable
// ASCII, and the backslash, as \xNN, so that the line cannot hold a control
// sequence nor be read as two. The bytes written.
size_t g_log_journal_message(const char* msg, size_t n, char* out);

// The console's report of count units it had to drop, in the chosen format.
size_t g_log_dropped_line(char* out, size_t size, uint64_t count);
// The console's marker behind a unit cut after n bytes, in the chosen
// format; b_line_ended: the kept bytes end with a line feed.
size_t g_log_cut_line(char* out, size_t size, size_t n, bool b_line_ended);

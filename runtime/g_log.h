/* g_log.h -- how console records are marked. The terminal format writes
 * every line as it is; the journal format begins each line with an
 * sd-daemon priority prefix ("<3>" .. "<7>") so that journald files it at
 * that priority. The format is chosen once in main, before any thread
 * starts; everything else only reads it. */
#pragma once

enum g_log_priority {
    G_LOG_ERR = 3,      // error reports and "!!" lines
    G_LOG_WARNING = 4,  // refused handshakes, dropped lines, cut connections
    G_LOG_INFO = 6,     // connection status lines
    G_LOG_DEBUG = 7,    // echoed messages
};

enum g_log_format { G_LOG_TERMINAL, G_LOG_JOURNAL };

void g_log_set_format(g_log_format f);
g_log_format g_log_get_format();
// "<N>" for priority N in the journal format, "" in the terminal format.
const char* g_log_prefix(g_log_priority p);

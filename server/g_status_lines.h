/* g_status_lines.h -- G_STATUS_LINES, what the connection status lines of all
 * slots share: the count of connections in progress that each line shows,
 * the count of slots it is shown against, and whether a line is left open
 * (whether it is still the console's last, the console itself tells).
 * Process-wide, as the console is. */
#pragma once

#include <atomic>
#include <cstdint>

struct G_STATUS_LINES {
    static uint16_t w_connections;                // active slots; set by the server before any slot runs
    static std::atomic<uint32_t> task_count;      // connections in progress, all slots
    static std::atomic<bool> b_print_was_active;  // a status line is left open
};

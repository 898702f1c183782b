/* g_status_lines.h -- G_STATUS_LINES, what the connection status lines of all
 * slots share: the count of connections in progress that each line shows,
 * the count of slots it is shown against, the count of connections begun or
 * ended that tells whether a line is still the console's last, and whether
 * a line is left open. Process-wide, as the console is. */
#pragma once

#include <atomic>
#include <cstdint>

struct G_STATUS_LINES {
    static uint16_t w_connections;                // active slots; set by the server before any slot runs
    static std::atomic<uint32_t> task_count;      // connections in progress, all slots
    static std::atomic<uint64_t> task_changes;    // connections begun or ended, accept loops
    static std::atomic<bool> b_print_was_active;  // a status line is left open
};

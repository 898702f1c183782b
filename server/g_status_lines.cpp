/* g_status_lines.cpp -- the status lines' shared counts. */
#include "server/g_status_lines.h"

uint16_t G_STATUS_LINES::w_connections = 0;
std::atomic<uint32_t> G_STATUS_LINES::task_count{0};
std::atomic<bool> G_STATUS_LINES::b_print_was_active{false};

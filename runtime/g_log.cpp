/* g_log.cpp -- the record format chosen at start and its priority prefixes. */
#include "runtime/g_log.h"

namespace {
g_log_format format = G_LOG_TERMINAL;
}

void g_log_set_format(g_log_format f) { format = f; }

g_log_format g_log_get_format() { return format; }

const char* g_log_prefix(g_log_priority p)
{
    if (format != G_LOG_JOURNAL)
        return "";
    switch (p) {
    case G_LOG_ERR: return "<3>";
    case G_LOG_WARNING: return "<4>";
    case G_LOG_INFO: return "<6>";
    case G_LOG_DEBUG: return "<7>";
    }
    return "";
}

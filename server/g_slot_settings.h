/* g_slot_settings.h -- G_SLOT_SETTINGS, the settings that every slot thread
 * reads: the mode they run in and the stack of every worker thread. Set by
 * the server before it starts any thread and fixed from then on. */
#pragma once

#include <cstdint>

struct G_SLOT_SETTINGS {
    static bool b_listen;         // server mode; false: client mode
    static uint64_t stack_size;   // stack of every worker thread

    // The stack the threads are created with: stack_size, more under a
    // sanitizer.
    static uint64_t thread_stack();
};

/* g_print_thread.h -- g_print_thread, the console's print thread: one thread
 * that runs the console's print loop (g_console::run_printer) from
 * init_print() until end_print(), so that no caller waits for a console.
 * One per process, as the console is. Knows nothing of slots or sockets. */
#pragma once

#include <cstdint>

#include "runtime/g_thread.h"

struct g_print_thread {
    static g_thread h_thread_p;  // the print thread; not valid before init_print and after end_print

    // Starts the thread on a stack of stack_size bytes (0: the platform's):
    // 0, or the creation error, and then no thread.
    static uint32_t init_print(uint64_t stack_size);
    // Makes the loop return after its round in progress and joins the
    // thread; the callers write for themselves from then on. Calling it
    // again, or without a thread, does nothing.
    static void end_print();

    static void* bootstrap_p(void* arg);
};

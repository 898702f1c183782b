/* g_print_thread.cpp -- the console's print thread. */
#include "runtime/g_print_thread.h"

#include "runtime/g_console.h"

g_thread g_print_thread::h_thread_p;

uint32_t g_print_thread::init_print(uint64_t stack_size)
{
    g_console::prepare_printer();
    h_thread_p.conf_stack(stack_size, true);
    return h_thread_p.create(bootstrap_p, nullptr);
}

void* g_print_thread::bootstrap_p(void*)
{
    g_console::run_printer();
    return nullptr;
}

// The handle is closed by the thread that joins it, never by the thread
// itself, so the thread is joined exactly once.
void g_print_thread::end_print()
{
    g_console::stop_printer();
    if (h_thread_p.b_valid) {
        h_thread_p.wait();
        h_thread_p.close();
    }
}

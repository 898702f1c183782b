/* g_in_flight.cpp -- the calls-in-flight guard. */
#include "runtime/g_in_flight.h"

bool g_in_flight::enter(const std::atomic<bool>& valid) {
    calls.fetch_add(1);
    if (valid.load()) return true;
    leave();
    return false;
}

// The wake-up may reach a closer that has already seen 0 and gone on; a
// futex wake touches no memory of the object, so that is harmless.
void g_in_flight::leave() {
    if (calls.fetch_sub(1, std::memory_order_acq_rel) == 1) calls.notify_all();
}

void g_in_flight::wait_idle() {
    for (uint32_t n = calls.load(); n != 0; n = calls.load()) calls.wait(n);
}

/* g_watchdog.cpp -- the handshake deadline of the slots. */
#include "server/g_watchdog.h"

#include <sys/socket.h>

uint32_t G_WATCHDOG::start(std::span<record> watched, uint32_t ms, uint64_t stack_size, clock_fn c)
{
    if (ms == 0)
        return 0;
    records = watched;
    clock = c;
    timeout_ms = ms;
    e_stop.init(false, false);
    h_thread.conf_stack(stack_size, true);
    uint32_t e = h_thread.create(bootstrap, this);
    if (e != 0) {
        e_stop.close();
        timeout_ms = 0;
    }
    return e;
}

void G_WATCHDOG::stop()
{
    e_stop.close();
    if (h_thread.b_valid) {
        h_thread.wait();
        h_thread.close();
    }
}

void G_WATCHDOG::arm(record& r, int32_t fd)
{
    if (timeout_ms == 0)
        return;
    std::lock_guard<std::mutex> hold(r.lock);
    r.fd = fd;
    r.due_ms = clock() + timeout_ms;
    r.b_expired = false;
}

bool G_WATCHDOG::disarm(record& r)
{
    std::lock_guard<std::mutex> hold(r.lock);
    r.fd = -1;
    const bool expired = r.b_expired;
    r.b_expired = false;
    return expired;
}

// Shutting the socket down wakes the slot's blocked read, which then fails
// like a peer that went away; the slot closes the descriptor itself.
// With the record's lock held, so the descriptor is still the slot's.
static void cut_held(G_WATCHDOG::record& r)
{
    shutdown(r.fd, SHUT_RDWR);
    r.fd = -1;
}

void G_WATCHDOG::check(uint64_t now)
{
    for (record& r : records) {
        std::lock_guard<std::mutex> hold(r.lock);
        if (r.fd != -1 && now >= r.due_ms) {
            cut_held(r);
            r.b_expired = true;
        }
    }
}

void G_WATCHDOG::cut(record& r)
{
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.fd != -1)
        cut_held(r);
}

uint32_t G_WATCHDOG::step_ms() const
{
    return timeout_ms / 10 ? timeout_ms / 10 : 1;
}

void* G_WATCHDOG::bootstrap(void* arg)
{
    G_WATCHDOG* w = static_cast<G_WATCHDOG*>(arg);
    const uint32_t step = w->step_ms();
    // paced on the monotonic clock, so a step of the wall clock cannot
    // stretch the time between two looks
    while (w->e_stop.wait_monotonic(step) != G_ERR_NOT_INIT)
        w->check(w->clock());
    return nullptr;
}

/* g_in_flight.h -- the "calls in flight" guard of g_event, g_event_sem and
 * g_mutex: close() releases the platform object only after every call that
 * got in has left it. Knows nothing of what it guards.
 *
 * Invariant: the count is the number of calls that entered while the
 * guarded object was valid and have not left yet (g_mutex also counts a held
 * lock, left by its unlock). enter() raises the count before it reads the
 * valid flag, and close() clears the flag before it waits for the count to
 * reach 0, both sequentially consistent: so every call is either counted by
 * the time close() waits, or sees the object closed and touches nothing of
 * it. After wait_idle() returns, no call is inside and none can get in. */
#pragma once

#include <atomic>
#include <cstdint>

class g_in_flight {
public:
    // Counts the caller in when valid is set; false, and not counted, when not.
    bool enter(const std::atomic<bool>& valid);
    // The caller is done with the platform object; the last one wakes wait_idle().
    void leave();
    // For close(), once it has cleared the valid flag and woken the blocked
    // callers: sleeps (futex, no spinning) until the last counted call has left.
    void wait_idle();

private:
    std::atomic<uint32_t> calls{0};
};

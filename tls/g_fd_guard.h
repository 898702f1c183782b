/* g_fd_guard.h -- the lifetime of one connection's descriptor while calls on
 * other threads may still use it.
 *
 * Invariant: a descriptor handed to retire is shut down at once, which wakes
 * every call blocked on it, and closed exactly once, by whichever of retire
 * and the last leave comes last; so no call between enter and leave can land
 * on a number that the kernel has handed to another connection by then.
 * One retired descriptor waits for its close at a time: a second retire
 * first waits until the calls inside have left (its shutdowns woke them) and
 * the first one is closed. */
#pragma once

#include <atomic>
#include <cstdint>

struct g_fd_guard {
    std::atomic<int32_t> users{0};          // calls between enter and leave
    std::atomic<int32_t> close_pending{-1}; // retired, not closed yet; -1 none

    // Around every call that uses the descriptor; enter before reading it.
    // A thread never retires while it is inside.
    void enter();
    void leave();
    // Shuts fd down now and closes it once no call is inside; -1 does nothing.
    void retire(int32_t fd);

private:
    void close_if_idle();
};

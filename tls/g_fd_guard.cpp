/* g_fd_guard.cpp -- the descriptor's users and its deferred close. */
#include "tls/g_fd_guard.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

void g_fd_guard::enter() { users.fetch_add(1); }

void g_fd_guard::leave() {
    if (users.fetch_sub(1) == 1) {
        close_if_idle();
        // a retire may be waiting for the calls to leave
        users.notify_all();
    }
}

void g_fd_guard::retire(int32_t fd) {
    if (fd == -1) return;
    ::shutdown(fd, SHUT_RDWR);  // wakes a call blocked on it
    // The place of a descriptor still waiting is not taken over, or that
    // one would never be closed: its users, woken by its shutdown, leave
    // first, and the last of them (or this loop) closes it.
    int32_t none = -1;
    while (!close_pending.compare_exchange_strong(none, fd)) {
        for (int32_t n = users.load(); n != 0; n = users.load()) users.wait(n);
        close_if_idle();
        none = -1;
    }
    close_if_idle();
}

// Both retire and the last leave come here; the exchange lets exactly one
// of them close.
void g_fd_guard::close_if_idle() {
    if (users.load() != 0) return;
    int32_t fd = close_pending.exchange(-1);
    if (fd == -1) return;
    [[maybe_unused]] int r = ::close(fd);
    // closed exactly once: a second close of the number would fail
    assert(r == 0 || errno != EBADF);
}

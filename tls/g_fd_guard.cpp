/* g_fd_guard.cpp -- the descriptor's users and its deferred close. */
#include "tls/g_fd_guard.h"

#include <sys/socket.h>
#include <unistd.h>

void g_fd_guard::enter() { users.fetch_add(1); }

void g_fd_guard::leave() {
    if (users.fetch_sub(1) == 1) close_if_idle();
}

void g_fd_guard::retire(int32_t fd) {
    if (fd == -1) return;
    ::shutdown(fd, SHUT_RDWR);  // wakes a call blocked on it
    close_pending.store(fd);
    close_if_idle();
}

// Both retire and the last leave come here; the exchange lets exactly one
// of them close.
void g_fd_guard::close_if_idle() {
    if (users.load() != 0) return;
    int32_t fd = close_pending.exchange(-1);
    if (fd != -1) ::close(fd);
}

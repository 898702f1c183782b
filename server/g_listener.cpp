/* g_listener.cpp -- the shared listening socket. */
#include "server/g_listener.h"

std::atomic<int32_t> G_LISTENER::so_listen{-1};
g_fd_guard G_LISTENER::listen_guard;

bool G_LISTENER::close()
{
    const int32_t so = so_listen.exchange(-1);
    if (so == -1)
        return false;
    // the shutdown wakes every blocked accept; the close waits for them
    listen_guard.retire(so);
    return true;
}

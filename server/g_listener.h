/* g_listener.h -- G_LISTENER, the one listening socket that the accept loops
 * of all slots share: published by the server, taken away and closed by
 * whoever ends the accepting (an accept out of descriptors, the clean stop,
 * the tear-down). Process-wide, as the accept loops are. */
#pragma once

#include <atomic>
#include <cstdint>

#include "tls/g_fd_guard.h"

struct G_LISTENER {
    static std::atomic<int32_t> so_listen;  // the listening socket, -1 none
    // The accepts inside so_listen: close() shuts it down at once and closes
    // it after the last of them, so none lands on a reused number.
    static g_fd_guard listen_guard;

    // Takes the listening socket away and closes it, which ends every
    // accept; false when it was gone already.
    static bool close();
};

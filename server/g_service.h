/* g_service.h -- G_SERVICE, how the slots' service as a whole stands: whether
 * every slot is to end after its connection, the error that ended it, and
 * whether no slot has begun serving yet. Written by whichever slot (or the
 * client connector) changes it first, read by all. Process-wide, as the
 * service is. */
#pragma once

#include <atomic>
#include <cstdint>

struct G_SERVICE {
    static std::atomic<bool> b_stop;      // the slots end after their connection
    // The accept error that ended the service, 0 none: EMFILE once it has
    // closed the listening socket, else the first error that ended a slot.
    // The process exits with it.
    static std::atomic<uint32_t> end_error;
    static std::atomic<bool> all_quiet;   // no slot has begun serving
};

/* g_error.h -- the result codes shared by every runtime object (events,
 * semaphores, mutexes, threads). Only constants; no functions. */
#pragma once

#include <cerrno>
#include <cstdint>

// 0 is success; any value not named here is the platform's error number.
constexpr uint32_t G_OK = 0;
// The object is not initialised or was closed, also before or during a wait.
constexpr uint32_t G_ERR_NOT_INIT = EIDRM;
// A wait or a lock with a time-out ran out of time.
constexpr uint32_t G_ERR_TIMEOUT = ETIMEDOUT;
// A refused request, or a failure that has already been reported.
constexpr uint32_t G_ERR_REFUSED = 0xFFFFFFFFu;

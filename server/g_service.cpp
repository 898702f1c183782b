/* g_service.cpp -- the state of the service that all slots share. */
#include "server/g_service.h"

std::atomic<bool> G_SERVICE::b_stop{false};
std::atomic<uint32_t> G_SERVICE::end_error{0};
std::atomic<bool> G_SERVICE::all_quiet{true};

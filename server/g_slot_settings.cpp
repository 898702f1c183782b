/* g_slot_settings.cpp -- the settings every slot thread reads. */
#include "server/g_slot_settings.h"

bool G_SLOT_SETTINGS::b_listen = false;
uint64_t G_SLOT_SETTINGS::stack_size = 0;

uint64_t G_SLOT_SETTINGS::thread_stack()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // sanitizer frames are several times larger than the plain ones
    return stack_size * 16;
#else
    return stack_size;
#endif
}

/* g_mem.cpp -- allocation and release of the one buffer block. */
#include "server/g_mem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/g_console.h"

G_MEM::G_MEM()
{
    unit_size = UNIT;
    page_size = 4096;
    granularity = 65536;
}

G_MEM::~G_MEM()
{
    if (ram)
        release();
    b_keep = b_locked = b_verbose = 0;
    page_size = granularity = units = unit_size = length = 0;
    ram = nullptr;
}

uint32_t G_MEM::allocate_ram(unsigned long n)
{
    units = n;
    unit_size = UNIT;
    length = units * unit_size;
    b_keep = 0;

    if (b_verbose)
        g_console::err().print(L":: page size %3d MB  ", 2);
    void* p = nullptr;
    errno = 0;
    int rc = posix_memalign(&p, unit_size, length);
    if (rc != 0) {
        // posix_memalign reports through its result, not errno
        p = nullptr;
        errno = rc;
    }
    ram = static_cast<uint8_t*>(p);
    if (b_verbose)
        g_console::err().print(L":: align %4u MB RAM at: 0x%08llx %s\n", unsigned(length >> 20),
                 (unsigned long long)(uintptr_t)ram, b_locked ? "[LOCKED]" : "");
    if (b_locked && ram)
        memset(ram, 0, length);
    if (!ram) {
        print_format_stderr(errno, L"!! _aligned_malloc() failed to allocate RAM!");
        return FAILED;
    }
    return 0;
}

uint32_t G_MEM::free_ram()
{
    if (!ram)
        return FAILED;
    release();
    return 0;
}

// Wipes only when told to keep or lock the block; a kept block is not freed.
void G_MEM::release()
{
    length = units * unit_size;
    if (b_keep || b_locked)
        memset(ram, 0, length);
    if (!b_keep)
        free(ram);
    ram = nullptr;
}

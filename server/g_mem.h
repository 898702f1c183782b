/* g_mem.h -- G_MEM, the buffer arena: one block from posix_memalign, aligned
 * to 2 MB and sized in whole 2 MB units, that holds every slot buffer. It
 * hands out no pieces; the server object carves the block itself. */
#pragma once

#include <cstdint>

struct G_MEM {
    uint8_t b_keep = 0;      // releasing wipes the block and does not free it
    uint8_t b_locked = 0;    // block zeroed after allocation and before release; "[LOCKED]"
    uint8_t b_verbose = 0;   // allocate_ram prints its two lines on standard error
    uint64_t page_size = 0;    // 4096; nothing reads it
    uint64_t granularity = 0;  // 65536; the stack size of every worker thread
    uint64_t units = 0;        // allocation units of the block
    uint64_t unit_size = 0;    // 2 MB: allocation unit and alignment
    uint64_t length = 0;       // units * unit_size
    uint8_t* ram = nullptr;    // the block; null when none is held

    static constexpr uint64_t UNIT = 2097152;
    static constexpr uint32_t FAILED = 0xFFFFFFFFu;

    G_MEM();
    ~G_MEM();
    G_MEM(const G_MEM&) = delete;
    G_MEM& operator=(const G_MEM&) = delete;

    // Expects an empty arena: a block already held is not released.
    uint32_t allocate_ram(unsigned long units);
    uint32_t free_ram();

private:
    void release();
};

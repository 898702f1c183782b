// g_mem_test.cpp -- sizes, alignment, release rules and console lines of G_MEM.
#include "server/g_mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstring>
#include <string>

#include "capture.h"

namespace {

constexpr uint64_t MB2 = 2097152;

TEST(GMem, ConstructionDefaults)
{
    G_MEM m;
    EXPECT_EQ(m.unit_size, MB2);
    EXPECT_EQ(m.page_size, 4096u);
    EXPECT_EQ(m.granularity, 65536u);
    EXPECT_EQ(m.units, 0u);
    EXPECT_EQ(m.length, 0u);
    EXPECT_EQ(m.ram, nullptr);
    // Joined with OR, so one comparison fails if any of the three flags starts out set.
    EXPECT_EQ(m.b_keep | m.b_locked | m.b_verbose, 0);
}

TEST(GMem, BlockIsWholeUnitsAlignedToTwoMegabytes)
{
    for (unsigned long units : {1ul, 4ul, 5ul}) {
        G_MEM m;
        ASSERT_EQ(m.allocate_ram(units), 0u) << units;
        ASSERT_NE(m.ram, nullptr);
        EXPECT_EQ(m.units, units);
        EXPECT_EQ(m.length, units * MB2);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m.ram) % MB2, 0u) << units;
        // the whole block is usable
        memset(m.ram, 0xA5, m.length);
        EXPECT_EQ(m.free_ram(), 0u);
    }
}

TEST(GMem, FreeOnlyWhatIsHeld)
{
    G_MEM never;
    EXPECT_EQ(never.free_ram(), G_MEM::FAILED);

    G_MEM m;
    ASSERT_EQ(m.allocate_ram(1), 0u);
    EXPECT_EQ(m.free_ram(), 0u);
    EXPECT_EQ(m.ram, nullptr);
    // The first release cleared the pointer, so a repeated one is refused instead of freeing the
    // block twice.
    EXPECT_EQ(m.free_ram(), G_MEM::FAILED);
}

TEST(GMem, KeptBlockIsWipedAndNotFreed)
{
    G_MEM m;
    ASSERT_EQ(m.allocate_ram(1), 0u);
    // Saved before the release because free_ram clears m.ram even when the block is kept; without
    // this copy the block could be neither inspected nor freed.
    uint8_t* block = m.ram;
    memset(block, 0x5A, m.length);
    m.b_keep = 1;
    EXPECT_EQ(m.free_ram(), 0u);
    EXPECT_EQ(m.ram, nullptr);
    // still ours to read: wiped, not given back
    bool all_zero = true;
    // The step is just under 4096, so every 4 KiB page is sampled, each at a slightly different
    // offset, without reading all two million bytes.
    for (uint64_t i = 0; i < MB2; i += 4093)
        all_zero = all_zero && block[i] == 0;
    EXPECT_TRUE(all_zero);
    // With b_keep set the object has let go of the block, so the test now owns it.
    free(block);
}

TEST(GMem, LockedBlockStartsZeroed)
{
    G_MEM m;
    // Must be set before the allocation, since the zeroing checked here is part of allocate_ram.
    m.b_locked = 1;
    ASSERT_EQ(m.allocate_ram(1), 0u);
    bool all_zero = true;
    for (uint64_t i = 0; i < m.length; i += 4093)
        all_zero = all_zero && m.ram[i] == 0;
    EXPECT_TRUE(all_zero);
}

std::string alloc_lines(unsigned mb, const void* ram, bool locked)
{
    char line[160];
    // The address is padded to at least eight digits, so a null pointer prints as 0x00000000.
    // Without the lock mark the line still ends in a space before the newline.
    snprintf(line, sizeof(line), ":: page size   2 MB  :: align %4u MB RAM at: 0x%08llx %s\n", mb,
             (unsigned long long)(uintptr_t)ram, locked ? "[LOCKED]" : "");
    return line;
}

TEST(GMem, AllocationLinesOnStandardError)
{
    struct Case {
        const char* comment;
        unsigned long units;
        uint8_t locked;
        unsigned mb;
    } cases[] = {
        {"one unit", 1, 0, 2},
        {"four units, locked", 4, 1, 8},
    };
    for (const Case& c : cases) {
        G_MEM m;
        m.b_verbose = 1;
        m.b_locked = c.locked;
        std::string err = capture_fd(2, [&] { m.allocate_ram(c.units); });
        ASSERT_NE(m.ram, nullptr);
        // The expected line is built after the capture because the block's address is not known
        // earlier.
        EXPECT_EQ(err, alloc_lines(c.mb, m.ram, c.locked)) << c.comment;
    }
    G_MEM quiet;
    EXPECT_EQ(capture_fd(2, [&] { quiet.allocate_ram(1); }), "");
}

TEST(GMem, FailedAllocationIsReported)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer allocators abort on impossible sizes";
#else
    G_MEM m;
    m.b_verbose = 1;
    uint32_t rc = 0;
    // 2^40 units: far more than any address space
    const unsigned long units = 1ul << 40;
    std::string err = capture_fd(2, [&] { rc = m.allocate_ram(units); });
    EXPECT_EQ(rc, G_MEM::FAILED);
    EXPECT_EQ(m.ram, nullptr);
    // The size line comes out even though the allocation fails, with a null address. Its megabyte
    // count of 2^41 is cut to 32 bits and therefore prints as 0.
    EXPECT_EQ(err, alloc_lines(unsigned((units * G_MEM::UNIT) >> 20), nullptr, false) +
                       "!! _aligned_malloc() failed to allocate RAM!\n   ^ERROR: 12, " +
                       strerror(ENOMEM) + "\n\n");
    EXPECT_EQ(m.free_ram(), G_MEM::FAILED);
#endif
}

}  // namespace

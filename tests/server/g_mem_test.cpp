// g_mem_test.cpp -- sizes, alignment, release rules and console lines of G_MEM.
#include "server/g_mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <regex>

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
    EXPECT_EQ(m.free_ram(), G_MEM::FAILED);
}

TEST(GMem, KeptBlockIsWipedAndNotFreed)
{
    G_MEM m;
    ASSERT_EQ(m.allocate_ram(1), 0u);
    uint8_t* block = m.ram;
    memset(block, 0x5A, m.length);
    m.b_keep = 1;
    EXPECT_EQ(m.free_ram(), 0u);
    EXPECT_EQ(m.ram, nullptr);
    // still ours to read: wiped, not given back
    bool all_zero = true;
    for (uint64_t i = 0; i < MB2; i += 4093)
        all_zero = all_zero && block[i] == 0;
    EXPECT_TRUE(all_zero);
    free(block);
}

TEST(GMem, LockedBlockStartsZeroed)
{
    G_MEM m;
    m.b_locked = 1;
    ASSERT_EQ(m.allocate_ram(1), 0u);
    bool all_zero = true;
    for (uint64_t i = 0; i < m.length; i += 4093)
        all_zero = all_zero && m.ram[i] == 0;
    EXPECT_TRUE(all_zero);
}

TEST(GMem, AllocationLinesOnStandardError)
{
    struct Case {
        const char* comment;
        unsigned long units;
        uint8_t locked;
        const char* pattern;
    } cases[] = {
        {"one unit", 1, 0, ":: page size   2 MB  :: align    2 MB RAM at: 0x[0-9a-f]{8,} \n"},
        {"four units, locked", 4, 1, ":: page size   2 MB  :: align    8 MB RAM at: 0x[0-9a-f]{8,} \\[LOCKED\\]\n"},
    };
    for (const Case& c : cases) {
        G_MEM m;
        m.b_verbose = 1;
        m.b_locked = c.locked;
        std::string err = capture_fd(2, [&] { m.allocate_ram(c.units); });
        EXPECT_TRUE(std::regex_match(err, std::regex(c.pattern))) << c.comment << ": " << err;
        char addr[32];
        snprintf(addr, sizeof(addr), "0x%08llx", (unsigned long long)(uintptr_t)m.ram);
        EXPECT_NE(err.find(addr), std::string::npos) << c.comment;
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
    std::string err = capture_fd(2, [&] { rc = m.allocate_ram(1ul << 40); });
    EXPECT_EQ(rc, G_MEM::FAILED);
    EXPECT_EQ(m.ram, nullptr);
    EXPECT_TRUE(std::regex_match(err, std::regex(":: page size   2 MB  :: align [ 0-9]+ MB RAM at: "
                                                 "0x00000000 \n!! _aligned_malloc\\(\\) failed to "
                                                 "allocate RAM!\n   \\^ERROR: 12, [^\n]+\n\n")))
        << err;
    EXPECT_EQ(m.free_ram(), G_MEM::FAILED);
#endif
}

}  // namespace

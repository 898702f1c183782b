// sb4_test.cpp -- SB4 keeps its 32-bit value as given, an address in network order.
#include "server/sb4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

TEST(SB4, Constructors)
{
    EXPECT_EQ(SB4().value, 0u);
    const uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(SB4(v).value, 0xDEADBEEFu);
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, "192.168.1.5", &a), 1);
    SB4 s(a);
    // the bytes stay in network order: first octet first in memory
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&s.value);
    EXPECT_EQ(b[0], 192);
    EXPECT_EQ(b[1], 168);
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(b[3], 5);
    EXPECT_EQ(s.value, a.s_addr);
}

}  // namespace

/* sb4.h -- SB4, a holder of one unsigned 32-bit value, also built from an
 * IPv4 address (kept in network byte order). */
#pragma once

#include <netinet/in.h>

#include <cstdint>

struct SB4 {
    uint32_t value = 0;

    SB4() = default;
    SB4(const uint32_t& v) : value(v) {}
    SB4(const in_addr& a) : value(a.s_addr) {}
};

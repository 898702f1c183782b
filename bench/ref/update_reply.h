/* update_reply.h -- the reference servers' answer to "update": the text
 * "%u,%u\n" drawn from one random byte exactly as the server under test draws
 * it (rand() mixed with three reads of the time-stamp counter). */
#pragma once

#include <x86intrin.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

inline bool is_update(const void* p, size_t n)
{
    return n >= 6 && memcmp(p, "update", 6) == 0;
}

// Writes the reply text into out (at least 8 bytes); returns its length, 6 or 7.
inline int update_reply(char* out, size_t size)
{
    const uint64_t t1 = __rdtsc();
    const uint64_t t2 = __rdtsc();
    const uint64_t t3 = __rdtsc();
    const unsigned x = (unsigned(rand()) ^ unsigned(t1 >> 16) ^ unsigned(t2 >> 8) ^ unsigned(t3)) & 0xFF;
    return snprintf(out, size, "%u,%u\n", ((x >> 4) & 0x0F) + 43, x + 33);
}

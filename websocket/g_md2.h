/* g_md2.h -- G_MD2, the MD2 message digest of RFC 1319 with the same
 * init/update/final shape as libcrypto's digests (which lack MD2 here). */
#pragma once

#include <cstddef>
#include <cstdint>

struct G_MD2 {
    unsigned char state[16];     // X[0..15] of the RFC
    unsigned char checksum[16];  // running checksum C
    unsigned char buffer[16];    // bytes of an unfinished block
    uint32_t num;                // bytes held in buffer, below 16

    static int init(G_MD2* c);
    static int update(G_MD2* c, const void* data, size_t len);
    // Writes 16 bytes to md; the context must be initialised again for reuse.
    static int final(unsigned char* md, G_MD2* c);
};

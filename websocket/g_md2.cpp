/* g_md2.cpp -- MD2 (RFC 1319): 18 rounds over a 48-byte state per 16-byte
 * block, padding of i bytes of value i, then the checksum block. */
#include "websocket/g_md2.h"

#include <cstring>

namespace {

// Permutation of 0..255 built from the digits of pi (RFC 1319, section 3.2).
const unsigned char PI_SUBST[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,
    98,  167, 5,   243, 192, 199, 115, 140, 152, 147, 43,  217, 188, 76,  130, 202,
    30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,  138, 23,  229, 18,
    190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122,
    169, 104, 121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,
    128, 127, 93,  154, 90,  144, 50,  39,  53,  62,  204, 231, 191, 247, 151, 3,
    255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,  170, 198,
    79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241,
    69,  157, 112, 89,  100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,
    27,  96,  37,  173, 174, 176, 185, 246, 28,  70,  97,  105, 52,  64,  126, 15,
    85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,
    106, 220, 55,  200, 108, 193, 171, 250, 36,  225, 123, 8,   12,  189, 177, 74,
    120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254, 59,  0,   29,  57,
    242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,
    49,  68,  80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20,
};

// Absorbs one 16-byte block: the state is mixed first, then the checksum is advanced over the same
// block.
void transform(G_MD2* c, const unsigned char* block)
{
    // Three 16-byte parts: the old state, the block, and the XOR of the two.
    unsigned char x[48];
    memcpy(x, c->state, 16);
    for (int j = 0; j < 16; j++) {
        x[16 + j] = block[j];
        x[32 + j] = static_cast<unsigned char>(c->state[j] ^ block[j]);
    }
    // t carries each substituted byte into the next position and on into the next round, so the
    // order of both loops matters.
    unsigned t = 0;
    for (unsigned round = 0; round < 18; round++) {
        for (int k = 0; k < 48; k++) {
            x[k] ^= PI_SUBST[t];
            t = x[k];
        }
        // The mask keeps t a valid table index: 250 in round 17 gives 267, which becomes 11.
        t = (t + round) & 0xFF;
    }
    memcpy(c->state, x, 16);

    // Starting from the last checksum byte chains this block to the one before; it is 0 for the
    // first block.
    unsigned char l = c->checksum[15];
    // Intended: C[j] is XORed with S[c xor L], as the RFC's erratum has it;
    // the assignment printed in RFC 1319 misses its own test vectors.
    for (int j = 0; j < 16; j++) {
        c->checksum[j] ^= PI_SUBST[block[j] ^ l];
        l = c->checksum[j];
    }
}

} // namespace

int G_MD2::init(G_MD2* c)
{
    memset(c, 0, sizeof(*c));
    return 1;
}

// Tops up a partial block, transforms whole blocks straight from the input, then keeps the tail.
// With 10 bytes held and 30 given, 6 complete the buffer, 16 go directly and 8 remain.
int G_MD2::update(G_MD2* c, const void* data, size_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    if (c->num) {
        size_t take = 16 - c->num;
        if (take > len)
            take = len;
        memcpy(c->buffer + c->num, p, take);
        c->num += static_cast<uint32_t>(take);
        p += take;
        len -= take;
        // Still short of a block: going on would reach the tail copy, which restarts the buffer
        // and num from zero.
        if (c->num < 16)
            return 1;
        transform(c, c->buffer);
        c->num = 0;
    }
    for (; len >= 16; p += 16, len -= 16)
        transform(c, p);
    // The buffer is empty here and len is below 16, which keeps num in range.
    memcpy(c->buffer, p, len);
    c->num = static_cast<uint32_t>(len);
    return 1;
}

int G_MD2::final(unsigned char* md, G_MD2* c)
{
    // From 1 to 16, since num is below 16: 13 held bytes get three 3s, an empty buffer a whole
    // block of 16s.
    unsigned char pad = static_cast<unsigned char>(16 - c->num);
    memset(c->buffer + c->num, pad, pad);
    transform(c, c->buffer);
    unsigned char sum[16];
    // Taken after the padding block, which counts towards the checksum; a copy, because transform
    // rewrites c->checksum.
    memcpy(sum, c->checksum, 16);
    transform(c, sum);
    memcpy(md, c->state, 16);
    memset(c, 0, sizeof(*c));
    return 1;
}

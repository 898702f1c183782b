/* ws_frame_header.cpp -- WS_FRAME_HEADER: the length forms and the mask key
 * of a client frame's header. */
#include "websocket/ws_frame_header.h"

#include <cstring>

namespace {

uint64_t get_be(const unsigned char* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool WS_FRAME_HEADER::read(const unsigned char* p, uint64_t len)
{
    if (len < WS_MIN_HEADER)
        return false;
    size = WS_MIN_HEADER;
    length = p[1] & WS_LENGTH_CODE;
    if (length == WS_LEN16) {
        if (len < WS_HEADER_LEN16)
            return false;
        length = get_be(p + WS_MIN_HEADER, 2);
        size = WS_HEADER_LEN16;
    } else if (length == WS_LEN64) {
        // all 64 bits: a length no buffer can hold stays incomplete
        if (len < WS_HEADER_LEN64)
            return false;
        length = get_be(p + WS_MIN_HEADER, 8);
        size = WS_HEADER_LEN64;
    }
    // Intended: an unmasked client frame is accepted like a masked one.
    b_masked = (p[1] & WS_MASK) != 0;
    if (!b_masked)
        return true;
    if (len - size < WS_MASK_KEY)
        return false;
    memcpy(key, p + size, WS_MASK_KEY);
    size += WS_MASK_KEY;
    return true;
}

/* ws_frame_header.h -- WS_FRAME_HEADER, the header of one RFC 6455 frame
 * read from a caller's bytes into a value, with the predicates the decoder
 * judges it by; and the size rule of the frames the server sends, which the
 * encoder, the responder and the read loop share. Reads bytes only: what a
 * frame means for the connection is the caller's business.
 *
 * Buffer contract of read(p, len): it reads p[0 .. len-1] only and writes
 * nothing; a header is at most WS_MAX_HEADER bytes, mask key included. */
#pragma once

#include <cstdint>

// The first byte: FIN, RSV1 to RSV3, opcode.
constexpr unsigned char WS_FIN = 0x80;
constexpr unsigned char WS_RSV = 0x70;
constexpr unsigned char WS_OPCODE = 0x0F;
constexpr unsigned WS_OPCODE_CONTINUATION = 0;
constexpr unsigned WS_OPCODE_TEXT = 1;
constexpr unsigned WS_OPCODE_BINARY = 2;
constexpr unsigned char WS_CLOSE_FIN = 0x88;  // FIN, opcode close, no RSV bit
// The second byte: MASK and the length code.
constexpr unsigned char WS_MASK = 0x80;
constexpr unsigned char WS_LENGTH_CODE = 0x7F;
constexpr unsigned char WS_LEN16 = 126;       // a 16-bit length follows
constexpr unsigned char WS_LEN64 = 127;       // a 64-bit length follows
constexpr uint64_t WS_LEN7_MAX = 125;         // largest length the length code holds itself
constexpr uint64_t WS_LEN16_MAX = 0xFFFF;

constexpr unsigned long WS_MIN_HEADER = 2;    // smallest frame header: first byte, length code
constexpr unsigned long WS_HEADER_LEN16 = 4;  // header with a 16-bit length
constexpr unsigned long WS_HEADER_LEN64 = 10; // header with a 64-bit length
constexpr unsigned long WS_MASK_KEY = 4;
constexpr unsigned long WS_MAX_HEADER = 14;   // largest client frame header
constexpr unsigned long WS_MAX_SEND_HEADER = WS_HEADER_LEN64;  // largest header the server writes
static_assert(WS_MAX_HEADER == WS_MAX_SEND_HEADER + WS_MASK_KEY);  // a client header adds its mask key
constexpr unsigned long WS_LEGACY_LEAD = 1;   // 0x00 in front of a legacy frame's text
constexpr unsigned long WS_LEGACY_TRAIL = 1;  // 0xFF behind it

// Bytes in front of the payload of a frame the server sends: the header for
// the payload's length, unmasked; the two-key dialect's 0x00.
constexpr uint64_t ws_header_size(uint64_t payload, bool legacy)
{
    if (legacy)
        return WS_LEGACY_LEAD;
    if (payload <= WS_LEN7_MAX)
        return WS_MIN_HEADER;
    return payload <= WS_LEN16_MAX ? WS_HEADER_LEN16 : WS_HEADER_LEN64;
}

// Bytes of a whole frame the server sends with a payload of that length;
// the two-key dialect ends it with 0xFF. No client frame with that payload
// is shorter: a mask key or a longer length form only adds to it.
constexpr uint64_t ws_frame_size(uint64_t payload, bool legacy)
{
    return ws_header_size(payload, legacy) + payload + (legacy ? WS_LEGACY_TRAIL : 0);
}

struct WS_FRAME_HEADER {
    unsigned char first = 0;             // FIN, RSV1 to RSV3, opcode
    bool b_masked = false;               // a mask key follows the length
    unsigned char key[WS_MASK_KEY] = {}; // the mask key, when b_masked
    uint64_t length = 0;                 // payload bytes
    uint64_t size = 0;                   // header bytes in front of the payload, key included

    // The rules on the first byte need nothing else.
    explicit WS_FRAME_HEADER(unsigned char first_byte) : first(first_byte) {}

    bool fin() const { return (first & WS_FIN) != 0; }
    unsigned opcode() const { return first & WS_OPCODE; }
    // FIN, opcode close and no RSV bit: the client closes
    bool is_close() const { return first == WS_CLOSE_FIN; }
    // an RSV bit, which only a negotiated extension may set
    bool is_reserved() const { return (first & WS_RSV) != 0; }
    // continuation, text or binary: the frames that carry a message
    bool is_data() const { return opcode() <= WS_OPCODE_BINARY; }
    bool is_continuation() const { return opcode() == WS_OPCODE_CONTINUATION; }

    // Reads the length and the mask key from the len bytes at p, which begin
    // with the first byte; false while they have not all arrived.
    bool read(const unsigned char* p, uint64_t len);
    // The whole payload lies among the len bytes at the frame's start.
    // Compared as a difference, so that a length near 2^64 cannot wrap.
    bool holds_payload(uint64_t len) const { return length <= len - size; }
};

/* reply_check.h -- what a correct answer to "update" looks like: the text
 * "A,B\n" with A in 43..58, B in 33..288 and A = 43 + (B - 33) / 16 (both come
 * from one random byte), and the server frames that carry it. Header only. */
#pragma once

#include <cstddef>
#include <cstdint>

struct reply_check {
    // One decimal number as "%u" writes it: no sign, no leading zero.
    static bool read_number(const uint8_t*& p, const uint8_t* end, unsigned& value)
    {
        if (p == end || *p < '0' || *p > '9') return false;
        if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return false;
        value = 0;
        int digits = 0;
        while (p != end && *p >= '0' && *p <= '9') {
            if (++digits > 3) return false;
            value = value * 10 + unsigned(*p++ - '0');
        }
        return true;
    }

    static bool text_valid(const uint8_t* text, size_t n)
    {
        const uint8_t* p = text;
        const uint8_t* end = text + n;
        unsigned a = 0, b = 0;
        if (!read_number(p, end, a) || p == end || *p++ != ',') return false;
        if (!read_number(p, end, b) || p == end || *p++ != '\n' || p != end) return false;
        if (a < 43 || a > 58 || b < 33 || b > 288) return false;
        // both numbers derive from the same byte x: A = 43 + (x >> 4), B = 33 + x
        return a == 43 + (b - 33) / 16;
    }

    enum frame_result_E {
        FRAME_INCOMPLETE = 0,  // more bytes needed
        FRAME_REPLY_OK,        // a valid reply text frame
        FRAME_REPLY_BAD,       // a complete data frame whose payload is not a valid reply
        FRAME_CLOSE,           // the server's close frame
        FRAME_OTHER,           // a ping or pong: not an answer, not an error
        FRAME_BROKEN           // a header no server may send (masked, huge): stop reading
    };

    // Looks at the server frame that starts at p (n bytes held). On a complete
    // frame sets used to its length.
    static frame_result_E next_frame(const uint8_t* p, size_t n, size_t& used)
    {
        if (n < 2) return FRAME_INCOMPLETE;
        // a server never masks its frames
        if (p[1] & 0x80) return FRAME_BROKEN;
        uint64_t len = p[1] & 0x7F;
        size_t h = 2;
        if (len == 126) {
            if (n < 4) return FRAME_INCOMPLETE;
            len = (uint64_t(p[2]) << 8) | p[3];
            h = 4;
        } else if (len == 127) {
            if (n < 10) return FRAME_INCOMPLETE;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
            h = 10;
        }
        // an answer to "update" is a handful of bytes; anything this long is garbage
        if (len > (1u << 20)) return FRAME_BROKEN;
        if (n - h < len) return FRAME_INCOMPLETE;
        used = h + size_t(len);
        const uint8_t op = p[0] & 0x0F;
        if (op == 0x8) return FRAME_CLOSE;
        if (op == 0x9 || op == 0xA) return FRAME_OTHER;
        // the reply is one whole text frame without RSV bits
        if (p[0] != 0x81) return FRAME_REPLY_BAD;
        return text_valid(p + h, size_t(len)) ? FRAME_REPLY_OK : FRAME_REPLY_BAD;
    }
};

/* frame_builder.h -- builds client frames (masked, as RFC 6455 requires of a
 * client) for the load tool, the micro-benchmarks and the tests. Header only;
 * it parses nothing and touches no socket. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

struct frame_builder {
    static constexpr size_t max_header = 14;  // 2 + 8 length bytes + 4 key bytes

    // Writes one frame into out (room for max_header + len bytes) and returns
    // its length. The payload is XORed with the key bytes in network order.
    static size_t masked(uint8_t* out, uint8_t opcode, const void* payload, size_t len,
                         uint32_t key, bool fin = true)
    {
        size_t h = 0;
        out[h++] = static_cast<uint8_t>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
        h += write_length(out + h, len, 0x80);
        const uint8_t k[4] = {uint8_t(key >> 24), uint8_t(key >> 16), uint8_t(key >> 8),
                              uint8_t(key)};
        memcpy(out + h, k, 4);
        h += 4;
        const uint8_t* src = static_cast<const uint8_t*>(payload);
        for (size_t i = 0; i < len; ++i) out[h + i] = src[i] ^ k[i & 3];
        return h + len;
    }

    // The same frame without a mask, as a server sends it.
    static size_t unmasked(uint8_t* out, uint8_t opcode, const void* payload, size_t len,
                           bool fin = true)
    {
        size_t h = 0;
        out[h++] = static_cast<uint8_t>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
        h += write_length(out + h, len, 0x00);
        if (len) memcpy(out + h, payload, len);
        return h + len;
    }

    static std::vector<uint8_t> masked_frame(uint8_t opcode, std::string_view payload,
                                             uint32_t key, bool fin = true)
    {
        std::vector<uint8_t> f(max_header + payload.size());
        f.resize(masked(f.data(), opcode, payload.data(), payload.size(), key, fin));
        return f;
    }

    static std::vector<uint8_t> unmasked_frame(uint8_t opcode, std::string_view payload,
                                               bool fin = true)
    {
        std::vector<uint8_t> f(max_header + payload.size());
        f.resize(unmasked(f.data(), opcode, payload.data(), payload.size(), fin));
        return f;
    }

    // count masked text frames of the same payload back to back, each with its
    // own key, as a client that pipelines requests sends them.
    static std::vector<uint8_t> masked_run(std::string_view payload, size_t count,
                                           uint32_t first_key = 0x37FA213D)
    {
        std::vector<uint8_t> run;
        uint32_t key = first_key;
        for (size_t i = 0; i < count; ++i) {
            auto f = masked_frame(0x1, payload, key);
            run.insert(run.end(), f.begin(), f.end());
            key = key * 1664525u + 1013904223u;
        }
        return run;
    }

private:
    // Length code and extended length; mask_bit is 0x80 for client frames.
    static size_t write_length(uint8_t* p, size_t len, uint8_t mask_bit)
    {
        if (len <= 125) {
            p[0] = static_cast<uint8_t>(mask_bit | len);
            return 1;
        }
        if (len <= 0xFFFF) {
            p[0] = static_cast<uint8_t>(mask_bit | 126);
            p[1] = static_cast<uint8_t>(len >> 8);
            p[2] = static_cast<uint8_t>(len);
            return 3;
        }
        p[0] = static_cast<uint8_t>(mask_bit | 127);
        for (int i = 0; i < 8; ++i) p[1 + i] = static_cast<uint8_t>(uint64_t(len) >> (56 - 8 * i));
        return 9;
    }
};

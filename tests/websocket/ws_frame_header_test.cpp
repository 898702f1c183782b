/* ws_frame_header_test.cpp -- WS_FRAME_HEADER: the rules on a frame's first
 * byte, its length forms and mask key read from bytes cut anywhere, and the
 * size rule of the frames the server sends. */
#include "websocket/ws_frame_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

TEST(WS_FRAME_HEADER, FirstByteRules)
{
    struct {
        const char* rule;
        unsigned char first;
        bool fin, close, reserved, data, continuation;
        unsigned opcode;
    } cases[] = {
        {"text, FIN", 0x81, true, false, false, true, false, 1},
        {"binary, no FIN", 0x02, false, false, false, true, false, 2},
        {"continuation, FIN", 0x80, true, false, false, true, true, 0},
        {"continuation, no FIN", 0x00, false, false, false, true, true, 0},
        {"close frame", 0x88, true, true, false, false, false, 8},
        // close without FIN is a control frame that is not handled
        {"close without FIN", 0x08, false, false, false, false, false, 8},
        // reserved bits: no extension is negotiated
        {"RSV1 on text", 0xC1, true, false, true, true, false, 1},
        {"RSV3 on close", 0x98, true, false, true, false, false, 8},
        {"ping", 0x89, true, false, false, false, false, 9},
        {"reserved opcode 3", 0x83, true, false, false, false, false, 3},
        {"reserved opcode 15", 0x8F, true, false, false, false, false, 15},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.rule);
        const WS_FRAME_HEADER h(t.first);
        EXPECT_EQ(h.fin(), t.fin);
        EXPECT_EQ(h.opcode(), t.opcode);
        EXPECT_EQ(h.is_close(), t.close);
        EXPECT_EQ(h.is_reserved(), t.reserved);
        EXPECT_EQ(h.is_data(), t.data);
        EXPECT_EQ(h.is_continuation(), t.continuation);
    }
}

// Each header read whole, then cut before every byte: incomplete until the
// last length or key byte has arrived, whatever follows.
TEST(WS_FRAME_HEADER, LengthFormsAndKeyCutAnywhere)
{
    struct {
        const char* rule;
        bytes header;
        uint64_t length, size;
        bool masked;
    } cases[] = {
        {"7-bit length, masked", {0x81, 0x85, 1, 2, 3, 4}, 5, 6, true},
        {"7-bit length, unmasked", {0x81, 0x05}, 5, 2, false},
        {"empty payload, masked", {0x81, 0x80, 1, 2, 3, 4}, 0, 6, true},
        {"16-bit length", {0x82, 0x7E, 0x01, 0x00}, 256, 4, false},
        {"16-bit length, masked", {0x82, 0xFE, 0xFF, 0xFF, 9, 8, 7, 6}, 65535, 8, true},
        {"64-bit length", {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}, 65536, 10, false},
        {"64-bit length, masked: the largest header", {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 5, 6, 7, 8}, 65536,
         WS_MAX_HEADER, true},
        // all 64 bits count, the top one too
        {"64-bit length, top bit set", {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1}, 0x8000000000000001ull, 10, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.rule);
        ASSERT_EQ(t.header.size(), t.size);
        for (size_t cut = 0; cut < t.size; cut++) {
            WS_FRAME_HEADER h(t.header[0]);
            EXPECT_FALSE(h.read(t.header.data(), cut)) << "cut after " << cut << " bytes";
        }
        bytes held = t.header;
        held.push_back(0xAA);  // a payload byte behind the header changes nothing
        for (size_t len : {t.size, t.size + 1}) {
            WS_FRAME_HEADER h(t.header[0]);
            ASSERT_TRUE(h.read(held.data(), len));
            EXPECT_EQ(h.length, t.length);
            EXPECT_EQ(h.size, t.size);
            EXPECT_EQ(h.b_masked, t.masked);
            if (t.masked) {
                EXPECT_EQ(bytes(h.key, h.key + WS_MASK_KEY), bytes(t.header.end() - 4, t.header.end()));
            }
        }
    }
}

// A payload is held only when all of it has arrived; a length near 2^64
// never wraps into a small one.
TEST(WS_FRAME_HEADER, HoldsPayload)
{
    WS_FRAME_HEADER h(0x82);
    const bytes huge = {0x82, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(h.read(huge.data(), huge.size()));
    EXPECT_FALSE(h.holds_payload(huge.size()));
    EXPECT_FALSE(h.holds_payload(UINT64_MAX));

    const bytes five = {0x81, 0x85, 1, 2, 3, 4};
    WS_FRAME_HEADER f(five[0]);
    ASSERT_TRUE(f.read(five.data(), five.size()));
    EXPECT_FALSE(f.holds_payload(6 + 4));
    EXPECT_TRUE(f.holds_payload(6 + 5));
    EXPECT_TRUE(f.holds_payload(6 + 6));
}

// The server's frames: 2, 4 or 10 header bytes by the payload's length; the
// two-key dialect's 0x00 in front and 0xFF behind.
TEST(WS_FRAME_HEADER, FrameSizes)
{
    struct {
        uint64_t payload, header, frame, legacy_frame;
    } cases[] = {
        {0, 2, 2, 2},
        {125, 2, 127, 127},
        {126, 4, 130, 128},
        {65535, 4, 65539, 65537},
        {65536, 10, 65546, 65538},
        {UINT64_MAX - 10, 10, UINT64_MAX, UINT64_MAX - 8},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.payload);
        EXPECT_EQ(ws_header_size(t.payload, false), t.header);
        EXPECT_EQ(ws_frame_size(t.payload, false), t.frame);
        EXPECT_EQ(ws_header_size(t.payload, true), WS_LEGACY_LEAD);
        EXPECT_EQ(ws_frame_size(t.payload, true), t.legacy_frame);
    }
}

}  // namespace

/* g_md2_test.cpp -- MD2 against the test suite of RFC 1319 (appendix A.5),
 * whole and fed in pieces. */
#include "websocket/g_md2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_util.h"

namespace {

struct vector_case {
    const char* input;
    const char* digest;
};

// RFC 1319, A.5 "Test suite"
const vector_case RFC1319[] = {
    {"", "8350e5a3e24c153df2275c9f80692773"},
    {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "da33def2a42df13975352846c30338cd"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "d5976f79d83d3a0dc9806c3c66f3efd8"},
};

std::string md2_pieces(const char* s, size_t cut1, size_t cut2)
{
    const size_t n = strlen(s);
    G_MD2 c;
    G_MD2::init(&c);
    G_MD2::update(&c, s, cut1);
    G_MD2::update(&c, s + cut1, cut2 - cut1);
    G_MD2::update(&c, s + cut2, n - cut2);
    unsigned char md[16];
    G_MD2::final(md, &c);
    return to_hex(md, 16);
}

TEST(G_MD2, Rfc1319Vectors)
{
    for (const auto& v : RFC1319) {
        SCOPED_TRACE(v.input);
        const size_t n = strlen(v.input);
        EXPECT_EQ(md2_pieces(v.input, 0, n), v.digest);
    }
}

// Every split into three pieces gives the digest of the whole, so the
// block buffer carries bytes across calls correctly.
TEST(G_MD2, PiecesGiveTheSameDigest)
{
    const auto& v = RFC1319[6];
    const size_t n = strlen(v.input);
    for (size_t a = 0; a <= n; a++)
        for (size_t b = a; b <= n; b += 7)
            ASSERT_EQ(md2_pieces(v.input, a, b), v.digest) << "cuts " << a << " " << b;
}

TEST(G_MD2, InitAfterFinalStartsAfresh)
{
    G_MD2 c;
    G_MD2::init(&c);
    G_MD2::update(&c, "message digest", 14);
    unsigned char md[16];
    G_MD2::final(md, &c);
    G_MD2::init(&c);
    G_MD2::update(&c, "abc", 3);
    G_MD2::final(md, &c);
    EXPECT_EQ(to_hex(md, 16), RFC1319[2].digest);
}

} // namespace

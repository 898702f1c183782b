/* g_crypt_test.cpp -- G_CRYPT: published vectors for all eight algorithms,
 * independent lanes, the allocation's layout, refusals, input over 4 GiB,
 * reset, and the wipe of the memory before it goes back. */
#include "websocket/g_crypt.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// input is a NUL-terminated string measured with strlen, so a row cannot hold a message with a
// zero byte in it. digest is lower-case hex, the form to_hex produces; its length also serves as
// the expected digest size, 32 characters standing for the 16 bytes of an MD5.
struct vector_case {
    uint32_t algorithm;
    const char* input;
    const char* digest;
};

// 62 bytes: with the padding byte and the 8-byte length of MD4 and MD5 this needs 71 bytes, so the
// padding spills into a second 64-byte block.
const char ALNUM[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 80 bytes: one full 64-byte block of MD4 and MD5 plus 16 bytes, or exactly five 16-byte blocks of
// MD2.
const char DIGITS[] = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";

const vector_case VECTORS[] = {
    // RFC 1319 (MD2), A.5
    {G_CRYPT_MD2, "", "8350e5a3e24c153df2275c9f80692773"},
    {G_CRYPT_MD2, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {G_CRYPT_MD2, DIGITS, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    // RFC 1320 (MD4), A.5
    {G_CRYPT_MD4, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {G_CRYPT_MD4, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {G_CRYPT_MD4, "message digest", "d9130a8164549fe818874806e1c7014b"},
    {G_CRYPT_MD4, ALNUM, "043f8582f241db351ce627e153e7f0e4"},
    {G_CRYPT_MD4, DIGITS, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    // RFC 1321 (MD5), A.5
    {G_CRYPT_MD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {G_CRYPT_MD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {G_CRYPT_MD5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {G_CRYPT_MD5, ALNUM, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {G_CRYPT_MD5, DIGITS, "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180 examples
    {G_CRYPT_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {G_CRYPT_SHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {G_CRYPT_SHA1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {G_CRYPT_SHA224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {G_CRYPT_SHA224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {G_CRYPT_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {G_CRYPT_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {G_CRYPT_SHA384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {G_CRYPT_SHA384, "",
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {G_CRYPT_SHA512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {G_CRYPT_SHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
};

// Gives string literals the non-const pointer type the calls below pass to hash_data. Nothing is
// copied, so whoever receives the pointer must only read through it: writing to a literal is
// undefined behaviour.
unsigned char* bytes(const char* s) { return reinterpret_cast<unsigned char*>(const_cast<char*>(s)); }

// Reads hash_length bytes at the lane's own pointer without any check, so it needs an engine whose
// init succeeded and a lane below count. The bytes are the lane's digest once update_txt_hashes
// has run.
std::string lane_hex(const G_CRYPT& c, uint64_t lane) { return to_hex(c.txt_hashes[lane], c.hash_length); }

TEST(G_CRYPT, PublishedVectors)
{
    for (const auto& v : VECTORS) {
        SCOPED_TRACE(std::to_string(v.algorithm) + " \"" + v.input + "\"");
        G_CRYPT c;
        ASSERT_EQ(c.init(1, 0, v.algorithm), 0u);
        ASSERT_EQ(c.b_ready, 1);
        // hash_length counts bytes and the vector counts hex characters, hence the factor two: 20
        // against 40 for SHA-1. A mismatch here points at the algorithm's table entry rather than
        // at its arithmetic.
        EXPECT_EQ(c.hash_length * 2, strlen(v.digest));
        ASSERT_EQ(c.hash_data(0, bytes(v.input), strlen(v.input)), 0);
        ASSERT_EQ(c.update_txt_hashes(), 0);
        EXPECT_EQ(lane_hex(c, 0), v.digest);
        EXPECT_EQ(c.b_ready, 1);  // digests stay readable until released
    }
}

// Lane 0 gets "abc" in two pieces, lane 1 "message digest", lane 2 nothing:
// each lane's digest is its own, laid out hash_length bytes apart.
TEST(G_CRYPT, IndependentLanes)
{
    for (uint32_t a = 0; a < G_CRYPT_ALGORITHMS; a++) {
        SCOPED_TRACE(a);
        // One engine computes the three reference digests in turn. Each init on it replaces the
        // allocation of the round before, so the hex text is copied into want before the next
        // round starts.
        G_CRYPT one;
        std::string want[3];
        const char* inputs[3] = {"abc", "message digest", ""};
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(one.init(1, 0, a), 0u);
            one.hash_data(0, bytes(inputs[i]), strlen(inputs[i]));
            one.update_txt_hashes();
            want[i] = lane_hex(one, 0);
        }

        G_CRYPT c;
        ASSERT_EQ(c.init(3, 0, a), 0u);
        // Lane 1 is fed between the two pieces of lane 0. If the lanes shared a context, "message
        // digest" would end up between "a" and "bc" and both digests would differ from the
        // references.
        EXPECT_EQ(c.hash_data(0, bytes("a"), 1), 0);
        EXPECT_EQ(c.hash_data(1, bytes("message digest"), 14), 0);
        EXPECT_EQ(c.hash_data(0, bytes("bc"), 2), 0);
        ASSERT_EQ(c.update_txt_hashes(), 0);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(lane_hex(c, i), want[i]) << "lane " << i;
        EXPECT_EQ(c.txt_hashes[1] - c.txt_hashes[0], c.hash_length);
        EXPECT_EQ(c.txt_hashes[2] - c.txt_hashes[1], c.hash_length);
    }
}

TEST(G_CRYPT, OneAllocationLayout)
{
    G_CRYPT c;
    // The block holds the table of lane pointers, then the contexts, then the digests. For 4 lanes
    // of SHA-512 the digests take 4 * 64 = 256 bytes, and the last one must end exactly at
    // all_length, which leaves no gap or overrun between the three parts.
    ASSERT_EQ(c.init(4, 0, G_CRYPT_SHA512), 0u);
    EXPECT_EQ(c.count, 4u);
    EXPECT_EQ(c.algorithm, G_CRYPT_SHA512);
    EXPECT_EQ(c.hash_length, 64u);
    EXPECT_EQ(c.hashes_length, 4u * 64);
    EXPECT_EQ(c.contexts_length, 4u * G_CRYPT_CTX_LENGTH[G_CRYPT_SHA512]);
    EXPECT_EQ(c.all_length, 4 * sizeof(void*) + c.contexts_length + c.hashes_length);
    EXPECT_EQ(c.p_contexts, reinterpret_cast<uint8_t*>(c.txt_hashes + 4));
    EXPECT_EQ(c.txt_hashes[0], c.p_contexts + c.contexts_length);
    EXPECT_EQ(c.txt_hashes[3] + 64, reinterpret_cast<unsigned char*>(c.txt_hashes) + c.all_length);
    EXPECT_NE(c.init_fn, nullptr);
    EXPECT_NE(c.update_fn, nullptr);
    EXPECT_NE(c.final_fn, nullptr);
}

// The one definition of "holds nothing", shared by the fresh and the released engine. The
// algorithm is expected back at SHA-1 and not merely left alone, which is why the caller
// initialises with MD5 in between.
void expect_empty(const G_CRYPT& c)
{
    EXPECT_EQ(c.all_length, 0u);
    EXPECT_EQ(c.contexts_length, 0u);
    EXPECT_EQ(c.hashes_length, 0u);
    EXPECT_EQ(c.p_contexts, nullptr);
    EXPECT_EQ(c.init_fn, nullptr);
    EXPECT_EQ(c.update_fn, nullptr);
    EXPECT_EQ(c.final_fn, nullptr);
    EXPECT_EQ(c.b_ready, 0);
    EXPECT_EQ(c.algorithm, G_CRYPT_SHA1);
    EXPECT_EQ(c.txt_hashes, nullptr);
    EXPECT_EQ(c.hash_length, 0u);
    EXPECT_EQ(c.count, 0u);
}

TEST(G_CRYPT, ConstructedAndReleasedAreEmpty)
{
    G_CRYPT c;
    expect_empty(c);
    ASSERT_EQ(c.init(2, 0, G_CRYPT_MD5), 0u);
    c.free_context();
    expect_empty(c);
    c.free_context();  // again: nothing to release
    expect_empty(c);
}

// Refused requests leave an engine that holds nothing and refuses work.
TEST(G_CRYPT, RefusedInit)
{
    // The last row needs the size arithmetic to notice a wrap: with 8-byte pointers, 2^64 - 1
    // lanes need a pointer table whose size comes out as 2^64 - 8 in 64 bits, and contexts and
    // digests are still to be added.
    struct {
        const char* rule;
        unsigned long lanes;
        unsigned algorithm;
    } cases[] = {
        {"index above 7", 1, 8},
        {"index far above 7", 1, 0xFFFFFFFF},
        {"no lane", 0, G_CRYPT_SHA1},
        {"lanes overflow the size", ~0UL, G_CRYPT_SHA1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.rule);
        G_CRYPT c;
        ASSERT_EQ(c.init(1, 0, G_CRYPT_MD5), 0u);  // a ready engine is released first
        // A refused request answers 0xFFFFFFFF, whereas a failed allocation answers the errno
        // value, as AllocationFailureLeavesEngineEmpty checks. Callers can tell the two apart.
        EXPECT_EQ(c.init(t.lanes, 0, t.algorithm), 0xFFFFFFFFu);
        EXPECT_EQ(c.b_ready, 0);
        EXPECT_EQ(c.txt_hashes, nullptr);
        EXPECT_EQ(c.context(0), nullptr) << "no lane, and no table row read";
        EXPECT_EQ(c.hash_data(0, bytes("abc"), 3), -1);
        EXPECT_EQ(c.update_txt_hashes(), -1);
        c.reset();  // does nothing
        EXPECT_EQ(c.txt_hashes, nullptr);
    }
}

TEST(G_CRYPT, LaneBeyondCountRefused)
{
    G_CRYPT c;
    ASSERT_EQ(c.init(2, 0, G_CRYPT_SHA256), 0u);
    // With two lanes the valid indexes are 0 and 1, so 2 is the first one outside. The refusal
    // must not disturb the engine: lane 1 is hashed afterwards and gives the published digest.
    EXPECT_EQ(c.hash_data(2, bytes("abc"), 3), -1);
    EXPECT_EQ(c.context(2), nullptr);
    EXPECT_EQ(c.context(1), c.p_contexts + G_CRYPT_CTX_LENGTH[G_CRYPT_SHA256]);
    EXPECT_EQ(c.hash_data(1, bytes("abc"), 3), 0);
    ASSERT_EQ(c.update_txt_hashes(), 0);
    EXPECT_EQ(lane_hex(c, 1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// What the service's update function was handed, in order.
struct update_call {
    const void* ctx;
    const unsigned char* data;
    uint64_t len;
};
// update_fn is a plain function pointer and cannot carry captured state, so the recorder writes to
// this global. Each case clears it before it hashes.
std::vector<update_call> recorded_updates;

// Stores the pointer without reading through it, because the input pages are mapped without access
// and a read would fault. The result 1 counts as success: hash_data is expected to return 0 with
// it.
int record_update(void* ctx, const void* data, uint32_t len)
{
    recorded_updates.push_back({ctx, static_cast<const unsigned char*>(data), len});
    return 1;
}

// Input of 4 GiB and more reaches the 32-bit service in consecutive pieces
// that add up to it. The input is address space that is never touched.
TEST(G_CRYPT, InputOver4GiBGoesInPieces)
{
    const uint64_t MAX = UINT32_MAX;
    const size_t span = size_t(2 * MAX + 16);
    void* space = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(space, MAP_FAILED);
    unsigned char* data = static_cast<unsigned char*>(space);
    // The piece lists follow from the 32-bit length parameter. 2^32 bytes must become 4294967295
    // and 1; cutting the length down to 32 bits would give 0 and hash nothing.
    const struct {
        uint64_t len;
        std::vector<uint64_t> pieces;
    } cases[] = {
        {7, {7}},
        {MAX, {MAX}},
        {MAX + 1, {MAX, 1}},
        {2 * MAX + 7, {MAX, MAX, 7}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.len);
        G_CRYPT c;
        ASSERT_EQ(c.init(2, 0, G_CRYPT_SHA1), 0u);
        // Replaced after init, since init fills in the function pointers. Lane 1 is used so that
        // the recorded context can be told from the start of the context area.
        c.update_fn = record_update;
        recorded_updates.clear();
        ASSERT_EQ(c.hash_data(1, data, t.len), 0);
        ASSERT_EQ(recorded_updates.size(), t.pieces.size());
        const unsigned char* next = data;
        for (size_t i = 0; i < t.pieces.size(); i++) {
            EXPECT_EQ(recorded_updates[i].ctx, c.context(1));
            EXPECT_EQ(recorded_updates[i].data, next);
            EXPECT_EQ(recorded_updates[i].len, t.pieces[i]);
            next += t.pieces[i];
        }
    }
    munmap(space, span);
}

TEST(G_CRYPT, ResetRestartsEveryLane)
{
    G_CRYPT c;
    ASSERT_EQ(c.init(2, 0, G_CRYPT_SHA1), 0u);
    c.hash_data(0, bytes("stale"), 5);
    c.hash_data(1, bytes("stale"), 5);
    c.update_txt_hashes();
    // Kept to show that reset works in place: the same block must still be there afterwards, so
    // pointers into it stay usable.
    unsigned char** before = c.txt_hashes;
    c.reset();
    EXPECT_EQ(c.txt_hashes, before);
    EXPECT_EQ(c.b_ready, 1);
    // Starting from lane 0's digest, hashes_length covers both lanes, 2 * 20 = 40 bytes, because
    // the digests lie back to back.
    for (uint64_t i = 0; i < c.hashes_length; i++)
        ASSERT_EQ(c.txt_hashes[0][i], 0) << "digest byte " << i;
    c.hash_data(0, bytes("abc"), 3);
    c.update_txt_hashes();
    EXPECT_EQ(lane_hex(c, 0), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Lane 1 gets no input after the reset, so it must give the SHA-1 of the empty message.
    // Leftovers of "stale" in its context would show here.
    EXPECT_EQ(lane_hex(c, 1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// Records every release: its size and whether the memory was all zeros.
struct release_log {
    static inline std::vector<std::pair<size_t, bool>> seen;
    // Stands in for the engine's release function, so it has to free the block itself, and it must
    // inspect the bytes before it does so.
    static void release(void* p, size_t n)
    {
        const unsigned char* b = static_cast<unsigned char*>(p);
        bool zero = true;
        for (size_t i = 0; i < n; i++)
            zero = zero && b[i] == 0;
        seen.emplace_back(n, zero);
        free(p);
    }
};

// p_release is a static member and so shared by every engine in the process. The fixture puts the
// former function back after the test; otherwise later tests would keep logging here.
class G_CRYPT_Release : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_release = G_CRYPT::p_release;
        G_CRYPT::p_release = release_log::release;
        release_log::seen.clear();
    }
    void TearDown() override { G_CRYPT::p_release = saved_release; }
    void (*saved_release)(void*, size_t) = nullptr;
};

// Every way out wipes the whole allocation first: free_context, a second
// init on a ready engine, and the destructor.
TEST_F(G_CRYPT_Release, MemoryIsZeroWhenReleased)
{
    {
        G_CRYPT c;
        ASSERT_EQ(c.init(2, 0, G_CRYPT_SHA512), 0u);
        c.hash_data(0, bytes("secret"), 6);
        c.update_txt_hashes();
        // Saved now because the next init overwrites all_length with the size of the new, smaller
        // block, while the release must report the old one.
        const size_t first = c.all_length;
        ASSERT_EQ(c.init(1, 0, G_CRYPT_MD5), 0u);
        ASSERT_EQ(release_log::seen.size(), 1u);
        EXPECT_EQ(release_log::seen[0].first, first);
        EXPECT_TRUE(release_log::seen[0].second);

        c.hash_data(0, bytes("secret"), 6);
        c.update_txt_hashes();
        const size_t second = c.all_length;
        c.free_context();
        ASSERT_EQ(release_log::seen.size(), 2u);
        EXPECT_EQ(release_log::seen[1].first, second);
        EXPECT_TRUE(release_log::seen[1].second);

        // Left unreleased on purpose: the end of the enclosing block runs the destructor, which
        // must produce the third entry. Lane 2 is the last one, so its digest lies at the very end
        // of the allocation.
        ASSERT_EQ(c.init(3, 0, G_CRYPT_MD2), 0u);
        c.hash_data(2, bytes("secret"), 6);
        c.update_txt_hashes();
    }
    ASSERT_EQ(release_log::seen.size(), 3u);
    EXPECT_TRUE(release_log::seen[2].second);
}

TEST(G_CRYPT, AllocationFailureLeavesEngineEmpty)
{
    uint32_t r = 0;
    G_CRYPT c;
    {
        // The inner block limits the failing allocator to this one init; the checks after it run
        // with the normal allocator again. The engine is declared outside so that its state can
        // still be examined.
        no_digest_memory none;
        r = c.init(1, 0, G_CRYPT_SHA1);
    }
    EXPECT_EQ(r, static_cast<uint32_t>(ENOMEM));
    EXPECT_EQ(c.b_ready, 0);
    EXPECT_EQ(c.txt_hashes, nullptr);
    EXPECT_EQ(c.hash_data(0, bytes("abc"), 3), -1);
}

// The failure is reported once, as the failed call and its error line.
TEST(G_CRYPT, AllocationFailureIsReported)
{
    const std::string out = capture_stdout_in_child([] {
        no_digest_memory none;
        G_CRYPT c;
        c.init(1, 0, G_CRYPT_SHA1);
    });
    // The expected text has 12 written out, the value of ENOMEM on Linux, while the message comes
    // from strerror so that it follows the C library's wording.
    EXPECT_EQ(out, std::string("G_CRYPT::init(){ txt_hashes = malloc(all_length); }\n   ^ERROR: 12, ") + strerror(ENOMEM)
                       + "\n\n");
}

} // namespace

/* g_crypt.h -- G_CRYPT, a message digest engine: one of eight algorithms in
 * one or more independent lanes, all contexts and digests in one allocation
 * that is wiped before it is freed. The algorithms come from libcrypto (MD2
 * from g_md2, since libcrypto is built without it); no locking inside.
 * The system itself uses one lane of SHA-1 or MD5; more lanes and the other
 * algorithms are offered to other users. */
#pragma once

#include <cstddef>
#include <cstdint>

// Uniform shape of the digest service's functions; the engine calls them
// through these pointers and does not look at their results.
typedef int (*G_CRYPT_INIT_FN)(void* ctx);
typedef int (*G_CRYPT_UPDATE_FN)(void* ctx, const void* data, uint32_t len);
typedef int (*G_CRYPT_FINAL_FN)(unsigned char* md, void* ctx);

// Algorithm indices: 0 MD2, 1 MD4, 2 MD5, 3 SHA-1, 4 SHA-224, 5 SHA-256,
// 6 SHA-384, 7 SHA-512.
enum G_CRYPT_ALGORITHM_E : uint32_t {
    G_CRYPT_MD2 = 0,
    G_CRYPT_MD4 = 1,
    G_CRYPT_MD5 = 2,
    G_CRYPT_SHA1 = 3,
    G_CRYPT_SHA224 = 4,
    G_CRYPT_SHA256 = 5,
    G_CRYPT_SHA384 = 6,
    G_CRYPT_SHA512 = 7,
};

constexpr uint32_t G_CRYPT_ALGORITHMS = 8;

extern const uint8_t G_CRYPT_HASH_LENGTH[G_CRYPT_ALGORITHMS];  // digest bytes
extern const uint8_t G_CRYPT_CTX_LENGTH[G_CRYPT_ALGORITHMS];   // context record bytes on this platform
extern const G_CRYPT_INIT_FN G_CRYPT_INIT[G_CRYPT_ALGORITHMS];
extern const G_CRYPT_UPDATE_FN G_CRYPT_UPDATE[G_CRYPT_ALGORITHMS];
extern const G_CRYPT_FINAL_FN G_CRYPT_FINAL[G_CRYPT_ALGORITHMS];

struct G_CRYPT {
    uint64_t all_length = 0;       // bytes of txt_hashes
    uint64_t contexts_length = 0;  // count * context size
    uint64_t hashes_length = 0;    // count * hash_length
    uint8_t* p_contexts = nullptr; // lane 0's context, inside txt_hashes
    G_CRYPT_INIT_FN init_fn = nullptr;
    G_CRYPT_UPDATE_FN update_fn = nullptr;
    G_CRYPT_FINAL_FN final_fn = nullptr;
    uint8_t b_ready = 0;           // 1 once init has prepared every lane
    uint32_t algorithm = G_CRYPT_SHA1;
    // The one allocation, owned: count digest pointers (entry i is lane i's
    // digest), then count context records, then count digests. Null when empty.
    unsigned char** txt_hashes = nullptr;
    uint32_t hash_length = 0;      // digest bytes of the algorithm
    uint64_t count = 0;            // number of lanes

    // Where the allocation comes from and goes back to. Replaceable so that
    // a test can fail the allocation or look at the memory as it is released
    // (it must then be all zeros); p_release receives the pointer and size.
    static void* (*p_alloc)(size_t n);
    static void (*p_release)(void* p, size_t n);

    G_CRYPT() = default;
    ~G_CRYPT() { free_context(); }
    G_CRYPT(const G_CRYPT&) = delete;
    G_CRYPT& operator=(const G_CRYPT&) = delete;

    // 0 ready; 0xFFFFFFFF for an index above 7 or a lane count of 0; the
    // errno of a failed allocation (reported on the console).
    uint32_t init(unsigned long lanes, unsigned int unused, unsigned int algorithm_index);
    // 0, or -1 when not ready (or lane is not below count).
    int32_t hash_data(unsigned long lane, unsigned char* data, unsigned long len);
    // Finishes every lane into its digest; 0, or -1 when not ready.
    int32_t update_txt_hashes();
    // Zeroes the digests and restarts every lane, keeping the allocation.
    // Part of the engine's interface; the system itself never calls it.
    void reset();
    // Wipes and frees the allocation; back to the empty state.
    void free_context();
    // Forgets everything without freeing; for an engine that holds nothing.
    void erase();

    // Lane's context record; null when there is no such lane (nothing
    // allocated, or a refused init left an algorithm index outside the tables).
    unsigned char* context(uint64_t lane) const
    {
        if (!p_contexts || lane >= count || algorithm >= G_CRYPT_ALGORITHMS)
            return nullptr;
        return p_contexts + lane * G_CRYPT_CTX_LENGTH[algorithm];
    }
};

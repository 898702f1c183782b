/* g_crypt.cpp -- G_CRYPT: the algorithm tables over libcrypto's digests (its
 * low-level interface is the one that works on a caller's context record)
 * and the engine's one-allocation life cycle. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "websocket/g_crypt.h"

#include <openssl/md4.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/g_console.h"
#include "websocket/g_md2.h"

namespace {

// Adapts one libcrypto digest to the engine's uniform function shape, so the
// engine never calls a function through a pointer of another type.
template <typename CTX, int (*INIT)(CTX*), int (*UPDATE)(CTX*, const void*, size_t),
          int (*FINAL)(unsigned char*, CTX*)>
struct digest {
    static int init(void* c) { return INIT(static_cast<CTX*>(c)); }
    static int update(void* c, const void* d, uint32_t n) { return UPDATE(static_cast<CTX*>(c), d, n); }
    static int final(unsigned char* md, void* c) { return FINAL(md, static_cast<CTX*>(c)); }
};

using md2 = digest<G_MD2, G_MD2::init, G_MD2::update, G_MD2::final>;
using md4 = digest<MD4_CTX, MD4_Init, MD4_Update, MD4_Final>;
using md5 = digest<MD5_CTX, MD5_Init, MD5_Update, MD5_Final>;
using sha1 = digest<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>;
using sha224 = digest<SHA256_CTX, SHA224_Init, SHA224_Update, SHA224_Final>;
using sha256 = digest<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>;
using sha384 = digest<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final>;
using sha512 = digest<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>;

static_assert(sizeof(SHA512_CTX) < 256 && sizeof(G_MD2) < 256, "context sizes are 8-bit table entries");
// Lane i's context sits at i times its size behind the digest pointers.
static_assert(sizeof(SHA512_CTX) % alignof(SHA512_CTX) == 0 && sizeof(MD5_CTX) % alignof(MD5_CTX) == 0);

void* alloc_zeroed(size_t n) { return calloc(1, n); }
void release(void* p, size_t) { free(p); }

} // namespace

const uint8_t G_CRYPT_HASH_LENGTH[G_CRYPT_ALGORITHMS] = {
    16, MD4_DIGEST_LENGTH, MD5_DIGEST_LENGTH, SHA_DIGEST_LENGTH,
    SHA224_DIGEST_LENGTH, SHA256_DIGEST_LENGTH, SHA384_DIGEST_LENGTH, SHA512_DIGEST_LENGTH,
};

const uint8_t G_CRYPT_CTX_LENGTH[G_CRYPT_ALGORITHMS] = {
    sizeof(G_MD2), sizeof(MD4_CTX), sizeof(MD5_CTX), sizeof(SHA_CTX),
    sizeof(SHA256_CTX), sizeof(SHA256_CTX), sizeof(SHA512_CTX), sizeof(SHA512_CTX),
};

const G_CRYPT_INIT_FN G_CRYPT_INIT[G_CRYPT_ALGORITHMS] = {
    md2::init, md4::init, md5::init, sha1::init, sha224::init, sha256::init, sha384::init, sha512::init,
};

const G_CRYPT_UPDATE_FN G_CRYPT_UPDATE[G_CRYPT_ALGORITHMS] = {
    md2::update, md4::update, md5::update, sha1::update,
    sha224::update, sha256::update, sha384::update, sha512::update,
};

const G_CRYPT_FINAL_FN G_CRYPT_FINAL[G_CRYPT_ALGORITHMS] = {
    md2::final, md4::final, md5::final, sha1::final, sha224::final, sha256::final, sha384::final, sha512::final,
};

void* (*G_CRYPT::p_alloc)(size_t) = alloc_zeroed;
void (*G_CRYPT::p_release)(void*, size_t) = release;

uint32_t G_CRYPT::init(unsigned long lanes, unsigned int, unsigned int algorithm_index)
{
    free_context();
    count = lanes;
    algorithm = algorithm_index;
    if (algorithm_index >= G_CRYPT_ALGORITHMS)
        return 0xFFFFFFFF;
    // Each lane needs its digest pointer, so no lane means nothing to compute.
    const uint64_t per_lane = sizeof(unsigned char*) + G_CRYPT_CTX_LENGTH[algorithm_index]
                              + G_CRYPT_HASH_LENGTH[algorithm_index];
    if (lanes == 0 || lanes > SIZE_MAX / per_lane)
        return 0xFFFFFFFF;

    init_fn = G_CRYPT_INIT[algorithm];
    update_fn = G_CRYPT_UPDATE[algorithm];
    final_fn = G_CRYPT_FINAL[algorithm];
    hash_length = G_CRYPT_HASH_LENGTH[algorithm];
    hashes_length = count * hash_length;
    contexts_length = count * G_CRYPT_CTX_LENGTH[algorithm];
    all_length = count * sizeof(unsigned char*) + contexts_length + hashes_length;

    errno = 0;
    txt_hashes = static_cast<unsigned char**>(p_alloc(all_length));
    if (!txt_hashes) {
        const int err = errno ? errno : ENOMEM;
        all_length = 0;
        print_format_inline(err, L"G_CRYPT::init(){ txt_hashes = malloc(all_length); }");
        return static_cast<uint32_t>(err);
    }
    p_contexts = reinterpret_cast<uint8_t*>(txt_hashes + count);
    for (uint64_t i = 0; i < count; i++)
        init_fn(context(i));
    txt_hashes[0] = p_contexts + contexts_length;
    for (uint64_t i = 1; i < count; i++)
        txt_hashes[i] = txt_hashes[i - 1] + hash_length;
    b_ready = 1;
    return 0;
}

int32_t G_CRYPT::hash_data(unsigned long lane, unsigned char* data, unsigned long len)
{
    // A lane beyond count would feed memory outside the allocation.
    if (!b_ready || lane >= count)
        return -1;
    unsigned char* ctx = context(lane);
    // The service takes 32-bit lengths; longer input goes in pieces.
    while (len > UINT32_MAX) {
        update_fn(ctx, data, UINT32_MAX);
        data += UINT32_MAX;
        len -= UINT32_MAX;
    }
    update_fn(ctx, data, static_cast<uint32_t>(len));
    return 0;
}

int32_t G_CRYPT::update_txt_hashes()
{
    if (!b_ready)
        return -1;
    for (uint64_t i = 0; i < count; i++)
        final_fn(txt_hashes[i], context(i));
    return 0;
}

void G_CRYPT::reset()
{
    if (!b_ready)
        return;
    memset(txt_hashes[0], 0, hashes_length);
    for (uint64_t i = 0; i < count; i++)
        init_fn(context(i));
}

void G_CRYPT::free_context()
{
    b_ready = 0;
    if (txt_hashes) {
        // explicit_bzero: a plain memset before free may be dropped as dead.
        explicit_bzero(txt_hashes, all_length);
        p_release(txt_hashes, all_length);
    }
    erase();
}

void G_CRYPT::erase()
{
    all_length = 0;
    contexts_length = 0;
    hashes_length = 0;
    p_contexts = nullptr;
    init_fn = nullptr;
    update_fn = nullptr;
    final_fn = nullptr;
    b_ready = 0;
    algorithm = G_CRYPT_SHA1;
    txt_hashes = nullptr;
    hash_length = 0;
    count = 0;
}

/* fuzz_proxy_header.cpp -- arbitrary bytes through G_PROXY_HEADER::parse:
 * a header never lies past the bytes held or its limit, a request for more
 * never reaches past the header, and a caller reading exactly what is asked
 * for finds the same header as one holding every byte. */
#include "websocket/g_proxy_header.h"

#include <cstdlib>
#include <cstring>

namespace {

unsigned long limit(const G_PROXY_HEADER& h)
{
    return h.version == 1 ? G_PROXY_V1_MAX : G_PROXY_V2_MAX;
}

void check(const G_PROXY_HEADER& h, int32_t r, size_t size)
{
    if (r == G_PROXY_DONE && (h.length < G_PROXY_MIN || h.length > size || h.length > limit(h)))
        abort();
    if (r == G_PROXY_NEED_MORE && (h.need == 0 || size + h.need > G_PROXY_V2_MAX))
        abort();
    if (r != G_PROXY_DONE && r != G_PROXY_NEED_MORE && r != G_PROXY_BAD && r != G_PROXY_TOO_LONG)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* p = reinterpret_cast<const char*>(data);
    G_PROXY_HEADER whole;
    const int32_t r = whole.parse(p, size);
    check(whole, r, size);

    // the caller's loop: read exactly need bytes each time
    G_PROXY_HEADER step;
    size_t held = 0;
    int32_t s;
    while ((s = step.parse(p, held)) == G_PROXY_NEED_MORE && held + step.need <= size) {
        check(step, s, held);
        held += step.need;
    }
    if (s == G_PROXY_DONE) {
        if (r != G_PROXY_DONE || step.length != whole.length || step.b_local != whole.b_local ||
            memcmp(&step.source, &whole.source, sizeof(whole.source)) != 0)
            abort();
        // one byte short, a header asks for exactly that byte
        if (step.parse(p, held - 1) != G_PROXY_NEED_MORE || step.need != 1)
            abort();
    }
    return 0;
}

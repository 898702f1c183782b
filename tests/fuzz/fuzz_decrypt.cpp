/* fuzz_decrypt.cpp -- arbitrary bytes through WEBSOCKET_SRV::decrypt the way
 * the read loop feeds it: an exact buffer plus the one spare byte, frame after
 * frame while another one follows. The first input byte picks the dialect.
 * Checks the contract besides memory safety: results stay inside the bytes
 * held, payloads end with a NUL, an incomplete frame is left untouched, a
 * frame cut in half is incomplete while a cut behind it changes nothing, and
 * the bytes in two receives give the messages they give in one. */
#include "websocket/websocket_srv.h"

#include "tests/websocket/read_loop.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

uint32_t dialect(uint8_t selector) { return selector & 1 ? WS_VERSION_LEGACY : WS_VERSION_RFC6455; }

struct result {
    int64_t r;
    bool incomplete;
    bool saved;
    int64_t frame_length;  // bytes from the frame's start to the next frame
};

// One call on a fresh endpoint over an exact copy of n bytes.
result decode_fresh(uint32_t version, const uint8_t* data, size_t n)
{
    WEBSOCKET_SRV ws;
    ws.version = version;
    std::unique_ptr<char[]> buf(new char[n + 1]);
    memcpy(buf.get(), data, n);
    char* cursor = nullptr;
    const int64_t r = ws.decrypt(buf.get(), n, cursor);
    result out{r, ws.b_incomplete, ws.b_saved_byte, 0};
    if (r > 0 && !ws.b_incomplete)
        out.frame_length = (cursor - buf.get()) + r;
    return out;
}

void read_loop(uint32_t version, const uint8_t* data, size_t size)
{
    WEBSOCKET_SRV ws;
    ws.version = version;
    std::unique_ptr<char[]> buf(new char[size + 1]);
    std::unique_ptr<char[]> before(new char[size + 1]);
    memcpy(buf.get(), data, size);
    char* const end = buf.get() + size;
    char* frame = buf.get();
    for (;;) {
        const size_t held = size_t(end - frame);
        memcpy(before.get(), frame, held);
        const bool restoring = ws.b_saved_byte;
        const char parked = ws.saved_byte;
        char* cursor = nullptr;
        const int64_t r = ws.decrypt(frame, held, cursor);
        if (r <= 0)
            return;
        if (ws.b_incomplete) {
            check(r == int64_t(held));
            if (held)
                check(frame[0] == (restoring ? parked : before[0]));
            if (held > 1)
                check(memcmp(frame + 1, before.get() + 1, held - 1) == 0);
            return;
        }
        check(cursor > frame && cursor <= end);
        const bool legacy = version < WS_VERSION_RFC6455;
        const int64_t payload = legacy ? r - 1 : r;
        check(payload >= 0 && cursor + payload <= end);
        check(cursor[payload] == 0);
        if (!ws.b_saved_byte)
            return;
        check(cursor + r < end);
        frame = cursor + r;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t selector = data[0];
    const uint32_t version = dialect(selector);
    data++;
    size--;
    read_loop(version, data, size);

    // A prefix of a frame is incomplete; a prefix that holds the whole frame
    // gives the same result.
    const result whole = decode_fresh(version, data, size);
    if (whole.r > 0 && !whole.incomplete) {
        const size_t cut = size / 2;
        const result part = decode_fresh(version, data, cut);
        if (int64_t(cut) >= whole.frame_length) {
            check(part.r == whole.r && !part.incomplete);
            check(part.saved == (int64_t(cut) > whole.frame_length));
        } else if (cut > 0) {
            check(part.incomplete && part.r == int64_t(cut));
        }
    }

    // two receives, cut in the middle and where the selector says
    const std::string all(reinterpret_cast<const char*>(data), size);
    WEBSOCKET_SRV one;
    one.version = version;
    const std::vector<std::string> whole_messages = read_loop(one, {all});
    for (size_t cut : {size / 2, size_t(selector >> 1)}) {
        if (cut >= size)
            continue;
        WEBSOCKET_SRV two;
        two.version = version;
        check(read_loop(two, {all.substr(0, cut), all.substr(cut)}) == whole_messages);
    }
    return 0;
}

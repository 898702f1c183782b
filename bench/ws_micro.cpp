/* ws_micro.cpp -- micro-benchmarks of the socket-free hot path: decoding
 * masked frames in place, unmasking against a byte-at-a-time loop, framing an
 * outgoing message, the accept value and the update responder. Each checks its
 * result once before timing; a wrong result fails the run (exit status 1). */
#include "bench/frame_builder.h"
#include "bench/reply_check.h"
#include "server/g_so_task.h"
#include "websocket/websocket_srv.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<bool> failed{false};

void fail(benchmark::State& state, const char* why)
{
    failed = true;
    state.SkipWithError(why);
}

std::string payload_of(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
    return s;
}

// A buffer of masked frames as a client sends them, with the spare byte the
// decoder may write behind the bytes held.
struct frame_buffer {
    std::vector<uint8_t> bytes;
    size_t len = 0;
    size_t frames = 0;

    frame_buffer(const std::string& payload, size_t count)
    {
        bytes = frame_builder::masked_run(payload, count);
        len = bytes.size();
        frames = count;
        bytes.push_back(0);
    }
};

// Decodes every frame of the buffer; returns the number of payload bytes, or
// -1 when a frame does not decode to the expected payload (checked when
// expect is given).
int64_t decode_all(WEBSOCKET_SRV& ws, frame_buffer& fb, const std::string* expect)
{
    char* p = reinterpret_cast<char*>(fb.bytes.data());
    unsigned long left = fb.len;
    int64_t total = 0;
    for (size_t i = 0; i < fb.frames; ++i) {
        char* cursor = nullptr;
        int64_t r = ws.decrypt(p, left, cursor);
        if (r <= 0 || ws.b_incomplete) return -1;
        if (expect && (size_t(r) != expect->size() || memcmp(cursor, expect->data(), size_t(r)) != 0 ||
                       cursor[r] != 0))
            return -1;
        total += r;
        const size_t used = size_t(cursor + r - p);
        p += used;
        left -= used;
    }
    return left == 0 ? total : -1;
}

void BM_decrypt(benchmark::State& state)
{
    const std::string payload = payload_of(size_t(state.range(0)));
    // enough frames that one pass is far above timer resolution
    const size_t count = std::max<size_t>(16, 65536 / (payload.size() + 14));
    frame_buffer fb(payload, count);
    WEBSOCKET_SRV ws;
    ws.version = WS_VERSION_RFC6455;
    // a pass unmasks in place; the second pass masks again, so a fresh copy is checked
    frame_buffer check(payload, count);
    if (decode_all(ws, check, &payload) < 0) return fail(state, "decrypt gave a wrong payload");
    for (auto _ : state) {
        int64_t n = decode_all(ws, fb, nullptr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fb.len));
}
BENCHMARK(BM_decrypt)->Arg(6)->Arg(125)->Arg(4096);

// One large masked frame through decrypt: its cost is the unmasking.
void BM_unmask_decrypt(benchmark::State& state)
{
    const std::string payload = payload_of(size_t(state.range(0)));
    frame_buffer fb(payload, 1);
    WEBSOCKET_SRV ws;
    ws.version = WS_VERSION_RFC6455;
    frame_buffer check(payload, 1);
    if (decode_all(ws, check, &payload) < 0) return fail(state, "decrypt gave a wrong payload");
    for (auto _ : state) {
        int64_t n = decode_all(ws, fb, nullptr);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(payload.size()));
}
BENCHMARK(BM_unmask_decrypt)->Arg(4096)->Arg(65536);

// The plain loop the decoder is meant to beat.
void BM_unmask_bytewise(benchmark::State& state)
{
    std::vector<uint8_t> buf(size_t(state.range(0)), 0x5A);
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    for (auto _ : state) {
        uint8_t* p = buf.data();
        const size_t n = buf.size();
        for (size_t i = 0; i < n; ++i) {
            p[i] ^= key[i & 3];
            // keep the compiler from widening the loop: it is the byte-at-a-time baseline
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_unmask_bytewise)->Arg(4096)->Arg(65536);

// Framing a message; range(1) 1: it already lies behind room for the header.
void BM_encode_msg(benchmark::State& state)
{
    const std::string payload = payload_of(size_t(state.range(0)));
    const bool in_place = state.range(1) != 0;
    std::vector<char> wbuf(payload.size() + 64);
    std::vector<char> src(payload.begin(), payload.end());
    WEBSOCKET_SRV ws;
    ws.version = WS_VERSION_RFC6455;
    char* msg = in_place ? wbuf.data() + WS_MAX_SEND_HEADER : src.data();
    memcpy(msg, payload.data(), payload.size());
    unsigned long len = payload.size();
    char* frame = ws.encode_msg(wbuf.data(), wbuf.size(), msg, len);
    const size_t header = payload.size() <= 125 ? 2 : payload.size() <= 0xFFFF ? 4 : 10;
    if (!frame || len != payload.size() + header || uint8_t(frame[0]) != 0x81 ||
        memcmp(frame + header, payload.data(), payload.size()) != 0)
        return fail(state, "encode_msg built a wrong frame");
    for (auto _ : state) {
        unsigned long n = payload.size();
        char* f = ws.encode_msg(wbuf.data(), wbuf.size(), msg, n);
        benchmark::DoNotOptimize(f);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_encode_msg)->Args({6, 1})->Args({6, 0})->Args({125, 1})->Args({4096, 1})->Args({4096, 0});

void BM_accept_value(benchmark::State& state)
{
    WEBSOCKET_SRV ws;
    char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
    char out[64];
    // RFC 6455, section 1.3
    if (ws.calc_web_socket_key(key, 24, out) != 28 || strcmp(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") != 0)
        return fail(state, "calc_web_socket_key gave a wrong accept value");
    for (auto _ : state) {
        int64_t n = ws.calc_web_socket_key(key, 24, out);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_accept_value);

void BM_build_reply(benchmark::State& state)
{
    char out[64];
    for (unsigned x = 0; x < 256; ++x) {
        unsigned long n = G_SO_TASK::build_reply(out, sizeof out, WS_VERSION_RFC6455, uint8_t(x));
        if (n < 8 || uint8_t(out[0]) != 0x81 || uint8_t(out[1]) != n - 2 ||
            !reply_check::text_valid(reinterpret_cast<uint8_t*>(out) + 2, n - 2))
            return fail(state, "build_reply built a wrong reply");
    }
    for (auto _ : state) {
        unsigned long n = G_SO_TASK::build_reply(out, sizeof out, WS_VERSION_RFC6455, G_SO_TASK::random_byte());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_build_reply);

// The whole responder for one "update": reply line to standard output (sent to
// /dev/null here), frame built and sent over a local socket pair that is
// drained now and then. The echo is off, as it writes to standard error.
void BM_korvel_demo(benchmark::State& state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return fail(state, "socketpair failed");
    const int saved_out = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    std::vector<char> wbuf(4096);
    G_SO_TASK task;
    task.packet_length_r = wbuf.size();
    task.buffer_w = wbuf.data();
    task.print = false;
    task.ws.version = WS_VERSION_RFC6455;
    task.ws.tls.sock = sv[0];
    char sink[65536];
    const char msg[] = "update";
    fflush(stdout);
    dup2(devnull, 1);
    task.korvel_demo(msg, 6);
    const ssize_t got = recv(sv[1], sink, sizeof sink, MSG_DONTWAIT);
    bool ok = got >= 8 && uint8_t(sink[0]) == 0x81 && uint8_t(sink[1]) == got - 2 &&
              reply_check::text_valid(reinterpret_cast<uint8_t*>(sink) + 2, size_t(got) - 2);
    if (ok) {
        uint32_t i = 0;
        for (auto _ : state) {
            task.korvel_demo(msg, 6);
            if ((++i & 255) == 0)
                while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
                }
        }
        state.SetItemsProcessed(int64_t(state.iterations()));
    }
    dup2(saved_out, 1);
    ::close(saved_out);
    ::close(devnull);
    task.ws.tls.sock = -1;
    ::close(sv[0]);
    ::close(sv[1]);
    if (!ok) fail(state, "korvel_demo sent a wrong reply");
}
BENCHMARK(BM_korvel_demo);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failed ? 1 : 0;
}

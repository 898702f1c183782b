/* websocket_srv_test.cpp -- WEBSOCKET_SRV: both handshake dialects (pure and
 * over a socket pair), frame decoding whole and cut at every byte, the close
 * frame, encoding, the text/binary choice, and send_msg with two senders. */
#include "websocket/websocket_srv.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "read_loop.h"
#include "test_util.h"

namespace {

using bytes_t = std::vector<unsigned char>;

// Takes ints so that hex values, character literals and expressions such as 0x03 ^ 1 can stand in
// one list. Each value is reduced to its low 8 bits.
bytes_t B(std::initializer_list<int> v)
{
    bytes_t b;
    for (int x : v)
        b.push_back(static_cast<unsigned char>(x));
    return b;
}

// The left side is taken by value and extended, so the shared frame constants stay unchanged and
// several frames can be chained into one stream.
bytes_t operator+(bytes_t a, const bytes_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies just the characters; no terminating NUL gets into the frame.
bytes_t text(const std::string& s) { return bytes_t(s.begin(), s.end()); }

// A client frame: first byte, payload, masked with key when masked is set.
bytes_t client_frame(int first, const bytes_t& payload, bool masked = true,
                     bytes_t key = B({0x37, 0xfa, 0x21, 0x3d}))
{
    bytes_t f{static_cast<unsigned char>(first)};
    const unsigned char m = masked ? 0x80 : 0;
    const uint64_t n = payload.size();
    // The three length forms of RFC 6455: up to 125 in the second byte itself, up to 65535 behind
    // the marker 126 in two bytes, above that behind 127 in eight, high byte first. A masked
    // payload of 200 bytes gives FE 00 C8, one of 65536 gives FF 00 00 00 00 00 01 00 00.
    if (n <= 125) {
        f.push_back(static_cast<unsigned char>(m | n));
    } else if (n <= 0xFFFF) {
        f.push_back(m | 126);
        f.push_back(static_cast<unsigned char>(n >> 8));
        f.push_back(static_cast<unsigned char>(n));
    } else {
        f.push_back(m | 127);
        for (int i = 7; i >= 0; i--)
            f.push_back(static_cast<unsigned char>(n >> (8 * i)));
    }
    if (masked)
        f.insert(f.end(), key.begin(), key.end());
    // Masking XORs byte i with key byte i mod 4, and the same step undoes it. With the default
    // key, 'H' becomes 0x48 ^ 0x37 = 0x7F, the first payload byte of HELLO_MASKED.
    for (uint64_t i = 0; i < n; i++)
        f.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
    return f;
}

// Steps by 7 modulo 256. As 7 is odd, 256 bytes in a row are all different, so a payload that is
// shifted or has lost a byte compares unequal. filled(3, 5) is 5, 12, 19.
bytes_t filled(size_t n, unsigned char seed)
{
    bytes_t b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(seed + i * 7);
    return b;
}

// An exact heap copy plus the one spare byte decrypt may write, so that ASan
// sees any access beyond it.
struct frame_buffer {
    std::unique_ptr<char[]> p;
    size_t len;
    // n may be smaller than the frame, which is how the tests cut one off, but it must not exceed
    // it, since n bytes are copied from b.
    explicit frame_buffer(const bytes_t& b, size_t n) : p(new char[n + 1]), len(n)
    {
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (n)
            memcpy(p.get(), b.data(), n);
        // A value other than 0, so that a NUL found here later can only have been written by the
        // decoder. holds() leaves this byte out of its comparison.
        p[n] = 'Z';
    }
    bool holds(const bytes_t& b) const { return memcmp(p.get(), b.data(), len) == 0; }
};

// A snapshot of one decrypt call. The flags live in the endpoint and are overwritten by the next
// call, so a test that decodes several frames has to copy them.
struct decoded {
    int64_t r;
    bool incomplete;
    bool saved;
    std::string payload;  // when r > 0 and complete
};

// Runs one decrypt and sorts out its result. A positive r with incomplete set is the number of
// bytes held. For a complete frame it is the payload length in the current dialect, and the
// payload plus its 0xFF terminator in the legacy one, where "abc" gives 4. In both, cursor + r is
// where the next frame starts.
decoded decode(WEBSOCKET_SRV& ws, char* data, size_t len, char*& cursor)
{
    cursor = nullptr;
    const int64_t r = ws.decrypt(data, len, cursor);
    decoded d{r, ws.b_incomplete, ws.b_saved_byte, {}};
    if (r > 0 && !d.incomplete) {
        const size_t n = ws.version >= WS_VERSION_RFC6455 ? size_t(r) : size_t(r - 1);
        d.payload.assign(cursor, n);
        // The NUL takes the place of the 0xFF in the legacy dialect. In the current one it lies
        // just behind the frame, either on the spare byte or on the next frame's first byte, which
        // is then parked in saved_byte.
        EXPECT_EQ(cursor[n], 0) << "payload ends with a NUL";
    }
    return d;
}

// A connected endpoint on one end of a socket pair; the test holds the peer.
struct connection {
    WEBSOCKET_SRV ws;
    int peer = -1;

    // Setting version here skips the handshake, so decoding and encoding can be tested alone. It
    // does not make the endpoint connected: b_connected stays false unless a test sets it or runs
    // a handshake. If the socket pair cannot be made, peer remains -1.
    explicit connection(uint32_t version = WS_VERSION_NONE)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return;
        // Limits blocking receives on both ends to 10 s, so a side that waits for bytes that never
        // come ends in a failed check instead of a hanging test run.
        const timeval tv{10, 0};
        setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ws.tls.new_client_raw(fds[0]);
        peer = fds[1];
        ws.version = version;
    }
    // Closes the test's own end only; the other descriptor was handed to ws.tls. A test that
    // closes the peer itself must set it to -1, or this would close the number a second time.
    ~connection()
    {
        if (peer >= 0)
            ::close(peer);
    }

    // A failed ASSERT leaves just this function, not the calling test. The test goes on and
    // usually fails at its next comparison.
    void put(const std::string& s) { ASSERT_EQ(::send(peer, s.data(), s.size(), 0), ssize_t(s.size())); }

    // Exactly n bytes from the peer's side, waiting at most 10 s in all.
    std::string take(size_t n)
    {
        std::string out;
        char buf[65536];
        // Gives up on a time-out, an error or the end of the stream and returns what it has, so
        // callers must compare the text or its size to notice a short read.
        while (out.size() < n) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                break;
            // Never asks for more than is still missing. Surplus bytes stay in the socket, where a
            // following waiting() finds them; the checks that nothing else was sent depend on
            // this.
            const ssize_t k = ::recv(peer, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (k <= 0)
                break;
            out.append(buf, size_t(k));
        }
        return out;
    }

    // Bytes already waiting for the peer (sends are complete when they return).
    std::string waiting()
    {
        std::string out;
        char buf[4096];
        for (ssize_t k; (k = ::recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0;)
            out.append(buf, size_t(k));
        return out;
    }

    // Bytes the endpoint has not read yet, left in place.
    ssize_t unread()
    {
        // Peeks at the endpoint's own descriptor, so the bytes remain for the code under test. The
        // count stops at 4096, and an empty socket or an error counts as 0.
        char buf[4096];
        const ssize_t k = ::recv(ws.tls.sock, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
        return k < 0 ? 0 : k;
    }
};

TEST(WEBSOCKET_SRV, ConstructedState)
{
    WEBSOCKET_SRV ws;
    EXPECT_EQ(ws.crypt.txt_hashes, nullptr);
    EXPECT_EQ(ws.crypt.algorithm, G_CRYPT_SHA1);
    EXPECT_EQ(ws.saved_byte, 0);
    EXPECT_TRUE(ws.send_lock.b_valid);
    EXPECT_FALSE(ws.b_print_header);
    EXPECT_FALSE(ws.b_print_msg);
    EXPECT_FALSE(ws.b_connected);
    EXPECT_FALSE(ws.b_incomplete);
    EXPECT_FALSE(ws.b_saved_byte);
    EXPECT_FALSE(ws.b_fragmented);
    // These starting values for the frame type and the UTF-8 state are also the ones
    // client_handshake must restore on a slot that is used again; AnswersBothDialects checks them
    // after dirtying them.
    EXPECT_EQ(ws.frame_type_fixed, 0);
    EXPECT_EQ(ws.frame_type, 1);
    EXPECT_EQ(ws.utf8_pending, 3);
    EXPECT_EQ(ws.b_utf8_start, 1);
    EXPECT_EQ(ws.version, WS_VERSION_NONE);
    EXPECT_EQ(ws.p_send_size, 0u);
    EXPECT_EQ(ws.p_send, nullptr);
    EXPECT_EQ(ws.tls.sock, -1);
    // the send lock starts free: one take succeeds, a second would wait
    EXPECT_EQ(ws.send_lock.wait_time(0), 0u);
    // Shows that the first take really holds the lock: a second one with a zero time-out must fail
    // with ETIMEDOUT. The signal after it returns the first take.
    EXPECT_EQ(ws.send_lock.wait_time(0), uint32_t(ETIMEDOUT));
    ws.send_lock.signal();
}

// ---------------------------------------------------------------- handshake

const char RFC6455_REQUEST[] =
    "GET /chat HTTP/1.1\r\n"
    "Host: server.example.com\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Origin: http://example.com\r\n"
    "Sec-WebSocket-Protocol: chat, superchat\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

// The accept value belongs to the sample key of RFC 6455, which most of the requests below reuse.
// The text ends with the empty line, and with_protocol relies on that.
const std::string ACCEPTED =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Drops the last CR LF, the empty line, adds the protocol header in its place and closes the block
// again. The expected response thus grows by 26 bytes plus the token.
std::string with_protocol(const std::string& token)
{
    return ACCEPTED.substr(0, ACCEPTED.size() - 2) + "Sec-WebSocket-Protocol: " + token + "\r\n\r\n";
}

// Protocol revision 76, section 1.3: its worked example.
const char LEGACY_REQUEST[] =
    "GET /demo HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
    "Sec-WebSocket-Protocol: sample\r\n"
    "Upgrade: WebSocket\r\n"
    "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
    "Origin: http://example.com\r\n"
    "\r\n"
    "^n:ds[4U";

// Only the text part of the two-key response. The 16 raw digest bytes follow its empty line
// directly, and callers append them from md5_challenge or, for the worked example, as a literal.
std::string legacy_response(const std::string& origin, const std::string& host)
{
    return "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Origin: "
           + origin + "\r\nSec-WebSocket-Location: ws://" + host
           + "/\r\nSec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";
}

const std::string LEGACY_ACCEPTED = legacy_response("http://example.com", "example.com") + "8jKS'y:G*Co,Wxa-";

// key_line and extra must bring their own CR LF. Upgrade comes after the key line, so a key is
// followed by another header unless a test writes its request out in full.
std::string rfc_request(const std::string& key_line, const std::string& extra = "")
{
    return "GET / HTTP/1.1\r\nHost: h\r\n" + extra + key_line + "Upgrade: websocket\r\n\r\n";
}

// Returns the response, or "<n>" for a result of 0 or less.
std::string answer(WEBSOCKET_SRV& ws, std::string request, unsigned long size = WS_RESPONSE_SIZE)
{
    // The request is passed by value because the call takes a writable pointer; the copy is also
    // NUL-terminated, which the case with an empty key at the very end relies on. The response is
    // zero-filled and has exactly the size under test.
    std::vector<char> response(size, 0);
    const int64_t n = ws.calc_web_socket_header(request.data(), request.size(), response.data(), size);
    if (n <= 0)
        return "<" + std::to_string(n) + ">";
    // Strictly below size: the result does not count the NUL, which needs a byte of its own.
    EXPECT_LT(uint64_t(n), size);
    return std::string(response.data(), size_t(n));
}

// The accept value computed with libcrypto's one-shot interface.
std::string accept_of(const std::string& key)
{
    // Hashes the key followed by the fixed GUID of RFC 6455 without using the engine under test.
    // The 20 digest bytes become 28 Base64 characters plus a NUL, which fit the 32-byte buffer.
    const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[20];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_sha1(), nullptr);
    unsigned char b64[32];
    EVP_EncodeBlock(b64, md, 20);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + std::string(reinterpret_cast<char*>(b64)) + "\r\n\r\n";
}

TEST(WEBSOCKET_SRV_Handshake, CurrentDialect)
{
    // The comma rows pin how a protocol token ends: its first byte is taken whatever it is, and
    // the next comma stops it. ",chat" therefore yields ",chat", while ",,chat" yields ",". The
    // key rows do the same for blanks before the value and for the space, CR or end of text behind
    // it.
    struct {
        const char* rule;
        std::string request;
        std::string response;
    } cases[] = {
        {"RFC 6455 1.3 worked example, first of a protocol list", RFC6455_REQUEST, with_protocol("chat")},
        {"no protocol header, no protocol line", rfc_request("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
         ACCEPTED},
        {"one protocol", rfc_request("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "Sec-WebSocket-Protocol: x1\r\n"),
         with_protocol("x1")},
        {"key after tabs", rfc_request("Sec-WebSocket-Key:\t\tdGhlIHNhbXBsZSBub25jZQ==\r\n"), ACCEPTED},
        {"key after several spaces", rfc_request("Sec-WebSocket-Key:    dGhlIHNhbXBsZSBub25jZQ==\r\n"), ACCEPTED},
        {"key ends at a space", rfc_request("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ== trailing\r\n"), ACCEPTED},
        {"key ends the request", "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", ACCEPTED},
        {"header name inside another header's value",
         rfc_request("X-Note: Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), ACCEPTED},
        {"the token's first byte is kept, even a comma",
         rfc_request("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "Sec-WebSocket-Protocol: ,chat\r\n"),
         with_protocol(",chat")},
        {"a token of one comma",
         rfc_request("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "Sec-WebSocket-Protocol: ,,chat\r\n"),
         with_protocol(",")},
        {"protocol line that does not fit the response is left out",
         rfc_request("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
                     "Sec-WebSocket-Protocol: " + std::string(1900, 'p') + "\r\n"),
         ACCEPTED},
        {"an empty key at the end takes the terminator as its byte", "GET / HTTP/1.1\r\nSec-WebSocket-Key: ",
         accept_of(std::string(1, '\0'))},
        {"header names are case-sensitive", rfc_request("sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"), "<0>"},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        WEBSOCKET_SRV ws;
        EXPECT_EQ(answer(ws, t.request), t.response);
        // A refused request must leave the version at NONE, which is the value that keeps decrypt
        // and encode_msg from working.
        EXPECT_EQ(ws.version, t.response == "<0>" ? WS_VERSION_NONE : WS_VERSION_RFC6455);
    }
}

// The largest protocol token that still fits: n + token + 27 below the size.
TEST(WEBSOCKET_SRV_Handshake, ProtocolLineAtTheResponseLimit)
{
    const size_t n = ACCEPTED.size();
    // The added line is 24 characters of name, the token and CR LF, so the response is n + token +
    // 26 long. The rule n + token + 27 < size lets a token of size - n - 28 through, giving size -
    // 2 characters; one more byte and the line is dropped while the handshake still succeeds.
    const size_t fits = WS_RESPONSE_SIZE - n - 28;
    for (size_t len : {fits, fits + 1}) {
        SCOPED_TRACE(len);
        WEBSOCKET_SRV ws;
        const std::string token(len, 't');
        const std::string got = answer(
            ws, rfc_request("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "Sec-WebSocket-Protocol: " + token + "\r\n"));
        EXPECT_EQ(got, len == fits ? with_protocol(token) : ACCEPTED);
    }
}

// Builds the 16 bytes the two-key dialect hashes: both key numbers, four bytes each with the high
// byte first, then 8 body bytes. For 61 and 3 that is 00 00 00 3D 00 00 00 03 followed by
// "ABCDEFGH". body must supply at least 8 bytes.
std::string md5_challenge(uint32_t k1, uint32_t k2, const char* body)
{
    unsigned char c[16] = {
        (unsigned char)(k1 >> 24), (unsigned char)(k1 >> 16), (unsigned char)(k1 >> 8), (unsigned char)k1,
        (unsigned char)(k2 >> 24), (unsigned char)(k2 >> 16), (unsigned char)(k2 >> 8), (unsigned char)k2,
    };
    memcpy(c + 8, body, 8);
    unsigned char md[16];
    unsigned int n = 0;
    EVP_Digest(c, 16, md, &n, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(md), 16);
}

// An empty argument leaves that header out altogether, which is how the rows for missing headers
// are made. The blank after the colon is not part of the key: "1 " has one digit and one space and
// must give 1 / 1 = 1.
std::string legacy_request(const std::string& key1, const std::string& key2, const std::string& origin,
                           const std::string& host, const char* body = "ABCDEFGH")
{
    std::string r = "GET / HTTP/1.1\r\n";
    if (!host.empty())
        r += "Host: " + host + "\r\n";
    if (!origin.empty())
        r += "Origin: " + origin + "\r\n";
    if (!key1.empty())
        r += "Sec-WebSocket-Key1: " + key1 + "\r\n";
    if (!key2.empty())
        r += "Sec-WebSocket-Key2: " + key2 + "\r\n";
    return r + "\r\n" + body;
}

TEST(WEBSOCKET_SRV_Handshake, LegacyDialect)
{
    const std::string o127 = "http://" + std::string(120, 'o');
    const std::string h127(127, 'h');
    // A key number is made of the digits alone, divided by the number of spaces. Large values keep
    // their low 32 bits before the division: 18446744078004518919 is 2^64 + 2^32 + 7, which leaves
    // 7, and over two spaces 3. A key without a space has no divisor and refuses the request, and
    // so does one with 128 digits.
    struct {
        const char* rule;
        std::string request;
        std::string response;
    } cases[] = {
        {"revision 76 worked example", LEGACY_REQUEST, LEGACY_ACCEPTED},
        // 123 / 2 = 61 and 7 / 2 = 3: remainders dropped
        {"key numbers divided by their spaces", legacy_request("1 2 x3", "7 x ", "o", "h"),
         legacy_response("o", "h") + md5_challenge(61, 3, "ABCDEFGH")},
        {"digits beyond 32 bits keep their low 32 bits", legacy_request("4294967301 ", "1 ", "o", "h"),
         legacy_response("o", "h") + md5_challenge(5, 1, "ABCDEFGH")},
        {"2^64 keeps its low 32 bits: 0", legacy_request("18446744073709551616 ", "1 ", "o", "h"),
         legacy_response("o", "h") + md5_challenge(0, 1, "ABCDEFGH")},
        {"2^64 + 2^32 + 7, over two spaces", legacy_request("18446744078004518919  ", "1 ", "o", "h"),
         legacy_response("o", "h") + md5_challenge(3, 1, "ABCDEFGH")},
        {"127-character Origin and Host", legacy_request("1 ", "1 ", o127, h127),
         legacy_response(o127, h127) + md5_challenge(1, 1, "ABCDEFGH")},
        {"no Origin", legacy_request("1 ", "1 ", "", "h"), "<0>"},
        {"no Host", legacy_request("1 ", "1 ", "o", ""), "<0>"},
        {"no Key1", legacy_request("", "1 ", "o", "h"), "<0>"},
        {"Key1 without a space", legacy_request("12", "1 ", "o", "h"), "<0>"},
        {"Key2 without a space", legacy_request("1 ", "12", "o", "h"), "<0>"},
        {"Key2 value at the end of the request", "GET / HTTP/1.1\r\nHost: h\r\nOrigin: o\r\nSec-WebSocket-Key1: 1 \r\nSec-WebSocket-Key2:", "<0>"},
        {"Origin of 128 characters", legacy_request("1 ", "1 ", o127 + "x", "h"), "<0>"},
        {"Host of 128 characters", legacy_request("1 ", "1 ", "o", h127 + "x"), "<0>"},
        {"128 key digits", legacy_request("1 " + std::string(127, '0'), "1 ", "o", "h"), "<0>"},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        WEBSOCKET_SRV ws;
        EXPECT_EQ(answer(ws, t.request), t.response);
        if (t.response != "<0>") {
            EXPECT_EQ(ws.version, WS_VERSION_LEGACY);
        }
    }
}

// A response buffer too small for the formatted text refuses the request;
// a two-key one with room for the text gets as many digest bytes as leave
// room for the NUL.
TEST(WEBSOCKET_SRV_Handshake, ResponseBufferTooSmall)
{
    const std::string rfc = rfc_request("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
    const std::string legacy = legacy_request("1 ", "1 ", "o", "h");
    const std::string text = legacy_response("o", "h");
    const std::string digest = md5_challenge(1, 1, "ABCDEFGH");
    // The sizes count from the text's length. With text + 9 bytes, one goes to the NUL and 8 to
    // the digest; with text + 17 the whole digest fits. The current dialect has no such partial
    // answer: it needs its full text and the NUL.
    struct {
        const char* rule;
        std::string request;
        unsigned long size;
        std::string response;
    } cases[] = {
        {"RFC 6455: no room for the NUL", rfc, ACCEPTED.size(), "<0>"},
        {"RFC 6455: room for the NUL", rfc, ACCEPTED.size() + 1, ACCEPTED},
        {"two-key: no room for the NUL", legacy, text.size(), "<0>"},
        {"two-key: no digest byte", legacy, text.size() + 1, text},
        {"two-key: half the digest", legacy, text.size() + 9, text + digest.substr(0, 8)},
        {"two-key: one byte short of the whole digest", legacy, text.size() + 16, text + digest.substr(0, 15)},
        {"two-key: the whole digest", legacy, text.size() + 17, text + digest},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        WEBSOCKET_SRV ws;
        EXPECT_EQ(answer(ws, t.request, t.size), t.response);
    }
}

// A response never carries a digest that was not computed.
TEST(WEBSOCKET_SRV_Handshake, NoDigestNoResponse)
{
    WEBSOCKET_SRV ws;
    std::string current, legacy;
    {
        no_digest_memory none;
        // The failing engine prints an error line, which is captured to keep it out of the test's
        // own output. Both dialects are tried on one endpoint, so the first failure must not spoil
        // the second call in some other way.
        capture_stdout([&] {
            current = answer(ws, RFC6455_REQUEST);
            legacy = answer(ws, LEGACY_REQUEST);
        });
    }
    EXPECT_EQ(current, "<0>");
    EXPECT_EQ(legacy, "<0>");
}

TEST(WEBSOCKET_SRV_Handshake, AcceptValueAndMd5)
{
    WEBSOCKET_SRV ws;
    char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
    char out[64];
    // 20 digest bytes make seven groups of three, the last one padded, and so 7 * 4 = 28
    // characters.
    ASSERT_EQ(ws.calc_web_socket_key(key, strlen(key), out), 28);
    EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_EQ(ws.crypt.txt_hashes, nullptr);  // released after use

    // One byte longer than the digest and filled with 0xAA, so that the check of md[16] proves a
    // NUL was written behind it. The output buffer of calc_web_socket_md5 must therefore have 17
    // bytes.
    unsigned char md[17];
    memset(md, 0xAA, sizeof(md));
    ASSERT_EQ(ws.calc_web_socket_md5(reinterpret_cast<unsigned char*>(const_cast<char*>("abc")), 3, md), 0);
    EXPECT_EQ(to_hex(md, 16), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321
    EXPECT_EQ(md[16], 0);
    EXPECT_EQ(ws.crypt.txt_hashes, nullptr);
}

TEST(WEBSOCKET_SRV_Handshake, Base64)
{
    // RFC 4648, section 10
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    WEBSOCKET_SRV ws;
    for (auto& [in, want] : cases) {
        char out[16];
        // The filler makes a missing terminator visible: without the NUL, the string comparison
        // would run on into the X bytes.
        memset(out, 'X', sizeof(out));
        EXPECT_EQ(ws.b64_encode(reinterpret_cast<unsigned char*>(const_cast<char*>(in)), long(strlen(in)), out),
                  int64_t(strlen(want)));
        EXPECT_STREQ(out, want);
    }
    // The 24 bits split into 62, 63, 62, 63, the two characters outside letters and digits, so
    // this input gives "+/+/".
    unsigned char all[3] = {0xFB, 0xFF, 0xBF};
    char out[8];
    EXPECT_EQ(ws.b64_encode(all, 3, out), 4);
    EXPECT_STREQ(out, "+/+/");
    // A negative length counts as nothing to encode: the result is 0, and the output is still
    // terminated, replacing the text of the call before.
    EXPECT_EQ(ws.b64_encode(all, -1, out), 0);
    EXPECT_STREQ(out, "");

    // Holds both ends of each range of the alphabet. 200 lies outside the 6-bit values and gives
    // the same '/' as 63.
    const std::pair<int, char> table[] = {{0, 'A'}, {25, 'Z'}, {26, 'a'}, {51, 'z'}, {52, '0'},
                                          {61, '9'}, {62, '+'}, {63, '/'}, {200, '/'}};
    for (auto [v, c] : table)
        EXPECT_EQ(ws.b64_table(static_cast<unsigned char>(v)), c) << v;
}

TEST(WEBSOCKET_SRV_Handshake, HeaderValueLocation)
{
    // The value runs from the first byte that is not skipped to the end of the whole text; it is
    // not cut at the line end, as the "value\\r\\n" row shows. CR and LF are skipped like blanks,
    // so an empty value lands on the following line, "Next: 1".
    struct {
        const char* rule;
        std::string text;
        const char* name;
        const char* value;  // null: header absent
    } cases[] = {
        {"after one space", "A: x\r\nKey: value\r\n", "Key:", "value\r\n"},
        {"after tabs and CR LF", "Key:\t \t value", "Key:", "value"},
        {"bytes 0x80..0xFF are skipped", "Key: \x80\xff" "v", "Key:", "v"},
        {"empty value takes the next line", "Key:\r\nNext: 1", "Key:", "Next: 1"},
        {"name anywhere, not only at a line start", "XKey: v", "Key:", "v"},
        {"value at the end of the text", "Key:   ", "Key:", ""},
        {"absent", "Other: v", "Key:", nullptr},
        {"case-sensitive", "key: v", "Key:", nullptr},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        WEBSOCKET_SRV ws;
        // Returns a pointer into t.text and no copy. Reading it as a C string below works because
        // the std::string behind it is NUL-terminated.
        char* v = ws.header_get_key(t.text.data(), t.text.size(), t.name);
        if (!t.value) {
            EXPECT_EQ(v, nullptr);
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(std::string(v), t.value);
        }
    }
}

// ------------------------------------------------- handshake over a socket

const std::string INVALID = "\n\tInvalid or unsupported WebSocket handshake from the client!\n";

// Runs the opening handshake on c with a buffer of 4096 bytes where it must
// be refused: -1, no connection, nothing sent back. What it printed.
std::string refused_handshake(connection& c)
{
    // Used for refusals while the request is being read or judged. The output is handed back
    // instead of checked here, since a refusal may be silent, print the general message or name
    // the closed connection, depending on the case.
    std::vector<char> buf(4096);
    int32_t r = 0;
    const std::string out = capture_stdout([&] { r = c.ws.client_handshake(buf.data(), buf.size()); });
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(c.ws.b_connected);
    EXPECT_EQ(c.waiting(), "") << "nothing sent back";
    return out;
}

// The arguments are judged before the socket is touched. 255 is one below the smallest buffer
// ReadsAtMostSizeMinusOne uses successfully, and the whole request must still be unread
// afterwards.
TEST(WEBSOCKET_SRV_ClientHandshake, RefusedBeforeReading)
{
    struct {
        const char* rule;
        std::string sent;
        bool null_buffer;
        unsigned long size;
    } cases[] = {
        {"null buffer", RFC6455_REQUEST, true, 4096},
        {"buffer of 255 bytes", RFC6455_REQUEST, false, 255},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        connection c;
        c.put(t.sent);
        std::vector<char> buf(t.size);
        int32_t r = 0;
        const std::string out = capture_stdout(
            [&] { r = c.ws.client_handshake(t.null_buffer ? nullptr : buf.data(), t.size); });
        EXPECT_EQ(r, -1);
        EXPECT_EQ(out, "");
        EXPECT_FALSE(c.ws.b_connected);
        EXPECT_EQ(c.unread(), ssize_t(t.sent.size())) << "nothing consumed";
        EXPECT_EQ(c.waiting(), "");
    }
}

// A plain peer that does not begin with "GET " is refused without a word,
// also when it leaves before its fourth byte, and also with b_print_header.
TEST(WEBSOCKET_SRV_ClientHandshake, PlainPeerMustBeginWithGet)
{
    struct {
        const char* rule;
        std::string sent;
        bool then_close;
    } cases[] = {
        {"plain connection that sends POST", "POST / HTTP/1.1\r\n\r\n", false},
        {"GET without its space", "GET/ HTTP/1.1\r\n\r\n", false},
        {"fewer than 4 bytes, then the peer leaves", "GE", true},
        {"nothing, then the peer leaves", "", true},
        {"a wrong first byte alone", "P", false},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        // Both settings must stay silent: a peer that is no HTTP client is dropped before there is
        // a request that b_print_header could show.
        for (bool print_header : {false, true}) {
            connection c;
            c.ws.b_print_header = print_header;
            if (!t.sent.empty())
                c.put(t.sent);
            // Closes only the sending direction. The endpoint sees the end of the stream, while
            // the peer can still receive, so the check that nothing was sent back keeps its
            // meaning.
            if (t.then_close)
                shutdown(c.peer, SHUT_WR);
            EXPECT_EQ(refused_handshake(c), "");
        }
    }
}

TEST(WEBSOCKET_SRV_ClientHandshake, AnswersBothDialects)
{
    struct {
        const char* dialect;
        std::string request;
        std::string response;
        uint32_t version;
    } cases[] = {
        {"RFC 6455", RFC6455_REQUEST, with_protocol("chat"), WS_VERSION_RFC6455},
        {"revision 76", LEGACY_REQUEST, LEGACY_ACCEPTED, WS_VERSION_LEGACY},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.dialect);
        connection c;
        // state of a previous connection of the slot
        c.ws.b_incomplete = c.ws.b_saved_byte = c.ws.b_fragmented = true;
        // Everything set here differs from what a fresh endpoint has, so the checks after the
        // handshake prove a reset and do not pass by default.
        c.ws.frame_type = 2;
        c.ws.utf8_pending = 0;
        c.ws.b_utf8_start = 0;
        c.put(t.request);
        std::vector<char> buf(4096);
        int32_t r = -1;
        const std::string out = capture_stdout([&] { r = c.ws.client_handshake(buf.data(), buf.size()); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out, "") << "prints nothing unless asked";
        // Takes exactly the expected number of bytes; the next check then finds any surplus byte
        // still in the socket.
        EXPECT_EQ(c.take(t.response.size()), t.response);
        EXPECT_EQ(c.waiting(), "");
        EXPECT_TRUE(c.ws.b_connected);
        EXPECT_EQ(c.ws.version, t.version);
        EXPECT_FALSE(c.ws.b_incomplete);
        EXPECT_FALSE(c.ws.b_saved_byte);
        EXPECT_FALSE(c.ws.b_fragmented);
        EXPECT_EQ(c.ws.frame_type, 1);
        EXPECT_EQ(c.ws.utf8_pending, 3);
        EXPECT_EQ(c.ws.b_utf8_start, 1);
        EXPECT_EQ(std::string(buf.data()), t.request) << "request NUL-terminated in the buffer";
    }
}

// A 256-byte buffer takes at most 255 request bytes; the rest stays unread.
TEST(WEBSOCKET_SRV_ClientHandshake, ReadsAtMostSizeMinusOne)
{
    connection c;
    // The key line ends at byte 61, well inside the 255 bytes that are read, so the request can be
    // answered although its end does not fit. It is 322 bytes long, which leaves 67 unread.
    const std::string request = "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Pad: "
                                + std::string(250, 'p') + "\r\n\r\n";
    ASSERT_GT(request.size(), 300u);
    c.put(request);
    std::vector<char> buf(256, 'Q');
    EXPECT_EQ(c.ws.client_handshake(buf.data(), 256), 0);
    EXPECT_EQ(c.unread(), ssize_t(request.size() - 255));
    EXPECT_EQ(buf[255], 0);
    EXPECT_EQ(c.take(ACCEPTED.size()), ACCEPTED);
}

// The explicit length covers 2 header bytes, 4 of key and 6 of payload. Here the frame is only
// compared as raw bytes and not decoded, so its payload need not make sense when unmasked.
const std::string FIRST_FRAME("\x81\x86\x01\x02\x03\x04tradeq", 12);  // masked, 6 bytes of payload
// Needs the explicit length because it starts with a zero byte, at which a plain C string would
// end.
const std::string LEGACY_FRAME("\0update\xFF", 8);

// Sends pieces one by one, each only once the endpoint has read everything
// before it, so that every piece reaches the handshake in a receive of its
// own; stops when the handshake has ended.
void send_in_pieces(connection& c, const std::string& whole, const std::vector<size_t>& cuts,
                    const std::atomic<bool>& ended)
{
    size_t from = 0;
    // Runs once more than there are cuts; the last round sends everything behind the final cut.
    // Checking ended in both loops keeps the test from waiting on an endpoint that has already
    // refused.
    for (size_t i = 0; i <= cuts.size() && !ended; i++) {
        const size_t to = i < cuts.size() ? cuts[i] : whole.size();
        // Waits until the endpoint has drained its socket, for 20000 sleeps of 100 microseconds at
        // the least, and then sends anyway. Without the wait, pieces could merge and reach the
        // handshake in a single receive.
        for (int k = 0; k < 20000 && c.unread() > 0 && !ended; k++)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (to > from)
            c.put(whole.substr(from, to - from));
        from = to;
    }
}

// cuts are rising offsets into request and behind taken together; each one ends a piece, and the
// rest goes out as the last piece.
struct cut_case {
    const char* where;
    std::string request;
    std::string behind;  // bytes the peer sends after the request, in its last piece
    std::vector<size_t> cuts;
};

std::vector<cut_case> cut_cases()
{
    const std::string rfc = RFC6455_REQUEST;
    const std::string legacy = LEGACY_REQUEST;
    // 18 characters of header name, the blank and 6 characters of the key: the cut falls inside
    // the key's value.
    const size_t key = rfc.find("Sec-WebSocket-Key:") + 25;
    const size_t legacy_key = legacy.find("Sec-WebSocket-Key1:") + 22;
    // The two-key dialect has 8 body bytes behind the empty line, so its requests do not end with
    // CR LF, and the cuts around the empty line are counted from here.
    const size_t legacy_body = legacy.size() - 8;
    // The rows aim at places where a request looks finished but is not, or where its last segment
    // carries more than its end. Cuts at size - 3 and size - 1 split both final CR LF pairs, so
    // the end is recognised only across three receives.
    std::vector<cut_case> cases = {
        {"after 1 to 5 bytes", rfc, "", {1, 2, 3, 4, 5}},
        {"inside the key line", rfc, "", {key}},
        {"before the last CR LF", rfc, "", {rfc.size() - 2}},
        {"between the two last CR LF", rfc, FIRST_FRAME, {rfc.size() - 3, rfc.size() - 1}},
        {"a first frame in the last segment", rfc, FIRST_FRAME, {10}},
        {"two-key: after 1 to 5 bytes", legacy, "", {1, 2, 3, 4, 5}},
        {"two-key: inside a key line", legacy, "", {legacy_key}},
        {"two-key: before the last CR LF", legacy, "", {legacy_body - 2}},
        {"two-key: before its body", legacy, LEGACY_FRAME, {legacy_body}},
        {"two-key: inside its body", legacy, LEGACY_FRAME, {legacy_body + 1, legacy_body + 7}},
    };
    for (const std::string* r : {&rfc, &legacy}) {
        cut_case every{r == &rfc ? "byte by byte" : "two-key: byte by byte", *r, "", {}};
        // Starts at 1 and stops before the size, since a cut at either end would make an empty
        // piece.
        for (size_t i = 1; i < r->size(); i++)
            every.cuts.push_back(i);
        cases.push_back(every);
    }
    return cases;
}

// However the request is cut, it is answered once complete, exactly as if it
// had come whole; what follows it is left at the start of the buffer.
TEST(WEBSOCKET_SRV_ClientHandshake, RequestCutAnywhere)
{
    for (const auto& t : cut_cases()) {
        SCOPED_TRACE(t.where);
        const bool legacy = t.request == LEGACY_REQUEST;
        connection c;
        std::vector<char> buf(4096, 'Q');
        int32_t r = -1;
        std::atomic<bool> ended{false};
        // The handshake blocks until the request is complete, so it runs in a thread of its own
        // while this one feeds it. r is read only after the join.
        std::thread handshake([&] {
            r = c.ws.client_handshake(buf.data(), buf.size());
            ended = true;
        });
        send_in_pieces(c, t.request + t.behind, t.cuts, ended);
        handshake.join();
        EXPECT_TRUE(c.ws.b_connected);
        if (r != 0) {
            ADD_FAILURE() << "refused";
            continue;
        }
        const std::string response = legacy ? LEGACY_ACCEPTED : with_protocol("chat");
        EXPECT_EQ(c.take(response.size()), response);
        EXPECT_EQ(c.waiting(), "");
        // pending tells the caller how many bytes that came with the request already belong to the
        // connection. They are moved over the request at the start of the buffer, so the request
        // text can be compared only when nothing followed it.
        EXPECT_EQ(c.ws.pending, t.behind.size());
        if (c.ws.pending != t.behind.size())
            continue;
        if (t.behind.empty())
            EXPECT_EQ(std::string(buf.data()), t.request) << "request NUL-terminated in the buffer";
        else
            EXPECT_EQ(std::string(buf.data(), t.behind.size()), t.behind);
    }
}

// A request that fills the buffer before its end is answered from what is
// there; one whose peer leaves first is not.
TEST(WEBSOCKET_SRV_ClientHandshake, UnfinishedRequest)
{
    {
        SCOPED_TRACE("the buffer fills in pieces");
        connection c;
        // 468 bytes, of which 255 fit, so 213 remain unread. The key line ends at byte 61, inside
        // the first piece; the third piece is the one that fills the buffer and ends the wait.
        const std::string request = "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nX-Pad: "
                                    + std::string(400, 'p');
        std::vector<char> buf(256);
        int32_t r = -1;
        std::atomic<bool> ended{false};
        std::thread handshake([&] {
            r = c.ws.client_handshake(buf.data(), buf.size());
            ended = true;
        });
        send_in_pieces(c, request, {100, 200}, ended);
        handshake.join();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(c.ws.pending, 0u);
        EXPECT_EQ(c.unread(), ssize_t(request.size() - 255));
        EXPECT_EQ(c.take(ACCEPTED.size()), ACCEPTED);
    }
    const std::string rfc = RFC6455_REQUEST;
    for (bool print_header : {false, true}) {
        SCOPED_TRACE("the peer leaves before the end");
        connection c;
        c.ws.b_print_header = print_header;
        // Just the final LF is missing. The request must not be answered even though its key line
        // is complete, because the buffer still has room and the end of the header block never
        // came.
        c.put(rfc.substr(0, rfc.size() - 1));
        shutdown(c.peer, SHUT_WR);
        EXPECT_EQ(refused_handshake(c), print_header ? "\n[connection closed]" : "");
    }
}

TEST(WEBSOCKET_SRV_Handshake, RequestLength)
{
    const std::string rfc = RFC6455_REQUEST;
    const std::string legacy = LEGACY_REQUEST;
    const std::string legacy_head = legacy.substr(0, legacy.size() - 8);
    // Length 0 means "not complete yet". The 27 is 16 bytes of request line, 9 of the Host line
    // and the 2 of the empty line: without a two-key header, the bytes behind belong to no body.
    // With Key1 present, and no RFC 6455 key, the 8 body bytes are waited for and counted.
    struct {
        const char* rule;
        std::string bytes;
        unsigned long length;
    } cases[] = {
        {"nothing", "", 0},
        {"a request", rfc, rfc.size()},
        {"a request and a frame behind it", rfc + FIRST_FRAME, rfc.size()},
        {"before the last CR LF", rfc.substr(0, rfc.size() - 2), 0},
        {"before the last LF", rfc.substr(0, rfc.size() - 1), 0},
        {"LF without CR ends no header block", "GET / HTTP/1.1\nHost: h\n\n", 0},
        {"a request of no dialect has no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\nabc", 27},
        {"two-key: without its body", legacy_head, 0},
        {"two-key: 7 bytes of its body", legacy.substr(0, legacy.size() - 1), 0},
        {"two-key: with its body", legacy, legacy.size()},
        {"two-key: a frame behind it", legacy + LEGACY_FRAME, legacy.size()},
        {"both dialects' keys: the RFC 6455 one wins", rfc.substr(0, rfc.size() - 2) + "Sec-WebSocket-Key1: 1 2\r\n\r\n",
         rfc.size() - 2 + 27},
        {"Key1 only in the body is not looked at", "GET / HTTP/1.1\r\n\r\nSec-WebSocket-Key1: 1", 18},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        EXPECT_EQ(WEBSOCKET_SRV::request_length(t.bytes.data(), t.bytes.size()), t.length);
        // never more than the bytes given, and complete from its length on
        if (t.length) {
            // Cutting the input to the reported length must give the same answer, and one byte
            // less must give 0. The length is thus the smallest complete prefix, which the
            // handshake relies on to split off a first frame.
            EXPECT_EQ(WEBSOCKET_SRV::request_length(t.bytes.data(), t.length), t.length);
            EXPECT_EQ(WEBSOCKET_SRV::request_length(t.bytes.data(), t.length - 1), 0u);
        }
    }
}

TEST(WEBSOCKET_SRV_ClientHandshake, InvalidRequestIsReportedAlways)
{
    for (bool print_header : {false, true}) {
        SCOPED_TRACE(print_header);
        connection c;
        c.ws.b_print_header = print_header;
        const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
        c.put(request);
        // The request itself is shown only with b_print_header, while the message about the
        // invalid handshake comes in both modes.
        EXPECT_EQ(refused_handshake(c), (print_header ? request : "") + INVALID);
    }
}

TEST(WEBSOCKET_SRV_ClientHandshake, NoDigestRefusesTheHandshake)
{
    connection c;
    c.put(RFC6455_REQUEST);
    std::string out;
    {
        no_digest_memory none;
        out = refused_handshake(c);
    }
    // Searches instead of comparing, because the engine's own error about the failed allocation
    // stands in the same output.
    EXPECT_NE(out.find(INVALID), std::string::npos) << out;
}

TEST(WEBSOCKET_SRV_ClientHandshake, PrintsRequestAndResponseWhenAsked)
{
    struct {
        const char* dialect;
        std::string request;
        std::string printed;
    } cases[] = {
        {"RFC 6455", RFC6455_REQUEST, RFC6455_REQUEST + with_protocol("chat")},
        {"revision 76, framed by empty lines", LEGACY_REQUEST,
         LEGACY_REQUEST + std::string("\n\n") + LEGACY_ACCEPTED + "\n\n"},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.dialect);
        connection c;
        c.ws.b_print_header = true;
        c.put(t.request);
        std::vector<char> buf(4096);
        const std::string out = capture_stdout([&] { EXPECT_EQ(c.ws.client_handshake(buf.data(), buf.size()), 0); });
        EXPECT_EQ(out, t.printed);
    }
}

TEST(WEBSOCKET_SRV_ClientHandshake, FailedSendIsReported)
{
    connection c;
    c.put(RFC6455_REQUEST);
    ::close(c.peer);
    // The request was sent before the close and can still be read, so the handshake gets as far as
    // its response and fails there with EPIPE. The -1 keeps the destructor from closing the old
    // number again.
    c.peer = -1;
    std::vector<char> buf(4096);
    int32_t r = 0;
    const std::string out = capture_stdout([&] { r = c.ws.client_handshake(buf.data(), buf.size()); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out, "[" + std::to_string(EPIPE) + "] tls.send(c_header_server, c_header_server_size)\n");
    EXPECT_FALSE(c.ws.b_connected);
}

// ---------------------------------------------------------------- decoding

// RFC 6455, section 5.7
const bytes_t HELLO_UNMASKED = B({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});
// Hello under the key 37 FA 21 3D: 0x7F ^ 0x37 = 0x48 is 'H', and the fifth byte uses the first
// key byte again, 0x58 ^ 0x37 = 0x6F, 'o'.
const bytes_t HELLO_MASKED = B({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
const bytes_t PING_UNMASKED = B({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});
const bytes_t PONG_MASKED = B({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
// Opcode 1 without FIN; LAST_FRAGMENT carries FIN with opcode 0. Together they spell Hello, but
// each is decoded and delivered by itself.
const bytes_t FIRST_FRAGMENT = B({0x01, 0x03, 0x48, 0x65, 0x6c});
const bytes_t LAST_FRAGMENT = B({0x80, 0x02, 0x6c, 0x6f});

// fragmented_before presets the endpoint as if an earlier fragment had been seen, so a
// continuation can be tested alone. For an incomplete frame, result is the number of bytes held
// and payload stays empty.
struct decode_case {
    const char* rule;
    bytes_t frame;
    bool fragmented_before;
    int64_t result;
    bool incomplete;
    std::string payload;
};

// Keeps zero bytes, as it copies by range and not up to a NUL.
std::string str(const bytes_t& b) { return std::string(b.begin(), b.end()); }

std::vector<decode_case> decode_cases()
{
    const bytes_t key = B({1, 2, 3, 4});
    const bytes_t p200 = filled(200, 3);
    const bytes_t p65536 = filled(65536, 5);
    // The huge lengths test the completeness check against wrap-around. A length of 2^64 - 14 plus
    // the 14 header bytes is 0 in 64 bits, and a sum computed that way would pass the frame as
    // complete. All such frames must come back as incomplete with the number of held bytes: 10 + 4
    // + 3 = 17 in that row.
    return {
        {"RFC 6455 5.7 unmasked text", HELLO_UNMASKED, false, 5, false, "Hello"},
        {"RFC 6455 5.7 masked text", HELLO_MASKED, false, 5, false, "Hello"},
        {"RFC 6455 5.7 first fragment", FIRST_FRAGMENT, false, 3, false, "Hel"},
        {"RFC 6455 5.7 last fragment", LAST_FRAGMENT, true, 2, false, "lo"},
        {"continuation without FIN", client_frame(0x00, text("mid")), true, 3, false, "mid"},
        {"126-byte payload, 16-bit length", client_frame(0x82, filled(126, 9)), false, 126, false, str(filled(126, 9))},
        {"200-byte payload, 16-bit length", client_frame(0x82, p200), false, 200, false, str(p200)},
        {"65536-byte payload, 64-bit length", client_frame(0x82, p65536), false, 65536, false, str(p65536)},
        {"odd length unmasks the tail byte by byte", client_frame(0x81, text("0123456789abc")), false, 13, false,
         "0123456789abc"},
        // not handled: 0, nothing sent
        {"ping", PING_UNMASKED, false, 0, false, ""},
        {"pong", PONG_MASKED, false, 0, false, ""},
        {"close without FIN", B({0x08, 0x80, 1, 2, 3, 4}), false, 0, false, ""},
        {"reserved opcode 3", B({0x83, 0x00}), false, 0, false, ""},
        {"reserved opcode 7", B({0x87, 0x00}), false, 0, false, ""},
        {"reserved opcode 11", B({0x8B, 0x00}), false, 0, false, ""},
        {"reserved opcode 15", B({0x8F, 0x00}), false, 0, false, ""},
        {"empty text frame", B({0x81, 0x80}) + key, false, 0, false, ""},
        // reserved bits
        {"RSV1", B({0xC1, 0x00}), false, -1, false, ""},
        {"RSV2", B({0xA1, 0x00}), false, -1, false, ""},
        {"RSV3", B({0x91, 0x00}), false, -1, false, ""},
        {"RSV bits on a close frame", B({0xF8, 0x00}), false, -1, false, ""},
        // continuation without a fragmented message begun
        {"lone continuation with FIN", B({0x80, 0x00}), false, -2, false, ""},
        {"lone continuation without FIN", B({0x00, 0x00}), false, -2, false, ""},
        // lengths that cannot be satisfied by the bytes held
        {"64-bit length 2^64 - 1", B({0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + key + filled(20, 1),
         false, 34, true, ""},
        {"64-bit length 2^63", B({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}) + filled(20, 1), false, 30, true, ""},
        {"64-bit length 2^64 - 14 meets the header size", B({0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF2})
         + key + filled(3, 1), false, 17, true, ""},
        {"one payload byte short", B({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51}), false, 10, true, ""},
    };
}

TEST(WEBSOCKET_SRV_Decrypt, FramesWhole)
{
    for (const auto& t : decode_cases()) {
        SCOPED_TRACE(t.rule);
        WEBSOCKET_SRV ws;
        ws.version = WS_VERSION_RFC6455;
        ws.b_fragmented = t.fragmented_before;
        frame_buffer buf(t.frame, t.frame.size());
        char* cursor = nullptr;
        const decoded d = decode(ws, buf.p.get(), buf.len, cursor);
        EXPECT_EQ(d.r, t.result);
        EXPECT_EQ(d.incomplete, t.incomplete);
        // Nothing lies behind the frame in these buffers, so no byte of a following frame may be
        // reported as parked.
        EXPECT_FALSE(d.saved);
        if (t.result > 0 && !t.incomplete) {
            EXPECT_EQ(d.payload, t.payload);
        }
        if (t.incomplete) {
            EXPECT_TRUE(buf.holds(t.frame)) << "an incomplete frame is left as it was";
        }
        EXPECT_EQ(ws.version, WS_VERSION_RFC6455);
    }
}

// The read loop appends bytes behind an incomplete frame and calls again:
// every cut gives "incomplete" with nothing changed, and the completed frame
// decodes as if it had come whole.
TEST(WEBSOCKET_SRV_Decrypt, FramesCutAtEveryByte)
{
    for (const auto& t : decode_cases()) {
        if (t.result <= 0 || t.incomplete)
            continue;
        SCOPED_TRACE(t.rule);
        const size_t n = t.frame.size();
        std::vector<size_t> cuts;
        // Short frames are cut at each position. The 65536-byte one has only selected cuts: within
        // and around its 10 bytes of length header and its key, which ends at 14, and then in the
        // middle and one byte before the end.
        if (n < 300) {
            for (size_t k = 1; k < n; k++)
                cuts.push_back(k);
        } else {
            cuts = {1, 2, 3, 9, 10, 11, 13, 14, 15, n / 2, n - 1};
        }
        // One endpoint serves all the cuts and the final whole frame, so an incomplete call that
        // left anything behind in its state would spoil a later one.
        WEBSOCKET_SRV ws;
        ws.version = WS_VERSION_RFC6455;
        ws.b_fragmented = t.fragmented_before;
        for (size_t k : cuts) {
            frame_buffer part(t.frame, k);
            char* cursor = nullptr;
            const decoded d = decode(ws, part.p.get(), k, cursor);
            ASSERT_EQ(d.r, int64_t(k)) << "cut " << k;
            ASSERT_TRUE(d.incomplete) << "cut " << k;
            ASSERT_TRUE(part.holds(t.frame)) << "cut " << k;
        }
        frame_buffer whole(t.frame, n);
        char* cursor = nullptr;
        const decoded d = decode(ws, whole.p.get(), n, cursor);
        EXPECT_EQ(d.r, t.result);
        EXPECT_FALSE(d.incomplete);
        EXPECT_EQ(d.payload, t.payload);
    }
}

// A stream of frames in two receives, cut at every byte, gives the messages
// of the stream in one receive: an unfinished frame, however short, waits
// for its rest.
TEST(WEBSOCKET_SRV_Decrypt, StreamCutInTwoAtEveryByte)
{
    // 300 bytes need the 16-bit length form, so cuts also fall between the marker 126 and its two
    // length bytes. The fragments "fra" and "gment" are expected as separate messages, since the
    // decoder does not join them.
    const bytes_t long_payload = filled(300, 5);
    const struct {
        const char* dialect;
        uint32_t version;
        bytes_t stream;
        std::vector<std::string> messages;
    } cases[] = {
        {"RFC 6455", WS_VERSION_RFC6455,
         client_frame(0x81, text("update")) + client_frame(0x82, long_payload) + client_frame(0x81, text("a"), false)
             + client_frame(0x01, text("fra")) + client_frame(0x80, text("gment")) + client_frame(0x81, text("update")),
         {"update", str(long_payload), "a", "fra", "gment", "update"}},
        {"two-key", WS_VERSION_LEGACY,
         B({0x00}) + text("update") + B({0xFF, 0x00}) + text("b") + B({0xFF, 0x00}) + text(std::string(200, 'x'))
             + B({0xFF, 0x00}) + text("update") + B({0xFF}),
         {"update", "b", std::string(200, 'x'), "update"}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.dialect);
        const std::string all = str(t.stream);
        {
            WEBSOCKET_SRV ws;
            ws.version = t.version;
            // The uncut stream is checked first and stops the test on failure; otherwise each cut
            // would only repeat the same error.
            ASSERT_EQ(read_loop(ws, {all}), t.messages);
        }
        for (size_t k = 1; k < all.size(); k++) {
            SCOPED_TRACE(k);
            WEBSOCKET_SRV ws;
            ws.version = t.version;
            EXPECT_EQ(read_loop(ws, {all.substr(0, k), all.substr(k)}), t.messages);
        }
    }
}

// Frames back to back: each call parks the next frame's first byte under its
// NUL, and the next call, at cursor + result, restores it.
TEST(WEBSOCKET_SRV_Decrypt, FramesInOneBuffer)
{
    const bytes_t third = client_frame(0x82, filled(300, 1));
    const bytes_t all = HELLO_MASKED + HELLO_UNMASKED + client_frame(0x81, text("x")) + third;
    // The last frame has 4 header bytes, 4 of key and 300 of payload, 308 in all. Holding back 100
    // leaves 208, the result the final row expects together with incomplete.
    const size_t cut = all.size() - 100;  // the third frame arrives in part
    frame_buffer buf(all, cut);
    WEBSOCKET_SRV ws;
    ws.version = WS_VERSION_RFC6455;
    char* frame = buf.p.get();
    size_t held = cut;
    struct {
        int64_t result;
        bool incomplete;
        bool saved;
        std::string payload;
    } want[] = {{5, false, true, "Hello"}, {5, false, true, "Hello"}, {1, false, true, "x"}, {int64_t(third.size() - 100), true, false, ""}};
    for (const auto& w : want) {
        char* cursor = nullptr;
        const decoded d = decode(ws, frame, held, cursor);
        ASSERT_EQ(d.r, w.result);
        ASSERT_EQ(d.incomplete, w.incomplete);
        ASSERT_EQ(d.saved, w.saved);
        if (d.incomplete)
            break;
        EXPECT_EQ(d.payload, w.payload);
        // Moves on by header and payload. In the first frame the payload starts at 6 and is 5
        // long, so 11 bytes are taken off and the next frame begins at offset 11, exactly where
        // the decoder put its NUL.
        held -= size_t(cursor + d.r - frame);
        frame = cursor + d.r;
    }
    // The incomplete call, too, must put the parked byte back before it returns. A reader that
    // moves the remainder to the start of its buffer would otherwise carry a zero along in place
    // of 0x82.
    EXPECT_EQ(memcmp(frame, third.data(), third.size() - 100), 0) << "restored first byte, rest untouched";
}

// The eight-bytes-a-step unmask and its byte-by-byte tail agree with the
// plain rule (byte i XOR key[i mod 4]) at every length and alignment.
TEST(WEBSOCKET_SRV_Decrypt, UnmaskAtEveryLengthAndAlignment)
{
    const bytes_t key = B({0xA5, 0x3C, 0x0F, 0xF0});
    for (size_t len = 1; len <= 125; len++) {
        const bytes_t payload = filled(len, static_cast<unsigned char>(len));
        const bytes_t frame = client_frame(0x82, payload, true, key);
        // Shifting the frame by 0 to 7 bytes puts the payload at each offset within an 8-byte
        // word. The storage keeps one byte behind the frame for the decoder's NUL.
        for (size_t shift = 0; shift < 8; shift++) {
            std::vector<char> storage(shift + frame.size() + 1);
            char* data = storage.data() + shift;
            memcpy(data, frame.data(), frame.size());
            WEBSOCKET_SRV ws;
            ws.version = WS_VERSION_RFC6455;
            char* cursor = nullptr;
            ASSERT_EQ(ws.decrypt(data, frame.size(), cursor), int64_t(len)) << len << "/" << shift;
            ASSERT_EQ(memcmp(cursor, payload.data(), len), 0) << len << "/" << shift;
        }
    }
}

// One byte of the next frame behind a complete one is parked and restored.
TEST(WEBSOCKET_SRV_Decrypt, OneByteOfTheNextFrame)
{
    // 7 bytes of a complete frame and the first byte of another. At this point cursor + 5 is both
    // the NUL behind "Hello" and the place where the next frame starts.
    const bytes_t held = HELLO_UNMASKED + B({0x81});
    frame_buffer buf(held, held.size());
    WEBSOCKET_SRV ws;
    ws.version = WS_VERSION_RFC6455;
    char* cursor = nullptr;
    decoded d = decode(ws, buf.p.get(), buf.len, cursor);
    ASSERT_EQ(d.r, 5);
    EXPECT_TRUE(d.saved);
    EXPECT_EQ(ws.saved_byte, char(0x81));
    char* next = cursor + d.r;
    // Called with a single byte, which reads as 0 in memory until the decoder restores it. The
    // result 1 is the number of bytes held, not a payload length.
    d = decode(ws, next, 1, cursor);
    EXPECT_EQ(d.r, 1);
    EXPECT_TRUE(d.incomplete);
    EXPECT_EQ(static_cast<unsigned char>(*next), 0x81);
}

TEST(WEBSOCKET_SRV_Decrypt, FragmentBookkeeping)
{
    struct {
        bytes_t frame;
        int64_t result;
        bool fragmented_after;
    } steps[] = {
        {FIRST_FRAGMENT, 3, true},
        {client_frame(0x00, text("mid")), 3, true},
        // Intended: FIN on a continuation leaves it set, so a continuation
        // after a finished fragmented message is accepted rather than
        // refused; peers may rely on it.
        {LAST_FRAGMENT, 2, true},
        {client_frame(0x80, text("more")), 4, true},
        {HELLO_MASKED, 5, false},  // a whole message clears it
        {LAST_FRAGMENT, -2, false},
        {client_frame(0x02, text("b")), 1, true},
        {client_frame(0x82, text("c")), 1, false},
    };
    // One endpoint runs through all the steps, so each depends on the flag the step before left.
    // Only a data frame with FIN clears it, and the very next continuation is then refused with
    // -2.
    WEBSOCKET_SRV ws;
    ws.version = WS_VERSION_RFC6455;
    for (size_t i = 0; i < std::size(steps); i++) {
        SCOPED_TRACE(i);
        frame_buffer buf(steps[i].frame, steps[i].frame.size());
        char* cursor = nullptr;
        EXPECT_EQ(ws.decrypt(buf.p.get(), buf.len, cursor), steps[i].result);
        EXPECT_EQ(ws.b_fragmented, steps[i].fragmented_after);
    }
}

// A close frame is answered with a normal closure (1000) and stops decoding.
TEST(WEBSOCKET_SRV_Decrypt, CloseAnsweredOnce)
{
    // The payload is status 1000, 0x03E8, XORed with the first two key bytes. The length byte 0x82
    // is the mask bit and a length of 2.
    const bytes_t close_frame = B({0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE8 ^ 2});
    // An empty input is treated like a received close frame and answered as well. In the last row
    // the close frame's first byte lies parked under the NUL of the message before it, so it must
    // be restored before the opcode can be recognised.
    struct {
        const char* rule;
        bytes_t held;
        size_t skip;  // bytes of a data frame decoded first
    } cases[] = {
        {"close frame", close_frame, 0},
        {"no bytes", {}, 0},
        {"close frame behind a data frame", HELLO_MASKED + close_frame, HELLO_MASKED.size()},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        connection c(WS_VERSION_RFC6455);
        frame_buffer buf(t.held, t.held.size());
        char* frame = buf.p.get();
        size_t held = buf.len;
        char* cursor = nullptr;
        if (t.skip) {
            ASSERT_EQ(c.ws.decrypt(frame, held, cursor), 5);
            ASSERT_TRUE(c.ws.b_saved_byte);
            held -= size_t(cursor + 5 - frame);
            frame = cursor + 5;
        }
        EXPECT_EQ(c.ws.decrypt(frame, held, cursor), -8);
        EXPECT_EQ(c.ws.version, WS_VERSION_NONE);
        // The answer is an unmasked close frame: FIN and opcode 8, length 2, then 1000 as 03 E8.
        EXPECT_EQ(to_hex(reinterpret_cast<const unsigned char*>(c.take(4).data()), 4), "880203e8");
        // decoding has stopped: nothing more is sent
        frame_buffer again(HELLO_MASKED, HELLO_MASKED.size());
        // The version went to NONE with the close, and that alone stops the decoder: a perfectly
        // good frame gets -8 again and is not even unmasked.
        EXPECT_EQ(c.ws.decrypt(again.p.get(), again.len, cursor), -8);
        EXPECT_TRUE(again.holds(HELLO_MASKED));
        EXPECT_EQ(c.waiting(), "");
    }
}

TEST(WEBSOCKET_SRV_Decrypt, NothingSentForIgnoredFrames)
{
    for (const bytes_t& f : {PING_UNMASKED, PONG_MASKED, B({0x08, 0x00}), B({0x81, 0x80, 1, 2, 3, 4})}) {
        connection c(WS_VERSION_RFC6455);
        frame_buffer buf(f, f.size());
        char* cursor = nullptr;
        // 0 is neither a message nor a close. The version stays, so the endpoint itself could go
        // on decoding; whether the connection continues is the caller's choice, and the read_loop
        // helper ends on it.
        EXPECT_EQ(c.ws.decrypt(buf.p.get(), buf.len, cursor), 0);
        EXPECT_EQ(c.waiting(), "");
        EXPECT_EQ(c.ws.version, WS_VERSION_RFC6455);
    }
}

TEST(WEBSOCKET_SRV_Decrypt, NoHandshakeNoDecoding)
{
    connection c(WS_VERSION_NONE);
    frame_buffer buf(HELLO_MASKED, HELLO_MASKED.size());
    char* cursor = nullptr;
    EXPECT_EQ(c.ws.decrypt(buf.p.get(), buf.len, cursor), -8);
    // The refusal comes before the payload is unmasked or a NUL is written, and unlike a received
    // close it sends nothing.
    EXPECT_TRUE(buf.holds(HELLO_MASKED));
    EXPECT_EQ(c.waiting(), "");
}

TEST(WEBSOCKET_SRV_Decrypt, LegacyFrames)
{
    // A legacy frame lies between 0x00 and 0xFF, and its result counts the terminator: 4 for
    // "abc". The empty frame, two bytes without a message, acts as the end of the connection and
    // sets the version to NONE, whereas a malformed start gives -1 and leaves it.
    struct {
        const char* rule;
        bytes_t held;
        int64_t result;
        bool incomplete;
        bool saved;
        std::string payload;
        uint32_t version_after;
    } cases[] = {
        {"one frame", B({0x00, 'a', 'b', 'c', 0xFF}), 4, false, false, "abc", WS_VERSION_LEGACY},
        {"a frame and the start of the next", B({0x00, 'a', 'b', 'c', 0xFF, 0x00}), 4, false, true, "abc", WS_VERSION_LEGACY},
        {"no terminator yet", B({0x00, 'a'}), 2, true, false, "", WS_VERSION_LEGACY},
        {"empty frame ends the connection", B({0x00, 0xFF}), -8, false, false, "", WS_VERSION_NONE},
        {"a lone 0x00 is the start of a frame", B({0x00}), 1, true, false, "", WS_VERSION_LEGACY},
        {"closing sequence 0xFF 0x00", B({0xFF, 0x00}), -1, false, false, "", WS_VERSION_LEGACY},
        {"frame not beginning with 0x00", B({'a', 0xFF}), -1, false, false, "", WS_VERSION_LEGACY},
        {"no bytes", {}, -1, false, false, "", WS_VERSION_LEGACY},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        connection c(WS_VERSION_LEGACY);
        c.ws.b_saved_byte = true;  // cleared by every legacy call
        frame_buffer buf(t.held, t.held.size());
        char* cursor = nullptr;
        const decoded d = decode(c.ws, buf.p.get(), buf.len, cursor);
        EXPECT_EQ(d.r, t.result);
        EXPECT_EQ(d.incomplete, t.incomplete);
        EXPECT_EQ(d.saved, t.saved);
        if (t.result > 0) {
            // The text begins right behind the 0x00, and cursor is set there even while the
            // terminator is still missing.
            EXPECT_EQ(cursor, buf.p.get() + 1);
            if (!t.incomplete) {
                EXPECT_EQ(d.payload, t.payload);
            }
        }
        EXPECT_EQ(c.ws.version, t.version_after);
        EXPECT_EQ(c.waiting(), "") << "the legacy dialect sends no close frame";
    }
}

TEST(WEBSOCKET_SRV_Decrypt, LegacyFramesInOneBuffer)
{
    const bytes_t all = B({0x00, 'a', 'b', 0xFF, 0x00, 'c', 0xFF});
    frame_buffer buf(all, all.size());
    WEBSOCKET_SRV ws;
    ws.version = WS_VERSION_LEGACY;
    char* cursor = nullptr;
    decoded d = decode(ws, buf.p.get(), buf.len, cursor);
    ASSERT_EQ(d.r, 3);
    EXPECT_TRUE(d.saved);
    EXPECT_EQ(d.payload, "ab");
    // The first frame covers offsets 0 to 3 and cursor is 1, so 1 + 3 = 4 is the second frame's
    // 0x00. Three bytes remain for it.
    char* next = cursor + d.r;
    d = decode(ws, next, buf.len - size_t(next - buf.p.get()), cursor);
    EXPECT_EQ(d.r, 2);
    EXPECT_FALSE(d.saved);
    EXPECT_EQ(d.payload, "c");
}

// ---------------------------------------------------------------- encoding

TEST(WEBSOCKET_SRV_Encode, HeaderSizes)
{
    // Lengths on both sides of each change of the length form, with the header expected for each:
    // 2 bytes up to 125, 4 up to 65535, 10 above.
    struct {
        unsigned long length;
        std::string header;
    } cases[] = {
        {1, "8101"},
        {125, "817d"},
        {126, "817e007e"},
        {65535, "817effff"},
        {65536, "817f0000000000010000"},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.length);
        WEBSOCKET_SRV ws;
        ws.version = WS_VERSION_RFC6455;
        // One block, the message well behind the write buffer: two separate
        // allocations may land within 10..16 bytes of each other, and the
        // encoder would then take the message as already in place.
        std::vector<char> block(2 * t.length + 10 + 64, 'm');
        char* out = block.data();
        // The smallest buffer that can work, since the encoder keeps 10 bytes for the longest
        // header whatever the form used. The message then ends on the last byte of the block.
        const unsigned long out_size = t.length + 10;
        char* msg = block.data() + out_size + 64;
        unsigned long len = t.length;
        char* frame = ws.encode_msg(out, out_size, msg, len);
        const size_t h = t.header.size() / 2;
        // The payload stays at offset 10 and the header is written directly in front of it. Frames
        // with a short header therefore start later in the buffer: at 8 with 2 bytes, at 6 with 4,
        // at 0 with 10.
        ASSERT_EQ(frame, out + 10 - h);
        EXPECT_EQ(len, t.length + h);
        EXPECT_EQ(to_hex(reinterpret_cast<unsigned char*>(frame), h), t.header);
        EXPECT_EQ(memcmp(frame + h, msg, t.length), 0);
    }
}

TEST(WEBSOCKET_SRV_Encode, PlacementInTheWriteBuffer)
{
    // A message that lies 10 to 16 bytes into the write buffer is framed in place and not copied,
    // the header going into the bytes before it. Elsewhere in the buffer it is moved to the
    // standard offset, 10 or 1 by dialect. At 9 or 17 source and target overlap, so the move has
    // to cope with overlapping ranges.
    struct {
        const char* rule;
        long offset;  // of the message in the write buffer; -1 outside it
        uint32_t version;
        long frame_offset;
    } cases[] = {
        {"outside the buffer: moved to 10", -1, WS_VERSION_RFC6455, 8},
        {"at 12: framed where it lies", 12, WS_VERSION_RFC6455, 10},
        {"at 10: framed where it lies", 10, WS_VERSION_RFC6455, 8},
        {"at 16: framed where it lies", 16, WS_VERSION_RFC6455, 14},
        {"at 9: moved to 10", 9, WS_VERSION_RFC6455, 8},
        {"at 17: moved to 10", 17, WS_VERSION_RFC6455, 8},
        {"at the start: moved 10 bytes on", 0, WS_VERSION_RFC6455, 8},
        {"legacy outside the buffer: moved to 1", -1, WS_VERSION_LEGACY, 0},
        {"legacy at 12: framed where it lies", 12, WS_VERSION_LEGACY, 11},
        {"legacy at the start: moved 1 byte on", 0, WS_VERSION_LEGACY, 0},
    };
    const std::string message = "a message of some length";
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        WEBSOCKET_SRV ws;
        ws.version = t.version;
        std::vector<char> out(64, '.');
        std::string outside = message;
        char* msg = t.offset < 0 ? outside.data() : out.data() + t.offset;
        memcpy(msg, message.data(), message.size());
        unsigned long len = message.size();
        char* frame = ws.encode_msg(out.data(), out.size(), msg, len);
        ASSERT_EQ(frame, out.data() + t.frame_offset);
        const bool legacy = t.version < WS_VERSION_RFC6455;
        const size_t h = legacy ? 1 : 2;
        // Both dialects add two bytes to this 24-byte message: a 2-byte header in one, the 0x00
        // and 0xFF around the text in the other.
        EXPECT_EQ(len, message.size() + 2);
        EXPECT_EQ(std::string(frame + h, message.size()), message);
        if (legacy) {
            EXPECT_EQ(frame[0], 0);
            EXPECT_EQ(static_cast<unsigned char>(frame[1 + message.size()]), 0xFF);
        } else {
            EXPECT_EQ(to_hex(reinterpret_cast<unsigned char*>(frame), 2), "8118");
        }
    }
}

TEST(WEBSOCKET_SRV_Encode, Refusals)
{
    // The limits follow from the room the encoder keeps: 64 - 10 = 54 payload bytes in the current
    // dialect, so 55 is too long; 64 - 2 = 62 in the legacy one, so 63 is. The calls after the
    // table show that 54 and 62 themselves are accepted.
    struct {
        const char* rule;
        uint32_t version;
        bool null_buffer;
        bool null_message;
        unsigned long size;
        unsigned long length;
    } cases[] = {
        {"no write buffer", WS_VERSION_RFC6455, true, false, 64, 5},
        {"no message", WS_VERSION_RFC6455, false, true, 64, 5},
        {"empty message", WS_VERSION_RFC6455, false, false, 64, 0},
        {"no handshake", WS_VERSION_NONE, false, false, 64, 5},
        {"payload one byte too long", WS_VERSION_RFC6455, false, false, 64, 55},
        {"buffer smaller than the header room", WS_VERSION_RFC6455, false, false, 9, 1},
        {"legacy: no room for the closing 0xFF", WS_VERSION_LEGACY, false, false, 64, 63},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        WEBSOCKET_SRV ws;
        ws.version = t.version;
        std::vector<char> out(t.size + 1, '.');
        std::vector<char> msg(t.length + 1, 'm');
        unsigned long len = t.length;
        EXPECT_EQ(ws.encode_msg(t.null_buffer ? nullptr : out.data(), t.size, t.null_message ? nullptr : msg.data(), len),
                  nullptr);
        // A refusal must leave the caller's length alone, because len is both input and output and
        // would otherwise look like the size of a frame.
        EXPECT_EQ(len, t.length);
    }
    WEBSOCKET_SRV ws;
    ws.version = WS_VERSION_RFC6455;
    std::vector<char> out(64);
    std::vector<char> msg(64, 'm');
    unsigned long len = 54;
    EXPECT_NE(ws.encode_msg(out.data(), out.size(), msg.data(), len), nullptr) << "exactly fits";
    ws.version = WS_VERSION_LEGACY;
    len = 62;
    EXPECT_NE(ws.encode_msg(out.data(), out.size(), msg.data(), len), nullptr) << "legacy exactly fits";
}

TEST(WEBSOCKET_SRV_Encode, BinaryOpcodeFromTheUtf8Test)
{
    WEBSOCKET_SRV ws;
    ws.version = WS_VERSION_RFC6455;
    std::vector<char> out(64);
    // 0xC0 cannot occur in UTF-8, so the opcode must turn to binary: 0x82 in place of 0x81, with
    // the length 3 behind it.
    char msg[] = "a\xC0z";
    unsigned long len = 3;
    char* frame = ws.encode_msg(out.data(), out.size(), msg, len);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(to_hex(reinterpret_cast<unsigned char*>(frame), 2), "8203");
}

// ------------------------------------------------------------ text or binary

TEST(WEBSOCKET_SRV_FrameType, Utf8AcrossMessages)
{
    // results holds the type of each message, frame_type_after the type the stream is left with;
    // they differ where a message is binary without turning the later ones. A character may be
    // split: "a\\xC3" and then "\\xA9b" are both text because the state carries over. Several
    // leads count as binary here although UTF-8 allows them.
    struct {
        const char* rule;
        std::vector<std::string> messages;
        std::vector<int32_t> results;
        int32_t frame_type_after;
    } cases[] = {
        {"ASCII", {"hello"}, {1}, 1},
        {"two-byte character", {"caf\xC3\xA9"}, {1}, 1},
        {"three- and four-byte characters", {"\xE2\x82\xAC", "\xF1\x80\x80\x80"}, {1, 1}, 1},
        {"0xC0 makes this and every later message binary", {"a\xC0", "plain"}, {2, 2}, 2},
        {"character split across two messages", {"a\xC3", "\xA9" "b"}, {1, 1}, 1},
        {"missing continuation", {"\xC3" "a"}, {2}, 2},
        {"stray continuation", {"a\x80"}, {2}, 2},
        {"empty message", {""}, {1}, 1},
        {"a lone 0xFF is binary, the stream stays text", {"\xFF", "abc"}, {2, 1}, 1},
        {"0x00 0xFF inside a character makes the stream binary", {"\xE2\x82", std::string("\x00\xFF", 2), "abc"},
         {1, 2, 2}, 2},
        {"0xF8 allowed only as the very first byte", {"\xF8" "a", "\xF8"}, {2, 2}, 2},
        {"continuation bytes first after the handshake", {"\x80" "a"}, {2}, 1},
        {"excluded lead 0xE0", {"\xE0\xA4\x85"}, {2}, 2},
        {"excluded leads 0xD8..0xDF", {"\xD8\xA7"}, {2}, 2},
        {"0xC1 and 0xD7 leads allowed", {"\xC1\x81\xD7\x90"}, {1}, 1},
        {"excluded lead 0xF0", {"\xF0\x9F\x98\x80"}, {2}, 2},
        {"long ASCII runs around characters", {"0123456789abcdefg\xC3\xA9" "0123456789abcdefgh"}, {1}, 1},
        {"0xC0 behind a long ASCII run", {"0123456789abcdef" "0123456\xC0" "89"}, {2}, 2},
        {"long ASCII run where a continuation is due", {"0123456789abcdef\xC3", "0123456789abcdef"}, {1, 2}, 2},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        // A new endpoint for each row: the UTF-8 state and a switch to binary persist between
        // messages and would leak from one row into the next.
        WEBSOCKET_SRV ws;
        for (size_t i = 0; i < t.messages.size(); i++)
            EXPECT_EQ(ws.get_frame_type(t.messages[i].data(), t.messages[i].size()), t.results[i]) << "message " << i;
        EXPECT_EQ(ws.frame_type, t.frame_type_after);
    }
}

TEST(WEBSOCKET_SRV_FrameType, FixedOpcodeWins)
{
    WEBSOCKET_SRV ws;
    // A fixed opcode skips the look at the bytes in both directions: plain text goes out as binary
    // with 2, and 0xC0 goes out as text with 1. It is also stored in frame_type.
    ws.frame_type_fixed = 2;
    EXPECT_EQ(ws.get_frame_type("text", 4), 2);
    EXPECT_EQ(ws.frame_type, 2);
    ws.frame_type_fixed = 1;
    EXPECT_EQ(ws.get_frame_type("\xC0", 1), 1);
}

// ------------------------------------------------------------------ sending

TEST(WEBSOCKET_SRV_Send, NotConnected)
{
    // The dialect is set and a write buffer is present, so the missing b_connected is the one
    // reason left for the refusal.
    connection c(WS_VERSION_RFC6455);
    std::vector<char> out(256);
    c.ws.p_send = out.data();
    c.ws.p_send_size = out.size();
    char msg[] = "hi";
    EXPECT_EQ(c.ws.send_msg(msg, 0), -1);
    c.ws.b_print_msg = true;
    const std::string printed = capture_stdout([&] { EXPECT_EQ(c.ws.send_msg(msg, 0), -1); });
    EXPECT_EQ(printed, "*** send_msg() NOT CONNECTED\nhi\n");
    EXPECT_EQ(c.waiting(), "");
}

TEST(WEBSOCKET_SRV_Send, NoWriteBufferGivesTheLockBack)
{
    // p_send is still null here, so encoding fails after the lock was taken. Both ways of giving
    // the length are tried, 0 for a NUL-terminated message and an explicit 2.
    connection c(WS_VERSION_RFC6455);
    c.ws.b_connected = true;
    char msg[] = "hi";
    for (unsigned long len : {0UL, 2UL}) {
        EXPECT_EQ(c.ws.send_msg(msg, len), -1);
        // checked with a zero time-out, so a lock that was kept fails here
        // instead of blocking the next call
        ASSERT_EQ(c.ws.send_lock.wait_time(0), 0u) << "lock free after the failed send";
        c.ws.send_lock.signal();
    }
    EXPECT_EQ(c.waiting(), "");
}

TEST(WEBSOCKET_SRV_Send, FramesAndSends)
{
    // The result counts the bytes on the wire and not the message's: "Hello" gives 7. With a
    // length of 5, "Hello there" is cut to its first word.
    struct {
        const char* rule;
        uint32_t version;
        std::string message;
        unsigned long length;  // 0: NUL-terminated
        std::string wire;
        bool print;
    } cases[] = {
        {"text, NUL-terminated", WS_VERSION_RFC6455, "Hello", 0, "\x81\x05" "Hello", false},
        {"text with a length", WS_VERSION_RFC6455, "Hello there", 5, "\x81\x05" "Hello", false},
        {"binary", WS_VERSION_RFC6455, "\xC0\xC1", 2, "\x82\x02\xC0\xC1", false},
        {"legacy", WS_VERSION_LEGACY, "Hello", 0, std::string("\x00Hello\xFF", 7), false},
        {"printed when asked", WS_VERSION_RFC6455, "Hello", 0, "\x81\x05" "Hello", true},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        connection c(t.version);
        c.ws.b_connected = true;
        c.ws.b_print_msg = t.print;
        std::vector<char> out(256);
        c.ws.p_send = out.data();
        c.ws.p_send_size = out.size();
        // A writable copy, as send_msg is given a non-const pointer.
        std::string msg = t.message;
        int64_t r = 0;
        const std::string printed = capture_stdout([&] { r = c.ws.send_msg(msg.data(), t.length); });
        EXPECT_EQ(r, int64_t(t.wire.size()));
        EXPECT_EQ(c.take(t.wire.size()), t.wire);
        EXPECT_EQ(printed, t.print ? t.message : "");
    }
}

TEST(WEBSOCKET_SRV_Send, TooLargeForTheWriteBuffer)
{
    connection c(WS_VERSION_RFC6455);
    c.ws.b_connected = true;
    std::vector<char> out(64);
    c.ws.p_send = out.data();
    c.ws.p_send_size = out.size();
    // One byte above the 64 - 10 = 54 that fit. Nothing may go out, not even a header, and the
    // lock must be free again for the next sender.
    std::string msg(55, 'x');
    EXPECT_EQ(c.ws.send_msg(msg.data(), msg.size()), -1);
    EXPECT_EQ(c.waiting(), "");
    EXPECT_EQ(c.ws.send_lock.wait_time(0), 0u);
    c.ws.send_lock.signal();
}

// Two threads share one write buffer; the lock keeps every frame whole.
TEST(WEBSOCKET_SRV_Send, ConcurrentSendersKeepFramesWhole)
{
    connection c(WS_VERSION_RFC6455);
    c.ws.b_connected = true;
    std::vector<char> out(1024);
    c.ws.p_send = out.data();
    c.ws.p_send_size = out.size();
    constexpr int per_thread = 300;

    std::string wire;
    size_t expected_bytes = 0;
    // Each sender's messages grow from 1 to 300 bytes. That is 45150 payload bytes and 125 * 2 +
    // 175 * 4 = 950 header bytes, so both senders together must put exactly 92200 bytes on the
    // wire.
    for (int i = 0; i < per_thread; i++) {
        const size_t n = 1 + i % 300;
        expected_bytes += 2 * (n + (n <= 125 ? 2 : 4));
    }
    // Reads while the senders run. If the peer read only afterwards, the socket's buffer could
    // fill up, and both senders would block with nobody to drain it.
    std::thread reader([&] { wire = c.take(expected_bytes); });
    auto sender = [&](char fill) {
        for (int i = 0; i < per_thread; i++) {
            std::string msg(1 + i % 300, fill);
            if (c.ws.send_msg(msg.data(), msg.size()) <= 0)
                return;
        }
    };
    std::thread a(sender, 'a');
    std::thread b(sender, 'b');
    a.join();
    b.join();
    reader.join();
    ASSERT_EQ(wire.size(), expected_bytes);

    int count[2] = {0, 0};
    size_t pos = 0;
    while (pos < wire.size()) {
        const unsigned char* h = reinterpret_cast<const unsigned char*>(wire.data() + pos);
        ASSERT_EQ(h[0], 0x81) << "at " << pos;
        size_t n = h[1];
        size_t hdr = 2;
        // The 8-byte length form is not needed here, as no message is longer than 300 bytes.
        if (n == 126) {
            n = size_t(h[2]) << 8 | h[3];
            hdr = 4;
        }
        ASSERT_LE(pos + hdr + n, wire.size());
        const std::string payload = wire.substr(pos + hdr, n);
        const char fill = payload[0];
        ASSERT_TRUE(fill == 'a' || fill == 'b');
        ASSERT_EQ(payload, std::string(n, fill)) << "frame at " << pos;
        int& k = count[fill - 'a'];
        // The length doubles as a sequence number: the k-th message of a sender has 1 + k % 300
        // bytes. A frame that was lost, doubled or overtaken by a later one of the same sender
        // shows as a wrong length.
        ASSERT_EQ(n, size_t(1 + k % 300)) << "messages of one sender in order";
        k++;
        pos += hdr + n;
    }
    EXPECT_EQ(count[0], per_thread);
    EXPECT_EQ(count[1], per_thread);
}

// ---------------------------------------------------------------- close frames of the server

// The endpoint after a real opening handshake of the dialect over the pair.
void open_websocket(connection& c, const std::string& request, size_t response_size, bool shared)
{
    // Set before the handshake, so the endpoint knows from its start that several threads may
    // send. The ASSERTs end this helper only, so a caller notices a failed opening at its own
    // checks.
    c.ws.b_send_shared = shared;
    c.put(request);
    std::vector<char> buf(4096);
    ASSERT_EQ(c.ws.client_handshake(buf.data(), buf.size()), 0);
    // Consumes the handshake's response; what the tests read afterwards is frames alone.
    ASSERT_EQ(c.take(response_size).size(), response_size);
}

// One close frame per connection in the dialect's form, and nothing after it:
// no reply, no second close frame, no answer to the client's own close.
TEST(WEBSOCKET_SRV_Close, OneCloseFrameAndNothingAfterIt)
{
    // The close payload is status 1001, 0x03E9, and the 10 characters of "going away", which makes
    // the length byte 2 + 10 = 0x0C. The two-key dialect has no status and closes with the bare
    // pair FF 00.
    struct {
        const char* rule;
        std::string request;
        size_t response_size;
        bool shared;
        std::string close;
    } cases[] = {
        {"RFC 6455", RFC6455_REQUEST, with_protocol("chat").size(), false, "\x88\x0C\x03\xE9going away"},
        {"RFC 6455, shared sender", RFC6455_REQUEST, with_protocol("chat").size(), true, "\x88\x0C\x03\xE9going away"},
        {"two-key", LEGACY_REQUEST, LEGACY_ACCEPTED.size(), false, std::string("\xFF\x00", 2)},
        {"two-key, shared sender", LEGACY_REQUEST, LEGACY_ACCEPTED.size(), true, std::string("\xFF\x00", 2)},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        connection c;
        open_websocket(c, t.request, t.response_size, t.shared);
        EXPECT_TRUE(c.ws.close_open(WS_CLOSE_GOING_AWAY));
        EXPECT_EQ(c.take(t.close.size()), t.close);

        const char reply[] = "\x81\x02hi";
        EXPECT_EQ(c.ws.send_frame(reply, 4), -1);
        // A second close is not an error: send_close answers 0 because there is nothing left to
        // send, while send_frame and send_msg report -1.
        EXPECT_EQ(c.ws.send_close(WS_CLOSE_NORMAL), 0);
        EXPECT_FALSE(c.ws.close_open(WS_CLOSE_GOING_AWAY));
        std::vector<char> out(64);
        c.ws.p_send = out.data();
        c.ws.p_send_size = out.size();
        char msg[] = "hi";
        EXPECT_EQ(c.ws.send_msg(msg, 0), -1);
        // The client's own close arrives after ours. It still ends decoding with -8, but the
        // answer it would normally get is left out, since a close frame has already gone.
        if (c.ws.version >= WS_VERSION_RFC6455) {
            const bytes_t close_frame = B({0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE9 ^ 2});
            frame_buffer buf(close_frame, close_frame.size());
            char* cursor = nullptr;
            EXPECT_EQ(c.ws.decrypt(buf.p.get(), buf.len, cursor), -8);
        }
        EXPECT_EQ(c.waiting(), "");
        if (t.shared) {
            ASSERT_EQ(c.ws.send_lock.wait_time(0), 0u) << "lock given back";
            c.ws.send_lock.signal();
        }
    }
}

// close_open finds no WebSocket before the handshake and after the end of
// the connection; the next handshake opens the next one.
TEST(WEBSOCKET_SRV_Close, OnlyAnOpenWebSocketIsClosed)
{
    // The version alone does not make an open WebSocket. Only a completed handshake does, so
    // close_open must decline here and send nothing.
    connection c(WS_VERSION_RFC6455);
    EXPECT_FALSE(c.ws.close_open(WS_CLOSE_GOING_AWAY)) << "no handshake yet";
    EXPECT_EQ(c.waiting(), "");

    connection d;
    open_websocket(d, RFC6455_REQUEST, with_protocol("chat").size(), true);
    const char reply[] = "\x81\x02hi";
    EXPECT_EQ(d.ws.send_frame(reply, 4), 4);
    EXPECT_EQ(d.take(4), std::string(reply, 4));
    // Marks the connection as over without any frame. Later sends are refused until another
    // handshake on the same endpoint opens it again, which the rest of the test runs over the same
    // socket.
    d.ws.end_send();
    EXPECT_FALSE(d.ws.close_open(WS_CLOSE_GOING_AWAY)) << "connection over";
    EXPECT_EQ(d.ws.send_frame(reply, 4), -1);
    EXPECT_EQ(d.waiting(), "");

    open_websocket(d, RFC6455_REQUEST, with_protocol("chat").size(), true);
    EXPECT_EQ(d.ws.send_frame(reply, 4), 4);
    EXPECT_EQ(d.take(4), std::string(reply, 4));
    EXPECT_TRUE(d.ws.close_open(WS_CLOSE_GOING_AWAY));
    EXPECT_EQ(d.take(14), "\x88\x0C\x03\xE9going away");
}

// A reply sender and a closing thread at once: the wire holds whole replies,
// then the one close frame, then nothing.
TEST(WEBSOCKET_SRV_Close, CloseFromAnotherThreadNeverInterleaves)
{
    connection c;
    open_websocket(c, RFC6455_REQUEST, with_protocol("chat").size(), true);
    // large enough that one send is cut into several by the socket
    const size_t n = 60000;
    // 0x7E announces the 16-bit length, and 60000 is EA 60, so one reply is 60004 bytes on the
    // wire.
    std::string reply = std::string("\x81\x7E", 2) + char(n >> 8) + char(n & 0xFF) + std::string(n, 'r');

    std::string wire;
    // Reads until the stream ends, in small steps, so the sender often finds the socket full and a
    // reply is still under way when the close comes.
    std::thread reader([&] {
        char buf[512];
        for (ssize_t k; (k = ::recv(c.peer, buf, sizeof(buf), 0)) > 0;)
            wire.append(buf, size_t(k));
    });
    std::thread sender([&] {
        // Has no counter: it ends because send_frame is refused once the close frame has gone. If
        // closing did not stop the senders, this thread would never be joined.
        while (c.ws.send_frame(reply.data(), reply.size()) > 0) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(c.ws.close_open(WS_CLOSE_GOING_AWAY));
    // The order matters. The sender must have finished before the session ends, and ending the
    // session is what gives the reader its end of stream; joining the reader first would leave it
    // waiting for its receive time-out.
    sender.join();
    c.ws.tls.end_session();
    reader.join();

    // Strips complete replies from the front. What remains must be the close frame alone, so a
    // reply cut in two by it, or bytes behind it, fail the comparison, and the message shows how
    // the remainder begins.
    size_t pos = 0;
    while (pos < wire.size() && wire.compare(pos, reply.size(), reply) == 0)
        pos += reply.size();
    EXPECT_GT(pos, 0u) << "some replies left before the close frame";
    const std::string rest = wire.substr(pos);
    EXPECT_TRUE(rest == "\x88\x0C\x03\xE9going away")
        << "after " << pos / reply.size() << " whole replies: " << rest.size() << " bytes beginning "
        << to_hex(reinterpret_cast<const unsigned char*>(rest.data()), std::min<size_t>(rest.size(), 8));
}

} // namespace

// The stop's close frame races the reader's last frame, which ends decoding
// (and in the current dialect is answered): one close frame leaves, in the
// connection's own dialect, whichever side comes first. The stopping thread
// never reads what the decoder writes.
TEST(WEBSOCKET_SRV_Close, StopCloseRacesTheLastFrame)
{
    const std::string answer("\x88\x02\x03\xE8", 4);
    const std::string going_away("\x88\x0C\x03\xE9going away", 14);
    const std::string legacy_close("\xFF\x00", 2);
    struct {
        const char* rule;
        std::string request;
        size_t response_size;
        bytes_t last;  // the client's last frame
        // In the current dialect either side may win, so the wire holds the answer with 1000 or
        // the server's own close with 1001, but not both. The legacy decoder sends no close frame,
        // so FF 00 leaves in either order.
        std::vector<std::string> wires;  // what may have left
    } cases[] = {
        {"RFC 6455 close frame", RFC6455_REQUEST, with_protocol("chat").size(),
         B({0x88, 0x82, 1, 2, 3, 4, 0x03 ^ 1, 0xE8 ^ 2}), {answer, going_away}},
        {"two-key empty frame", LEGACY_REQUEST, LEGACY_ACCEPTED.size(), B({0x00, 0xFF}), {legacy_close}},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        // Repeated with a fresh connection each time, to give the two threads a chance to meet in
        // different orders.
        for (int round = 0; round < 20; round++) {
            connection c;
            open_websocket(c, t.request, t.response_size, true);
            frame_buffer buf(t.last, t.last.size());
            std::thread reader([&] {
                char* cursor = nullptr;
                EXPECT_EQ(c.ws.decrypt(buf.p.get(), buf.len, cursor), -8);
            });
            // The result is not checked because it depends on who came first: false is correct
            // when the decoder has already closed the connection.
            c.ws.close_open(WS_CLOSE_GOING_AWAY);
            reader.join();
            // Read after the join, when both sides have finished sending, so a second close frame
            // would be seen as well.
            const std::string wire = c.waiting();
            EXPECT_NE(std::find(t.wires.begin(), t.wires.end(), wire), t.wires.end())
                << to_hex(reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
        }
    }
}

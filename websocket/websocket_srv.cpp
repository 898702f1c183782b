/* websocket_srv.cpp -- WEBSOCKET_SRV: life cycle, the opening handshake
 * (header value location, the RFC 6455 accept value, the two-key legacy
 * answer, base64), frame decoding, encoding and sending. */
#include "websocket/websocket_srv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/g_console.h"

namespace {

const char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr unsigned long WS_GUID_LENGTH = 36;
constexpr unsigned long WS_ACCEPT_LENGTH = 28;

const char RESPONSE_RFC6455[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: %s\r\n\r\n";
const char RESPONSE_LEGACY[] =
    "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Origin: %s\r\nSec-WebSocket-Location: ws://%s/\r\n"
    "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n\r\n";
// the first bytes of every plain request
const char GET[] = "GET ";
constexpr unsigned long GET_LENGTH = sizeof(GET) - 1;
const char PROTOCOL_LINE[] = "Sec-WebSocket-Protocol: ";
const char BLOCK_END[] = "\r\n\r\n";
// The protocol line takes the place of the response's final CR LF and ends
// the header block anew: name, token, CR LF CR LF.
constexpr unsigned long CRLF_LENGTH = 2;
constexpr unsigned long PROTOCOL_LINE_GROWTH = (sizeof(PROTOCOL_LINE) - 1) + (sizeof(BLOCK_END) - 1) - CRLF_LENGTH;
static_assert(PROTOCOL_LINE_GROWTH == 26);

// Header bytes compare as signed: 0x80..0xFF count below any printable one.
inline signed char sbyte(const char* p) { return static_cast<signed char>(*p); }

// First occurrence of name in [text, end), or null.
char* find_text(char* text, char* end, const char* name)
{
    const size_t n = strlen(name);
    for (char* p = text; static_cast<size_t>(end - p) >= n; p++) {
        p = static_cast<char*>(memchr(p, name[0], end - p));
        if (!p || static_cast<size_t>(end - p) < n)
            return nullptr;
        if (memcmp(p, name, n) == 0)
            return p;
    }
    return nullptr;
}

// Bytes from p up to the first CR or end, at most WS_LEGACY_FIELD - 1;
// false when the value is longer (nothing is written beyond the field).
bool copy_line(const char* p, const char* end, char* field)
{
    unsigned long n = 0;
    for (; p < end && *p != '\r'; p++) {
        if (n == WS_LEGACY_FIELD - 1)
            return false;
        field[n++] = *p;
    }
    field[n] = 0;
    return true;
}

// A legacy key value: its spaces are counted, its digits collected in order
// into field; false when there are more digits than the field holds.
bool scan_key(const char* p, const char* end, char* field, uint32_t& spaces)
{
    unsigned long n = 0;
    spaces = 0;
    for (; p < end && *p != '\r'; p++) {
        if (*p == ' ') {
            spaces++;
        } else if (*p >= '0' && *p <= '9') {
            if (n == WS_LEGACY_FIELD - 1)
                return false;
            field[n++] = *p;
        }
    }
    field[n] = 0;
    return true;
}

// The decimal digits as a number modulo 2^32, digit by digit, so that a
// number of 2^64 or more keeps its low 32 bits too.
uint32_t key_number(const char* digits)
{
    uint32_t v = 0;
    for (; *digits; digits++)
        v = v * 10 + static_cast<uint32_t>(*digits - '0');
    return v;
}

void put_be32(unsigned char* out, uint32_t v)
{
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

// Holds send_lock for one scope when another thread may send; ok() is false
// when the lock is needed and has been closed.
class send_guard {
public:
    explicit send_guard(WEBSOCKET_SRV& ws)
        : ws_(ws), held_(ws.b_send_shared && ws.send_lock.wait() == G_OK) {}
    ~send_guard()
    {
        if (held_)
            ws_.send_lock.signal();
    }
    send_guard(const send_guard&) = delete;
    send_guard& operator=(const send_guard&) = delete;
    bool ok() const { return held_ || !ws_.b_send_shared; }

private:
    WEBSOCKET_SRV& ws_;
    bool held_;
};

} // namespace

WEBSOCKET_SRV::WEBSOCKET_SRV()
{
    send_lock.init(false, true);
}

WEBSOCKET_SRV::~WEBSOCKET_SRV()
{
    b_connected = false;
    // Wakes a sender still waiting for the lock; tls and crypt clean up in
    // their own destructors, in reverse order of the members.
    send_lock.close();
}

int32_t WEBSOCKET_SRV::client_handshake(char* pRAM, unsigned long size)
{
    if (!pRAM || size < WS_HANDSHAKE_MIN_BUFFER)
        return -1;

    b_incomplete = false;
    b_saved_byte = false;
    b_fragmented = false;
    pending = 0;
    char c_header_server[WS_RESPONSE_SIZE];
    memset(c_header_server, 0, sizeof(c_header_server));

    unsigned long held = 0;
    const int64_t n = receive_request(pRAM, size, held);
    if (n == WS_REQUEST_REFUSED)
        return -1;
    if (n <= 0) {
        print_receive_end(n);
        return -1;
    }
    // The terminator covers the first byte the peer sent behind the request,
    // if any; it is put back for the read loop once the request is answered.
    const unsigned long length = static_cast<unsigned long>(n);
    const char behind = pRAM[length];
    pRAM[length] = 0;
    if (b_print_header)
        g_console::out().print_bytes(G_LOG_DEBUG, "%s", pRAM);

    const int64_t response = calc_web_socket_header(pRAM, length, c_header_server, sizeof(c_header_server));
    if (response <= 0) {
        g_console::out().print_bytes(G_LOG_WARNING, "\n\tInvalid or unsupported WebSocket handshake from the client!\n");
        return -1;
    }
    if (b_print_header)
        g_console::out().print_bytes(G_LOG_DEBUG, version < WS_VERSION_RFC6455 ? "\n\n%s\n\n" : "%s", c_header_server);

    // 0 is a failure too: nothing of the response left.
    if (tls.send(c_header_server, static_cast<uint64_t>(response)) <= 0) {
        g_console::out().print_bytes(G_LOG_ERR, "[%i] tls.send(c_header_server, c_header_server_size)\n", errno);
        return -1;
    }

    open_websocket(pRAM, length, held, behind);
    return 0;
}

void WEBSOCKET_SRV::print_receive_end(int64_t n)
{
    if (!b_print_header)
        return;
    if (n < 0)
        g_console::out().print_bytes(G_LOG_ERR, "[%i] tls.recv(pRAM, size)\n", errno);
    else
        g_console::out().print_bytes("\n[connection closed]");
}

void WEBSOCKET_SRV::open_websocket(char* pRAM, unsigned long length, unsigned long held, char behind)
{
    pending = held - length;
    if (pending) {
        pRAM[length] = behind;
        memmove(pRAM, pRAM + length, pending);
    }
    frame_type = 1;
    utf8_pending = 3;
    b_utf8_start = 1;
    {
        send_guard hold(*this);
        b_send_open = true;
        b_close_sent = false;
        b_send_legacy = version < WS_VERSION_RFC6455;
    }
    b_connected = true;
}

// Receives until the request is complete or size - 1 bytes are held, and
// returns the request's length (all that is held when the buffer is full);
// held counts every byte received. A peer that closes or fails first gives
// the receive's result.
int64_t WEBSOCKET_SRV::receive_request(char* pRAM, unsigned long size, unsigned long& held)
{
    const bool plain = tls.get_status() == g_tls_t::PLAIN;
    const unsigned long limit = size - 1;
    unsigned long block = 0;
    held = 0;
    for (;;) {
        const int64_t n = tls.recv(pRAM + held, limit - held);
        // a plain peer must begin with a GET; one that goes away before
        // saying so is refused like one that says something else
        if (n <= 0)
            return plain && held < GET_LENGTH ? WS_REQUEST_REFUSED : n;
        const unsigned long before = held;
        held += static_cast<unsigned long>(n);
        if (plain && memcmp(pRAM, GET, held < GET_LENGTH ? held : GET_LENGTH) != 0)
            return WS_REQUEST_REFUSED;
        // only the bytes just received can complete the header block
        if (!block)
            block = header_block_end(pRAM, held, before);
        if (block) {
            const unsigned long length = block + body_length(pRAM, block);
            if (length <= held)
                return static_cast<int64_t>(length);
        }
        if (held == limit)
            return static_cast<int64_t>(held);
    }
}

unsigned long WEBSOCKET_SRV::header_block_end(const char* data, unsigned long len, unsigned long from)
{
    // the CR LF CR LF may have begun in the bytes before from
    const unsigned long start = from > 3 ? from - 3 : 0;
    if (len < start + 4)
        return 0;
    const void* p = memmem(data + start, len - start, "\r\n\r\n", 4);
    return p ? static_cast<unsigned long>(static_cast<const char*>(p) - data) + 4 : 0;
}

unsigned long WEBSOCKET_SRV::body_length(const char* data, unsigned long block)
{
    // the two-key dialect: no RFC 6455 key, and the first of its own two
    if (memmem(data, block, "Sec-WebSocket-Key:", 18) || !memmem(data, block, "Sec-WebSocket-Key1:", 19))
        return 0;
    return WS_LEGACY_BODY;
}

unsigned long WEBSOCKET_SRV::request_length(const char* data, unsigned long len)
{
    const unsigned long block = header_block_end(data, len, 0);
    if (!block)
        return 0;
    const unsigned long length = block + body_length(data, block);
    return length <= len ? length : 0;
}

char* WEBSOCKET_SRV::header_get_key(char* text, unsigned long len, char const* name)
{
    if (!text || !name || !*name)
        return nullptr;
    char* end = text + strnlen(text, len);
    char* p = find_text(text, end, name);
    if (!p)
        return nullptr;
    while (p < end && *p != ':')
        p++;
    if (p < end)
        p++;
    while (p < end && sbyte(p) < 0x21)
        p++;
    return p;
}

int64_t WEBSOCKET_SRV::calc_web_socket_header(char* request, unsigned long len, char* response,
                                              unsigned long size)
{
    if (!request || !response || size == 0)
        return 0;
    char* end = request + strnlen(request, len);
    char* key = header_get_key(request, len, "Sec-WebSocket-Key:");
    if (!key)
        return calc_web_socket_header_old(request, len, response, size);

    version = WS_VERSION_RFC6455;
    char* key_end = key;
    while (key_end < end && sbyte(key_end) > 0x20)
        key_end++;
    // An empty value at the end of the text still counts its terminator as
    // the one key byte, which the NUL-terminated request guarantees.
    uint32_t key_length = static_cast<uint32_t>(key_end - key);
    if (key_length == 0)
        key_length = 1;

    char accept[512];
    if (calc_web_socket_key(key, key_length, accept) <= 0)
        return 0;

    char* token = header_get_key(request, len, "Sec-WebSocket-Protocol:");
    char* token_end = token;
    // the value's first byte always belongs to the token, even a comma
    if (token && token_end < end) {
        token_end++;
        while (token_end < end && sbyte(token_end) >= 0x21 && *token_end != ',')
            token_end++;
    }

    const int written = snprintf(response, size, RESPONSE_RFC6455, accept);
    // A cut response would claim bytes that were never written.
    if (written < 0 || static_cast<unsigned long>(written) >= size)
        return 0;
    const int64_t n = written;
    if (!token)
        return n;
    const int64_t token_length = token_end - token;
    const int64_t grown = n + token_length + static_cast<int64_t>(PROTOCOL_LINE_GROWTH);
    // the grown response and its NUL stay below the buffer's size, or the
    // protocol line is left out
    if (static_cast<uint64_t>(grown + 1) >= size)
        return n;
    char* p = response + n - CRLF_LENGTH;
    memcpy(p, PROTOCOL_LINE, sizeof(PROTOCOL_LINE) - 1);
    p += sizeof(PROTOCOL_LINE) - 1;
    memcpy(p, token, token_length);
    p += token_length;
    memcpy(p, BLOCK_END, sizeof(BLOCK_END));
    return grown;
}

int64_t WEBSOCKET_SRV::calc_web_socket_header_old(char* request, unsigned long len, char* response,
                                                  unsigned long size)
{
    if (!request || !response || size == 0)
        return 0;
    char* end = request + strnlen(request, len);
    char* key1 = header_get_key(request, len, "Sec-WebSocket-Key1:");
    char* key2 = header_get_key(request, len, "Sec-WebSocket-Key2:");
    char* origin = header_get_key(request, len, "Origin:");
    char* host = header_get_key(request, len, "Host:");
    if (!key1 || !key2 || !origin || !host)
        return 0;

    char origin_text[WS_LEGACY_FIELD];
    char host_text[WS_LEGACY_FIELD];
    char digits1[WS_LEGACY_FIELD];
    char digits2[WS_LEGACY_FIELD];
    uint32_t spaces1 = 0;
    uint32_t spaces2 = 0;
    if (!copy_line(origin, end, origin_text) || !copy_line(host, end, host_text))
        return 0;
    if (!scan_key(key1, end, digits1, spaces1) || !scan_key(key2, end, digits2, spaces2))
        return 0;
    if (key2 == end || spaces1 == 0 || spaces2 == 0 || len < 8)
        return 0;

    unsigned char challenge[16];
    put_be32(challenge, key_number(digits1) / spaces1);
    put_be32(challenge + 4, key_number(digits2) / spaces2);
    memcpy(challenge + 8, request + len - 8, 8);

    version = WS_VERSION_LEGACY;
    // A response never carries a digest that was not computed.
    unsigned char digest[16];
    if (crypt.init(1, 0, G_CRYPT_MD5) != 0 || !crypt.b_ready || crypt.hash_data(0, challenge, 16) != 0
        || crypt.update_txt_hashes() != 0) {
        crypt.free_context();
        return 0;
    }
    memcpy(digest, crypt.txt_hashes[0], 16);
    crypt.free_context();

    const int written = snprintf(response, size, RESPONSE_LEGACY, origin_text, host_text);
    if (written < 0 || static_cast<unsigned long>(written) >= size)
        return 0;
    const unsigned long room = size - written - 1;
    const unsigned long take = room < 16 ? room : 16;
    memcpy(response + written, digest, take);
    response[written + take] = 0;
    return written + static_cast<int64_t>(take);
}

int64_t WEBSOCKET_SRV::calc_web_socket_key(char* key, unsigned long len, char* out)
{
    crypt.init(1, 0, G_CRYPT_SHA1);
    if (!crypt.b_ready)
        return 0;
    if (crypt.hash_data(0, reinterpret_cast<unsigned char*>(key), len) != 0
        || crypt.hash_data(0, reinterpret_cast<unsigned char*>(const_cast<char*>(WS_GUID)), WS_GUID_LENGTH) != 0
        || crypt.update_txt_hashes() != 0)
        return 0;
    b64_encode(crypt.txt_hashes[0], crypt.hash_length, out);
    crypt.free_context();
    return WS_ACCEPT_LENGTH;
}

int32_t WEBSOCKET_SRV::calc_web_socket_md5(unsigned char* data, unsigned long len, unsigned char* out)
{
    crypt.init(1, 0, G_CRYPT_MD5);
    if (!crypt.b_ready || crypt.hash_data(0, data, len) != 0 || crypt.update_txt_hashes() != 0)
        return -1;
    memcpy(out, crypt.txt_hashes[0], 16);
    out[16] = 0;
    crypt.free_context();
    return 0;
}

int64_t WEBSOCKET_SRV::b64_encode(unsigned char* data, long len, char* out)
{
    int64_t n = 0;
    long i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out[n++] = b64_table(static_cast<unsigned char>(v >> 18));
        out[n++] = b64_table(static_cast<unsigned char>((v >> 12) & 0x3F));
        out[n++] = b64_table(static_cast<unsigned char>((v >> 6) & 0x3F));
        out[n++] = b64_table(static_cast<unsigned char>(v & 0x3F));
    }
    if (i < len) {
        const bool two = i + 1 < len;
        const uint32_t v = (uint32_t(data[i]) << 16) | (two ? uint32_t(data[i + 1]) << 8 : 0);
        out[n++] = b64_table(static_cast<unsigned char>(v >> 18));
        out[n++] = b64_table(static_cast<unsigned char>((v >> 12) & 0x3F));
        out[n++] = two ? b64_table(static_cast<unsigned char>((v >> 6) & 0x3F)) : '=';
        out[n++] = '=';
    }
    out[n] = 0;
    return n;
}

char WEBSOCKET_SRV::b64_table(unsigned char v)
{
    if (v < 26)
        return static_cast<char>('A' + v);
    if (v < 52)
        return static_cast<char>('a' + v - 26);
    if (v < 62)
        return static_cast<char>('0' + v - 52);
    return v == 62 ? '+' : '/';
}

namespace {

constexpr unsigned char WS_CLOSE_LEGACY[2] = {0xFF, 0x00};  // closing form of the two-key dialect

// XOR with the key repeated to 64 bits, eight bytes a step; memcpy keeps
// the loads legal at any alignment and compiles to plain moves.
void unmask(unsigned char* p, uint64_t n, const unsigned char* key)
{
    const unsigned char k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    const unsigned char k4[4] = {key[0], key[1], key[2], key[3]};
    uint64_t m;
    memcpy(&m, k8, 8);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        v ^= m;
        memcpy(p + i, &v, 8);
    }
    for (; i < n; i++)
        p[i] ^= k4[i & 3];
}

int64_t incomplete(WEBSOCKET_SRV& ws, unsigned long len)
{
    ws.b_incomplete = true;
    return static_cast<int64_t>(len);
}

// Legacy frame: 0x00, text, 0xFF. The NUL takes the 0xFF's place, so no
// byte of the next frame needs saving.
int64_t decrypt_legacy(WEBSOCKET_SRV& ws, char* data, unsigned long len, char*& cursor)
{
    ws.b_saved_byte = false;
    // a legacy frame begins with 0x00
    if (len == 0 || data[0] != 0)
        return WS_DECRYPT_BAD_FRAME;
    // a receive that ended right after the 0x00 holds the start of a frame
    char* end = static_cast<char*>(memchr(data + 1, 0xFF, len - 1));
    cursor = data + 1;
    if (!end)
        return incomplete(ws, len);
    const unsigned long i = static_cast<unsigned long>(end - data);
    *end = 0;
    // the empty frame 0x00 0xFF ends the connection
    // Intended: it ends it at once, with no closing handshake.
    if (i == 1) {
        ws.version = WS_VERSION_NONE;
        return WS_DECRYPT_CLOSED;
    }
    if (i < len - 1)
        ws.b_saved_byte = true;
    return static_cast<int64_t>(i);
}

// Fragment bookkeeping of a data frame: false for a continuation while no
// fragmented message has been begun. A frame decoded again from its first
// byte, after it came back incomplete, changes nothing.
bool track_fragments(WEBSOCKET_SRV& ws, const WS_FRAME_HEADER& h)
{
    // Intended: only a whole message clears b_fragmented, a final
    // continuation does not, so a continuation after a finished fragmented
    // message is accepted rather than refused; peers may rely on it.
    if (!h.is_continuation()) {
        ws.b_fragmented = !h.fin();
        return true;
    }
    return ws.b_fragmented;
}

// The complete frame's payload, unmasked and terminated in place; the byte
// the NUL covers is parked when another frame begins there.
int64_t take_payload(WEBSOCKET_SRV& ws, const WS_FRAME_HEADER& h, unsigned char* p, unsigned long len,
                     char*& cursor)
{
    unsigned char* body = p + h.size;
    if (h.b_masked)
        unmask(body, h.length, h.key);
    cursor = reinterpret_cast<char*>(body);
    if (h.length < len - h.size) {
        ws.b_saved_byte = true;
        ws.saved_byte = static_cast<char>(body[h.length]);
    }
    body[h.length] = 0;
    return static_cast<int64_t>(h.length);
}

} // namespace

WS_DECODED WEBSOCKET_SRV::decode(char* data, unsigned long len, char*& cursor)
{
    // decoding stopped
    if (version == WS_VERSION_NONE)
        return {WS_DECRYPT_CLOSED};
    b_incomplete = false;
    if (version < WS_VERSION_RFC6455)
        return {decrypt_legacy(*this, data, len, cursor)};

    if (b_saved_byte)
        data[0] = saved_byte;
    b_saved_byte = false;

    unsigned char* p = reinterpret_cast<unsigned char*>(data);
    // close frame, or nothing left: to be answered with a normal closure
    if (len == 0 || WS_FRAME_HEADER(p[0]).is_close()) {
        version = WS_VERSION_NONE;
        return {WS_DECRYPT_CLOSED, true};
    }
    WS_FRAME_HEADER h(p[0]);
    // reserved bits: no extension is negotiated
    if (h.is_reserved())
        return {WS_DECRYPT_BAD_FRAME};
    // control frames and reserved opcodes are not handled
    // Intended: a ping gets no pong.
    if (!h.is_data())
        return {WS_DECRYPT_IGNORED};
    // continuation without a fragmented message begun
    if (!track_fragments(*this, h))
        return {WS_DECRYPT_NO_MESSAGE};
    if (!h.read(p, len) || !h.holds_payload(len))
        return {incomplete(*this, len)};
    return {take_payload(*this, h, p, len, cursor)};
}

int64_t WEBSOCKET_SRV::decrypt(char* data, unsigned long len, char*& cursor)
{
    const WS_DECODED d = decode(data, len, cursor);
    if (d.b_answer_close)
        answer_close();
    return d.result;
}

namespace {

// The header of a frame the server sends, written into the bytes in front
// of its payload; its size is ws_header_size's.
unsigned char* put_header(char* payload, unsigned char first, uint64_t len)
{
    const uint64_t size = ws_header_size(len, false);
    unsigned char* h = reinterpret_cast<unsigned char*>(payload) - size;
    h[0] = first;
    if (size == WS_MIN_HEADER) {
        h[1] = static_cast<unsigned char>(len);
    } else if (size == WS_HEADER_LEN16) {
        h[1] = WS_LEN16;
        h[2] = static_cast<unsigned char>(len >> 8);
        h[3] = static_cast<unsigned char>(len);
    } else {
        h[1] = WS_LEN64;
        for (int i = 0; i < 8; i++)
            h[2 + i] = static_cast<unsigned char>(len >> (56 - 8 * i));
    }
    return h;
}

} // namespace

char* WEBSOCKET_SRV::encode_msg(char* buf, unsigned long size, char* msg, unsigned long& len)
{
    if (!buf || !msg || len == 0 || version == WS_VERSION_NONE)
        return nullptr;
    const bool legacy = version < WS_VERSION_RFC6455;

    // A message already placed behind room for any header is framed in place.
    const uintptr_t b = reinterpret_cast<uintptr_t>(buf);
    const uintptr_t m = reinterpret_cast<uintptr_t>(msg);
    uint64_t offset = legacy ? WS_LEGACY_LEAD : WS_MAX_SEND_HEADER;
    if (m >= b + WS_IN_PLACE_FIRST && m <= b + WS_IN_PLACE_LAST)
        offset = m - b;
    if (offset > size)
        return nullptr;
    const uint64_t room = size - offset;
    if (room < len || (legacy && room - len < WS_LEGACY_TRAIL))
        return nullptr;
    char* payload = buf + offset;
    if (payload != msg)
        memmove(payload, msg, len);

    const uint64_t frame = ws_frame_size(len, legacy);
    if (legacy) {
        payload[-1] = 0;
        payload[len] = static_cast<char>(0xFF);
        len = static_cast<unsigned long>(frame);
        return payload - WS_LEGACY_LEAD;
    }
    const unsigned char first = static_cast<unsigned char>(WS_FIN | get_frame_type(payload, len));
    unsigned char* h = put_header(payload, first, len);
    len = static_cast<unsigned long>(frame);
    return reinterpret_cast<char*>(h);
}

namespace {

// Number of leading bytes below 0x80, eight at a time.
unsigned long ascii_run(const unsigned char* p, unsigned long len)
{
    unsigned long n = 0;
    for (; n + 8 <= len; n += 8) {
        uint64_t block;
        memcpy(&block, p + n, 8);
        if (block & 0x8080808080808080ull)
            break;
    }
    while (n < len && p[n] <= 0x7F)
        n++;
    return n;
}

// One byte of the UTF-8 test, which moves the state (pending, start):
// false when the byte is not allowed where it stands; result becomes 2 for a
// byte that makes the message binary without refusing it.
bool utf8_step(unsigned char c, bool boundary, int32_t& pending, int32_t& start, int32_t& result)
{
    if (c <= 0x7F) {
        pending = 0;
        start = 0;
        return boundary;
    }
    if (c >= 0xC0 && c <= 0xDF) {
        pending = 1;
        start = 0;
        return boundary && c != 0xC0 && c < 0xD8;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        pending = 2;
        start = 0;
        return boundary && c != 0xE0;
    }
    if (c >= 0xF0 && c <= 0xF7) {
        pending = 3;
        start = 0;
        return boundary && c != 0xF0;
    }
    if (c >= 0xF8) {
        const bool allowed = start == 1;
        if (allowed)
            result = 2;
        pending = 0;
        start = 0;
        return allowed;
    }
    // continuation byte
    if (start == 1)
        result = 2;
    pending--;
    if (pending == 0)
        start = 0;
    return pending >= 0;
}

} // namespace

int32_t WEBSOCKET_SRV::get_frame_type(char const* msg, unsigned long len)
{
    if (frame_type_fixed != 0) {
        frame_type = frame_type_fixed;
        return frame_type;
    }
    if (frame_type != 1)
        return frame_type;

    const unsigned char* p = reinterpret_cast<const unsigned char*>(msg);
    // the legacy closing bytes alone go out as binary
    if ((len == 1 && p[0] == 0xFF) || (len == 2 && p[0] == 0x00 && p[1] == 0xFF)) {
        if (b_utf8_start == 0 && utf8_pending != 0)
            frame_type = 2;
        utf8_pending = 0;
        b_utf8_start = 0;
        return 2;
    }
    if (len == 0)
        return 1;

    int32_t result = 1;
    for (unsigned long i = 0; i < len; i++) {
        const unsigned char c = p[i];
        const bool boundary = b_utf8_start != 0 || utf8_pending == 0;
        // a run of ASCII at a boundary changes nothing but the two state values
        if (boundary && c <= 0x7F) {
            i += ascii_run(p + i, len - i) - 1;
            utf8_pending = 0;
            b_utf8_start = 0;
            continue;
        }
        if (!utf8_step(c, boundary, utf8_pending, b_utf8_start, result)) {
            frame_type = 2;
            return 2;
        }
    }
    return result;
}

int64_t WEBSOCKET_SRV::send_msg(char* msg, unsigned long len)
{
    if (!b_connected) {
        if (b_print_msg) {
            const size_t shown = !msg ? 0 : len ? strnlen(msg, len) : strlen(msg);
            g_console::out().print_bytes(G_LOG_ERR, "*** send_msg() NOT CONNECTED\n%.*s\n", static_cast<int>(shown), msg ? msg : "");
        }
        return -1;
    }
    if (!msg)
        return -1;
    if (len == 0)
        len = strlen(msg);
    if (b_print_msg)
        g_console::out().put(G_LOG_DEBUG, msg, strnlen(msg, len));

    if (send_lock.wait() != G_OK)
        return -1;
    // nothing follows a close frame
    if (b_close_sent) {
        send_lock.signal();
        return -1;
    }
    unsigned long frame_length = len;
    char* frame = encode_msg(p_send, p_send_size, msg, frame_length);
    if (!frame) {
        send_lock.signal();
        return -1;
    }
    const int64_t sent = tls.send(frame, frame_length);
    send_lock.signal();
    return sent;
}

int64_t WEBSOCKET_SRV::send_frame(const char* frame, uint64_t len)
{
    send_guard hold(*this);
    // nothing follows a close frame
    if (!hold.ok() || b_close_sent)
        return -1;
    return tls.send(frame, len);
}

// The close frame, with send_lock held when shared.
static int64_t close_held(WEBSOCKET_SRV& ws, uint16_t code, bool legacy)
{
    // one close frame per connection
    if (ws.b_close_sent)
        return 0;
    ws.b_close_sent = true;
    if (legacy)
        return ws.tls.send(WS_CLOSE_LEGACY, sizeof(WS_CLOSE_LEGACY));
    // a peer that is told the server goes away is told so in words too
    const uint64_t reason = code == WS_CLOSE_GOING_AWAY ? sizeof(WS_GOING_AWAY_REASON) - 1 : 0;
    unsigned char frame[4 + sizeof(WS_GOING_AWAY_REASON)] = {
        WS_CLOSE_FIN, static_cast<unsigned char>(2 + reason), static_cast<unsigned char>(code >> 8),
        static_cast<unsigned char>(code)};
    memcpy(frame + 4, WS_GOING_AWAY_REASON, reason);
    return ws.tls.send(frame, 4 + reason);
}

int64_t WEBSOCKET_SRV::send_close(uint16_t code)
{
    send_guard hold(*this);
    return hold.ok() ? close_held(*this, code, b_send_legacy) : 0;
}

int64_t WEBSOCKET_SRV::answer_close()
{
    send_guard hold(*this);
    // only the current dialect has a close frame to answer
    return hold.ok() ? close_held(*this, WS_CLOSE_NORMAL, false) : 0;
}

bool WEBSOCKET_SRV::close_open(uint16_t code)
{
    send_guard hold(*this);
    if (!hold.ok() || !b_send_open || b_close_sent)
        return false;
    close_held(*this, code, b_send_legacy);
    return true;
}

void WEBSOCKET_SRV::end_send()
{
    send_guard hold(*this);
    b_send_open = false;
    b_close_sent = true;
}

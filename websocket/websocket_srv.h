/* websocket_srv.h -- WEBSOCKET_SRV, the server end of one WebSocket
 * connection: the opening handshake in the RFC 6455 dialect and the older
 * two-key one, decoding of client frames in place, framing of outgoing
 * messages. Bytes reach the peer only through the transport session tls;
 * the parsing and framing code works on caller buffers.
 *
 * Buffer contract of decode(data, len, cursor), and of decrypt, which is
 * decode with the answer to a client's close:
 *  - it reads only data[0 .. len-1] and may write data[0 .. len]: one spare
 *    writable byte must follow the len bytes held (the read loop fills at
 *    most size - 1 bytes of its buffer);
 *  - a complete frame is unmasked in place and its payload is terminated in
 *    place with a NUL; when that NUL covers the first byte of the next frame,
 *    the byte is parked in saved_byte and restored by the next call;
 *  - the largest client header is 14 bytes (2 + 8 length + 4 mask key);
 *  - an incomplete frame changes no byte, so it decodes identically once the
 *    rest has been appended.
 * encode_msg writes the header (at most 10 bytes) into the room in front of
 * the payload; a message lying 10 to 16 bytes into the write buffer is framed
 * where it lies, any other is moved to offset 10 (1 for the legacy dialect).
 *
 * The system answers clients through its responder, which frames its replies
 * itself by the same size rule (ws_frame_header.h): send_msg, and the encode_msg and get_frame_type it uses, are offered
 * to other users, as are calc_web_socket_md5 and b64_table; nothing in the
 * system calls them except one another. */
#pragma once

#include <cstdint>

#include "runtime/g_event_sem.h"
#include "tls/g_tls_t.h"
#include "websocket/g_crypt.h"
#include "websocket/ws_frame_header.h"

// Results of decrypt; every result of 0 or less ends the connection.
enum WS_DECRYPT_E : int64_t {
    WS_DECRYPT_IGNORED = 0,    // ping, pong, close without FIN, reserved opcode, empty payload
    WS_DECRYPT_BAD_FRAME = -1, // RSV bit set; legacy: frame does not begin with 0x00
    WS_DECRYPT_NO_MESSAGE = -2,// continuation without a fragmented message begun
    WS_DECRYPT_CLOSED = -8,    // decoding stopped: version is 0 from here on
};

// What decode found in one frame: a result of WS_DECRYPT_E (or a length),
// and whether the client's close frame is to be answered, which is the
// caller's to do (answer_close) before the connection ends.
struct WS_DECODED {
    int64_t result = WS_DECRYPT_IGNORED;
    bool b_answer_close = false;
};

// Protocol versions: 1..12 count as the two-key dialect, 13 and up as RFC 6455.
constexpr uint32_t WS_VERSION_NONE = 0;
constexpr uint32_t WS_VERSION_LEGACY = 8;
constexpr uint32_t WS_VERSION_RFC6455 = 13;

constexpr unsigned long WS_HANDSHAKE_MIN_BUFFER = 256;   // smaller receive buffers are refused
constexpr unsigned long WS_RESPONSE_SIZE = 2048;         // handshake response buffer
constexpr unsigned long WS_LEGACY_FIELD = 128;           // Origin, Host, key digits: 127 chars + NUL
// A message lying this many bytes into the write buffer is framed in place.
constexpr unsigned long WS_IN_PLACE_FIRST = WS_MAX_SEND_HEADER;
constexpr unsigned long WS_IN_PLACE_LAST = 16;
constexpr unsigned long WS_LEGACY_BODY = 8;              // bytes behind a two-key request's header block
constexpr int64_t WS_REQUEST_REFUSED = -2;               // receive_request: not a request, nothing printed

// Status codes of the close frames the server sends (RFC 6455 section 7.4.1).
constexpr uint16_t WS_CLOSE_NORMAL = 1000;      // the answer to a client's close frame
constexpr uint16_t WS_CLOSE_GOING_AWAY = 1001;  // the server is stopping
// The reason text a stopping server's close frame carries after its code;
// the answer to a client's close carries none.
constexpr char WS_GOING_AWAY_REASON[] = "going away";

struct WEBSOCKET_SRV {
    G_CRYPT crypt;                 // handshake digests: SHA-1 (RFC 6455), MD5 (legacy)
    char saved_byte = 0;           // first byte of the next frame, under the previous payload's NUL
    g_event_sem send_lock;         // auto-reset, starts signalled: wait takes it, signal gives it back
    // Another thread may send on the connection (the clean stop's close
    // frame): every frame then leaves under send_lock. Set before the first
    // connection and never changed while one is open.
    bool b_send_shared = false;
    // Under send_lock when shared. b_send_open: the handshake has opened a
    // WebSocket that has not ended yet. b_close_sent: a close frame has left,
    // and nothing may follow it on the wire. b_send_legacy: the connection
    // speaks the two-key dialect, so its close frame is 0xFF 0x00; kept apart
    // from version, which the decoder changes without the lock.
    bool b_send_open = false;
    bool b_close_sent = false;
    bool b_send_legacy = false;
    bool b_print_header = false;   // print request, response and receive failures of the handshake
    bool b_print_msg = false;      // send_msg prints what it sends
    bool b_connected = false;      // set by a successful handshake
    bool b_incomplete = false;     // the last decrypt ended inside a frame
    bool b_saved_byte = false;     // another frame follows the one decrypt returned
    bool b_fragmented = false;     // a fragmented message has been begun
    int32_t frame_type_fixed = 0;  // when not 0, the opcode of every sent message
    int32_t frame_type = 1;        // 1 text until a message fails the UTF-8 test, then 2
    int32_t utf8_pending = 3;      // UTF-8 continuation bytes still expected
    int32_t b_utf8_start = 1;      // 1 until the UTF-8 test has examined a byte
    uint32_t version = WS_VERSION_NONE;
    uint64_t p_send_size = 0;      // bytes of p_send
    uint64_t pending = 0;          // after a handshake: bytes the peer sent behind its request, at
                                   // the start of the receive buffer, for the read loop to decode first
    char* p_send = nullptr;        // write buffer of send_msg, not owned
    g_tls_t tls;                   // transport session: every byte of the connection

    WEBSOCKET_SRV();
    ~WEBSOCKET_SRV();
    WEBSOCKET_SRV(const WEBSOCKET_SRV&) = delete;
    WEBSOCKET_SRV& operator=(const WEBSOCKET_SRV&) = delete;

    // Opening handshake over tls into the caller's receive buffer: 0 and
    // b_connected set on success, -1 on failure. It receives until the
    // request is complete (request_length) or size - 1 bytes are held; on
    // success the pending bytes that followed the request are moved to pRAM.
    int32_t client_handshake(char* pRAM, unsigned long size);
    // Length of the request at data once all of it is among the len bytes:
    // the header block up to its CR LF CR LF, and in the two-key dialect the
    // 8 bytes behind it; 0 while incomplete.
    static unsigned long request_length(const char* data, unsigned long len);
    // Response to a NUL-terminated request of len bytes; its length, or 0 or
    // less when the request cannot be answered. Sets version.
    int64_t calc_web_socket_header(char* request, unsigned long len, char* response, unsigned long size);
    int64_t calc_web_socket_header_old(char* request, unsigned long len, char* response, unsigned long size);
    // Value of the header named (colon included) in text, or null.
    char* header_get_key(char* text, unsigned long len, char const* name);
    // Sec-WebSocket-Accept of a key into out (29 bytes): 28, or 0 on failure.
    int64_t calc_web_socket_key(char* key, unsigned long len, char* out);
    // MD5 of data into out (17 bytes: digest and NUL): 0, or -1. Not called
    // by the system: the two-key answer computes its digest itself.
    int32_t calc_web_socket_md5(unsigned char* data, unsigned long len, unsigned char* out);
    // Base64 of data into out, NUL-terminated; number of characters.
    int64_t b64_encode(unsigned char* data, long len, char* out);
    // The character of a 6-bit value; b64_encode's alphabet, offered alone.
    char b64_table(unsigned char v);

    // One client frame at data, len bytes held; see the contract above and
    // WS_DECRYPT_E. A positive result with b_incomplete clear is the offset
    // from cursor (the payload) to the next frame. Sends nothing: a client's
    // close is reported for the caller to answer.
    WS_DECODED decode(char* data, unsigned long len, char*& cursor);
    // decode, and the answer to a client's close: the whole step for a
    // caller without a read loop of its own.
    // Intended: "decrypt" means decode and unmask; nothing is encrypted.
    int64_t decrypt(char* data, unsigned long len, char*& cursor);
    // Frames msg in buf; len becomes the frame's length. Null on failure.
    char* encode_msg(char* buf, unsigned long size, char* msg, unsigned long& len);
    // Opcode for the next message: 1 text, 2 binary (or frame_type_fixed).
    int32_t get_frame_type(char const* msg, unsigned long len);
    // Frames msg in p_send and sends it under send_lock; len 0 means a
    // NUL-terminated text. The transport's send result, or -1. Not called by
    // the system (see the top of this file): p_send stays null and every
    // call fails until an owner gives it a write buffer.
    int64_t send_msg(char* msg, unsigned long len);

    // A complete frame, unless a close frame has left already: the
    // transport's result, or -1.
    int64_t send_frame(const char* frame, uint64_t len);
    // The close frame of the dialect, at most once per connection: RFC 6455
    // 0x88, the payload length and code (1001 followed by its reason text
    // "going away"); the two-key dialect its closing form 0xFF 0x00.
    // The transport's result, or 0 when one has left already.
    int64_t send_close(uint16_t code);
    // The answer to a client's close frame: RFC 6455 0x88 with code 1000 and
    // no reason, at most once per connection like send_close.
    int64_t answer_close();
    // send_close on an open WebSocket only; false when none is open.
    bool close_open(uint16_t code);
    // The connection has ended: nothing leaves until the next handshake.
    void end_send();

private:
    int64_t receive_request(char* pRAM, unsigned long size, unsigned long& held);
    // The receive that ended before a request (n 0 or less), when asked to print.
    void print_receive_end(int64_t n);
    // The answered request's end: the bytes the peer sent behind it (held
    // less length, the first of them under the request's NUL as behind) are
    // moved to pRAM's start, the UTF-8 test starts afresh, sending opens.
    void open_websocket(char* pRAM, unsigned long length, unsigned long held, char behind);
    // End of the header block (behind its CR LF CR LF) when it lies in the
    // len bytes, looking no further back than from needs; 0 if not there.
    static unsigned long header_block_end(const char* data, unsigned long len, unsigned long from);
    // Bytes of body the request of this header block carries.
    static unsigned long body_length(const char* data, unsigned long block);
};

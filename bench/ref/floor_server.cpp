/* floor_server.cpp -- the least a thread-per-connection update server can do,
 * as the floor the server under test is measured against: one blocking thread
 * per connection reads the opening handshake, answers it, then receives,
 * finds and unmasks each frame, tests for "update" and sends one fixed valid
 * reply. No library between it and the socket, nothing printed while serving.
 * Plain and TLS on one port, told apart by the first byte (a TLS record
 * starts with 0x16), like the other reference servers.
 * usage: floor_server PORT PEMFILE */
#include "ref_main.h"
#include "ref_tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A valid answer (A = 43 + (B - 33) / 16), always the same: the floor pays
// for no random numbers.
constexpr char k_reply[] = "\x81\x07" "50,145\n";
constexpr char k_close[] = "\x88\x00";

// One connection's byte stream, plain or TLS.
class Conn {
public:
    Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
    ~Conn()
    {
        if (ssl_) SSL_free(ssl_);
        close(fd_);
    }
    long recv_some(char* p, size_t n)
    {
        if (ssl_) return SSL_read(ssl_, p, int(n));
        return ::recv(fd_, p, n, 0);
    }
    bool send_all(const char* p, size_t n)
    {
        while (n > 0) {
            const long k = ssl_ ? SSL_write(ssl_, p, int(n)) : ::send(fd_, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= size_t(k);
        }
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
};

// The value of the Sec-WebSocket-Key header of a complete request, or "".
std::string websocket_key(const char* head, size_t n)
{
    static const char name[] = "\r\nsec-websocket-key:";
    const size_t len = sizeof name - 1;
    for (size_t i = 0; i + len <= n; ++i) {
        if (strncasecmp(head + i, name, len) != 0) continue;
        size_t b = i + len;
        while (b < n && (head[b] == ' ' || head[b] == '\t')) ++b;
        size_t e = b;
        while (e < n && head[e] != '\r' && head[e] != ' ' && head[e] != '\t') ++e;
        return std::string(head + b, e - b);
    }
    return "";
}

bool opening_handshake(Conn& c, char* buf, size_t size, size_t& have)
{
    const char* end = nullptr;
    while (!end) {
        if (have == size) return false;
        const long k = c.recv_some(buf + have, size - have);
        if (k <= 0) return false;
        have += size_t(k);
        end = static_cast<const char*>(memmem(buf, have, "\r\n\r\n", 4));
    }
    const size_t head = size_t(end - buf) + 4;
    const std::string key = websocket_key(buf, head);
    if (key.empty()) return false;
    static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const std::string joined = key + guid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    char accept[32];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, SHA_DIGEST_LENGTH);
    char answer[160];
    const int n = snprintf(answer, sizeof answer,
                           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                           accept);
    // whatever followed the request already belongs to the frames
    memmove(buf, buf + head, have - head);
    have -= head;
    return c.send_all(answer, size_t(n));
}

// Serves frames until the peer closes or breaks the framing.
void serve_frames(Conn& c, char* buf, size_t size, size_t have)
{
    for (;;) {
        size_t at = 0;
        for (;;) {
            const size_t left = have - at;
            if (left < 2) break;
            const unsigned char* f = reinterpret_cast<unsigned char*>(buf + at);
            if (!(f[1] & 0x80)) return;  // a client's frames are masked
            uint64_t len = f[1] & 0x7F;
            size_t hdr = 2;
            if (len == 126) {
                if (left < 4) break;
                len = uint64_t(f[2]) << 8 | f[3];
                hdr = 4;
            } else if (len == 127) {
                if (left < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = len << 8 | f[2 + i];
                hdr = 10;
            }
            if (len > size - hdr - 4) return;  // larger than the buffer: not an update
            if (left < hdr + 4 + len) break;
            const unsigned char* mask = f + hdr;
            unsigned char* payload = const_cast<unsigned char*>(f + hdr + 4);
            for (uint64_t i = 0; i < len; ++i) payload[i] ^= mask[i & 3];
            const int opcode = f[0] & 0x0F;
            if (opcode == 8) {
                c.send_all(k_close, sizeof k_close - 1);
                return;
            }
            if (opcode == 1 && len >= 6 && memcmp(payload, "update", 6) == 0 &&
                !c.send_all(k_reply, sizeof k_reply - 1))
                return;
            at += hdr + 4 + size_t(len);
        }
        memmove(buf, buf + at, have - at);
        have -= at;
        const long k = c.recv_some(buf + have, size - have);
        if (k <= 0) return;
        have += size_t(k);
    }
}

void session(int fd, SSL_CTX* ctx)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned char first = 0;
    if (::recv(fd, &first, 1, MSG_PEEK) != 1) {
        close(fd);
        return;
    }
    SSL* ssl = nullptr;
    if (first == 0x16) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
    }
    Conn c(fd, ssl);
    if (ssl && SSL_accept(ssl) != 1) return;
    char buf[4096];
    size_t have = 0;
    if (opening_handshake(c, buf, sizeof buf, have)) serve_frames(c, buf, sizeof buf, have);
}

}  // namespace

int main(int argc, char** argv)
{
    const unsigned short port = ref_start(argc, argv);
    if (port == 0) return 1;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || !ref_tls_setup(ctx, argv[2])) return 1;
    // one read per record instead of its header and then its body
    SSL_CTX_set_read_ahead(ctx, 1);
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(ls, SOMAXCONN) != 0) {
        perror("bind/listen");
        return 1;
    }
    for (;;) {
        const int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(session, fd, ctx).detach();
    }
}

/* g_proxy_header.cpp -- parser of the PROXY protocol header, v1 and v2; no
 * socket calls. */
#include "websocket/g_proxy_header.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

const char V1_SIGNATURE[] = "PROXY ";
constexpr unsigned long V1_SIGNATURE_SIZE = sizeof(V1_SIGNATURE) - 1;
const unsigned char V2_SIGNATURE[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr unsigned long V2_SIGNATURE_SIZE = sizeof(V2_SIGNATURE);

// Byte 12 of v2: version in the high nibble, command in the low one.
constexpr unsigned V2_VERSION = 0x2;
constexpr unsigned V2_CMD_LOCAL = 0x0;
constexpr unsigned V2_CMD_PROXY = 0x1;
// Byte 13 of v2: address family and transport protocol.
constexpr unsigned V2_FAM_UNSPEC = 0x00;
constexpr unsigned V2_FAM_TCP4 = 0x11;
constexpr unsigned V2_FAM_TCP6 = 0x21;
// Source and destination addresses, then source and destination ports.
constexpr unsigned long V2_ADDR_TCP4 = 4 + 4 + 2 + 2;
constexpr unsigned long V2_ADDR_TCP6 = 16 + 16 + 2 + 2;

unsigned long min_size(unsigned long a, unsigned long b)
{
    return a < b ? a : b;
}

// Splits the next space-separated field off [p, end): at least one byte, and
// no field may be empty (two spaces in a row).
bool next_field(const char*& p, const char* end, const char*& field, unsigned long& n, bool last)
{
    const char* space = static_cast<const char*>(memchr(p, ' ', static_cast<size_t>(end - p)));
    const char* stop = space ? space : end;
    if (stop == p || (last != (space == nullptr)))
        return false;
    field = p;
    n = static_cast<unsigned long>(stop - p);
    p = space ? space + 1 : end;
    return true;
}

// A decimal port, 0 to 65535.
bool parse_port(const char* p, unsigned long n, uint16_t& port)
{
    if (n == 0 || n > 5)
        return false;
    unsigned long v = 0;
    for (unsigned long i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + unsigned(p[i] - '0');
    }
    if (v > 0xFFFF)
        return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// An address in the text form of its family into out (4 or 16 bytes).
bool parse_address(int family, const char* p, unsigned long n, void* out)
{
    char text[INET6_ADDRSTRLEN];
    if (n >= sizeof(text))
        return false;
    memcpy(text, p, n);
    text[n] = 0;
    return inet_pton(family, text, out) == 1;
}

} // namespace

int32_t G_PROXY_HEADER::need_more(unsigned long n)
{
    need = static_cast<uint32_t>(n);
    return G_PROXY_NEED_MORE;
}

int32_t G_PROXY_HEADER::parse(const char* data, unsigned long len)
{
    length = 0;
    need = 0;
    version = 0;
    b_local = false;
    source = sockaddr_storage{};
    if (len == 0)
        return need_more(G_PROXY_MIN);
    // the first byte tells the versions apart: 'P' or CR
    if (data[0] == V1_SIGNATURE[0]) {
        if (memcmp(data, V1_SIGNATURE, min_size(len, V1_SIGNATURE_SIZE)) != 0)
            return G_PROXY_BAD;
        version = 1;
        return parse_v1(data, len);
    }
    if (memcmp(data, V2_SIGNATURE, min_size(len, V2_SIGNATURE_SIZE)) != 0)
        return G_PROXY_BAD;
    version = 2;
    return parse_v2(reinterpret_cast<const unsigned char*>(data), len);
}

int32_t G_PROXY_HEADER::parse_v1(const char* data, unsigned long len)
{
    for (unsigned long i = V1_SIGNATURE_SIZE; i < len; i++) {
        // the line with its CR LF fits in 107 bytes
        if (i + 2 > G_PROXY_V1_MAX)
            return G_PROXY_TOO_LONG;
        if (data[i] == '\r') {
            if (i + 1 == len)
                return need_more(1);
            // CR only before LF
            if (data[i + 1] != '\n')
                return G_PROXY_BAD;
            const int32_t r = parse_v1_line(data + V1_SIGNATURE_SIZE, i - V1_SIGNATURE_SIZE);
            if (r == G_PROXY_DONE)
                length = static_cast<uint32_t>(i + 2);
            return r;
        }
        // printable US-ASCII only
        if (data[i] < 0x20 || data[i] > 0x7E)
            return G_PROXY_BAD;
    }
    if (len + 2 > G_PROXY_V1_MAX)
        return G_PROXY_TOO_LONG;
    // no CR yet: the CR LF at least is still to come
    return need_more(len + 2 < G_PROXY_MIN ? G_PROXY_MIN - len : 2);
}

int32_t G_PROXY_HEADER::parse_v1_line(const char* line, unsigned long len)
{
    const char* end = line + len;
    // UNKNOWN: whatever follows it up to the CR LF is ignored
    if (len >= 7 && memcmp(line, "UNKNOWN", 7) == 0 && (len == 7 || line[7] == ' ')) {
        b_local = true;
        return G_PROXY_DONE;
    }
    int family;
    if (len > 5 && memcmp(line, "TCP4 ", 5) == 0)
        family = AF_INET;
    else if (len > 5 && memcmp(line, "TCP6 ", 5) == 0)
        family = AF_INET6;
    else
        return G_PROXY_BAD;
    // source, destination, source port, destination port, one space apart
    const char* p = line + 5;
    const char* f[4];
    unsigned long n[4];
    for (int i = 0; i < 4; i++)
        if (!next_field(p, end, f[i], n[i], i == 3))
            return G_PROXY_BAD;
    unsigned char src[16], dst[16];
    uint16_t src_port, dst_port;
    if (!parse_address(family, f[0], n[0], src) || !parse_address(family, f[1], n[1], dst) ||
        !parse_port(f[2], n[2], src_port) || !parse_port(f[3], n[3], dst_port))
        return G_PROXY_BAD;
    set_source(family, src, htons(src_port));
    return G_PROXY_DONE;
}

int32_t G_PROXY_HEADER::parse_v2(const unsigned char* data, unsigned long len)
{
    if (len > 12) {
        // version 2; command LOCAL or PROXY
        if ((data[12] >> 4) != V2_VERSION)
            return G_PROXY_BAD;
        const unsigned cmd = data[12] & 0x0F;
        if (cmd != V2_CMD_LOCAL && cmd != V2_CMD_PROXY)
            return G_PROXY_BAD;
    }
    const bool proxy = len > 12 && (data[12] & 0x0F) == V2_CMD_PROXY;
    // PROXY over TCP, IPv4 or IPv6, or no family (LOCAL ignores the family)
    if (proxy && len > 13 && data[13] != V2_FAM_UNSPEC && data[13] != V2_FAM_TCP4 && data[13] != V2_FAM_TCP6)
        return G_PROXY_BAD;
    if (len < G_PROXY_V2_FIXED)
        return need_more(G_PROXY_V2_FIXED - len);
    const unsigned long rest = (unsigned long)data[14] << 8 | data[15];
    const unsigned long total = G_PROXY_V2_FIXED + rest;
    // no more than one small segment
    if (total > G_PROXY_V2_MAX)
        return G_PROXY_TOO_LONG;
    // the length covers the addresses of the family
    if (proxy && ((data[13] == V2_FAM_TCP4 && rest < V2_ADDR_TCP4) || (data[13] == V2_FAM_TCP6 && rest < V2_ADDR_TCP6)))
        return G_PROXY_BAD;
    if (len < total)
        return need_more(total - len);
    length = static_cast<uint32_t>(total);
    if (!proxy || data[13] == V2_FAM_UNSPEC) {
        b_local = true;
        return G_PROXY_DONE;
    }
    // addresses, then ports, in network order; TLVs after them are skipped
    const unsigned char* a = data + G_PROXY_V2_FIXED;
    uint16_t port;
    if (data[13] == V2_FAM_TCP4) {
        memcpy(&port, a + 8, 2);
        set_source(AF_INET, a, port);
    } else {
        memcpy(&port, a + 32, 2);
        set_source(AF_INET6, a, port);
    }
    return G_PROXY_DONE;
}

void G_PROXY_HEADER::set_source(int family, const unsigned char* address, uint16_t port)
{
    if (family == AF_INET) {
        sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&source);
        a->sin_family = AF_INET;
        a->sin_port = port;
        memcpy(&a->sin_addr, address, 4);
    } else {
        sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&source);
        a->sin6_family = AF_INET6;
        a->sin6_port = port;
        memcpy(&a->sin6_addr, address, 16);
    }
}

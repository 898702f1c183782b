/* g_proxy_header.h -- G_PROXY_HEADER, the PROXY protocol header a TCP
 * balancer puts in front of a connection (v1 text and v2 binary, as HAProxy's
 * send-proxy and send-proxy-v2 write them): bytes in, result out. Reading the
 * bytes, and what to do with the address, is the caller's business.
 *
 * Buffer contract of parse(data, len):
 *  - it reads data[0 .. len-1] only and writes no byte of it;
 *  - it looks at the bytes held so far, from the first byte of the
 *    connection; called again with more bytes appended it starts over;
 *  - when it asks for more, need bytes more all belong to the header, so a
 *    caller that reads exactly need bytes each time never reads a byte of the
 *    stream behind the header;
 *  - a header never exceeds G_PROXY_V1_MAX (v1) or G_PROXY_V2_MAX (v2) bytes,
 *    so a buffer of G_PROXY_V2_MAX bytes holds any header it accepts. */
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// Results of parse.
enum G_PROXY_HEADER_E : int32_t {
    G_PROXY_DONE = 1,      // a complete header of length bytes
    G_PROXY_NEED_MORE = 0, // incomplete: read need bytes more and call again
    G_PROXY_BAD = -1,      // not a PROXY header, or a malformed one
    G_PROXY_TOO_LONG = -2, // longer than the limit of its version
};

// "PROXY UNKNOWN\r\n", the shortest header of either version.
constexpr unsigned long G_PROXY_MIN = 15;
// The limit of the v1 format: 107 bytes with the CR LF.
constexpr unsigned long G_PROXY_V1_MAX = 107;
// 16 fixed bytes and the length they announce. 536, the smallest TCP segment
// every host must accept, holds both addresses and the usual TLVs.
constexpr unsigned long G_PROXY_V2_FIXED = 16;
constexpr unsigned long G_PROXY_V2_MAX = 536;

struct G_PROXY_HEADER {
    uint32_t length = 0;       // bytes of the header, once G_PROXY_DONE
    uint32_t need = 0;         // bytes still to read, after G_PROXY_NEED_MORE
    uint32_t version = 0;      // 1 text, 2 binary, 0 before the signature is seen
    bool b_local = false;      // LOCAL, UNKNOWN or no address family: keep the socket's peer
    sockaddr_storage source{}; // the client: sockaddr_in or sockaddr_in6, unless b_local

    // The header at the start of data, len bytes held; see G_PROXY_HEADER_E.
    int32_t parse(const char* data, unsigned long len);

private:
    int32_t parse_v1(const char* data, unsigned long len);
    int32_t parse_v1_line(const char* line, unsigned long len);
    int32_t parse_v2(const unsigned char* data, unsigned long len);
    // source from an address of the family (4 or 16 bytes) and a port in network order
    void set_source(int family, const unsigned char* address, uint16_t port);
    int32_t need_more(unsigned long n);
};

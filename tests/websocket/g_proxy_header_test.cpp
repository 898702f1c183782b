/* g_proxy_header_test.cpp -- PROXY headers of both versions, valid and
 * broken, whole, followed by the stream behind them, and cut at every
 * length; a caller that reads exactly what parse asks for. */
#include "websocket/g_proxy_header.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// The explicit length of 12 is needed because the signature contains a NUL: built from the literal
// alone, the string would end after its first four bytes.
const std::string V2_SIG("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: signature, version and command, family, length, body.
std::string v2(unsigned char cmd, unsigned char fam, const std::string& body)
{
    // The fixed part takes 16 bytes, 12 of signature and 4 behind it, so the size-limit rows below
    // subtract 16 from G_PROXY_V2_MAX to get the room left for the body.
    std::string s = V2_SIG;
    s += char(cmd);
    s += char(fam);
    // The length goes high byte first and counts the body alone: the 12 bytes of TCP4_BODY give 00
    // 0C. It sits at offsets 14 and 15, which one of the broken rows overwrites to announce 65535
    // bytes.
    s += char(body.size() >> 8);
    s += char(body.size() & 0xFF);
    return s + body;
}

// 192.0.2.7:51000 to 10.0.0.2:8282
const std::string TCP4_BODY("\xC0\x00\x02\x07\x0A\x00\x00\x02\xC7\x38\x20\x5A", 12);
// 2001:db8::5:40000 to ::1:443
const std::string TCP6_BODY = std::string("\x20\x01\x0D\xB8", 4) + std::string(11, '\0') + "\x05" +
                              std::string(15, '\0') + "\x01" + std::string("\x9C\x40\x01\xBB", 4);
// TLVs HAProxy may add: ALPN "h2", then a NOOP of three bytes
const std::string TLVS("\x01\x00\x02h2\x04\x00\x03\x00\x00\x00", 11);

// What parse must report for a header it accepts. Address and port are compared only when local is
// false, so local rows carry nullptr and 0 there as fillers.
struct valid_case {
    const char* comment;
    std::string bytes;
    bool local;
    const char* address; // text form of the source, unless local
    unsigned port;
};

// 14 bytes up to the first address, two addresses of 39 with a space behind each, two ports of
// five digits with a space between them, and CR LF: 14 + 40 + 40 + 11 + 2 = 107.
const std::string MAX_UNKNOWN = "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                                "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

// A row added here is tried with bytes behind it and cut at each length. In the last row 16 + 12 +
// (G_PROXY_V2_MAX - 28) makes the header exactly G_PROXY_V2_MAX bytes long.
const valid_case VALID[] = {
    {"v1 TCP4", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n", false, "192.168.0.1", 56324},
    {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 65535 8282\r\n", false, "2001:db8::1", 65535},
    {"v1 port 0", "PROXY TCP4 1.2.3.4 5.6.7.8 0 0\r\n", false, "1.2.3.4", 0},
    {"v1 UNKNOWN, shortest header", "PROXY UNKNOWN\r\n", true, nullptr, 0},
    {"v1 UNKNOWN, 107 bytes: the longest", MAX_UNKNOWN, true, nullptr, 0},
    {"v2 PROXY TCP4", v2(0x21, 0x11, TCP4_BODY), false, "192.0.2.7", 51000},
    {"v2 PROXY TCP6", v2(0x21, 0x21, TCP6_BODY), false, "2001:db8::5", 40000},
    {"v2 PROXY TCP4, TLVs skipped", v2(0x21, 0x11, TCP4_BODY + TLVS), false, "192.0.2.7", 51000},
    {"v2 LOCAL, a health check", v2(0x20, 0x00, ""), true, nullptr, 0},
    {"v2 LOCAL ignores the family and its addresses", v2(0x20, 0x11, TCP4_BODY), true, nullptr, 0},
    {"v2 PROXY with no family", v2(0x21, 0x00, ""), true, nullptr, 0},
    {"v2 of the largest size", v2(0x21, 0x11, TCP4_BODY + std::string(G_PROXY_V2_MAX - 16 - 12, '\0')), false,
     "192.0.2.7", 51000},
};

// Renders h.source with inet_ntop and stores its port in host byte order. For a family other than
// the two handled it returns an empty string and leaves port as the caller set it.
std::string source_text(const G_PROXY_HEADER& h, unsigned& port)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (h.source.ss_family == AF_INET) {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(&h.source);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
        // Ports are kept in network byte order: C7 38 in the v2 body becomes 51000 here.
        port = ntohs(a->sin_port);
    } else if (h.source.ss_family == AF_INET6) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(&h.source);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
        port = ntohs(a->sin6_port);
    }
    return text;
}

// Reads as a caller does: exactly what parse asks for, until it answers
// otherwise. Fails the test if it asks for a byte beyond the input.
int32_t read_as_asked(G_PROXY_HEADER& h, const std::string& input, unsigned long& held)
{
    held = 0;
    int32_t r;
    // Each round passes the prefix from byte 0 again, grown by need, not just the new bytes.
    while ((r = h.parse(input.data(), held)) == G_PROXY_NEED_MORE) {
        EXPECT_GE(h.need, 1u);
        // Checked before held grows, so parse is not handed a length beyond the input. The
        // G_PROXY_NEED_MORE returned here also fails the caller's comparison, since no caller
        // expects it.
        if (held + h.need > input.size()) {
            ADD_FAILURE() << "asks for " << h.need << " bytes after " << held << " of " << input.size();
            return r;
        }
        held += h.need;
    }
    return r;
}

// parse has to stop at the header's own end and report it in length, whatever follows, because
// that is how a caller knows where the stream begins.
TEST(G_PROXY_HEADER, ValidHeadersWholeAndFollowedByTheStream)
{
    for (const auto& c : VALID) {
        SCOPED_TRACE(c.comment);
        // the first bytes of a TLS ClientHello, then of a WebSocket request
        for (const std::string& behind : {std::string(), std::string("\x16\x03\x01\x02\x00\x01", 6),
                                          std::string("GET / HTTP/1.1\r\n")}) {
            G_PROXY_HEADER h;
            const std::string input = c.bytes + behind;
            ASSERT_EQ(h.parse(input.data(), input.size()), G_PROXY_DONE);
            // length leaves out the bytes behind: a bare PROXY UNKNOWN with its CR LF gives 15,
            // also when the 16 bytes of a request line follow.
            EXPECT_EQ(h.length, c.bytes.size());
            // A v1 header begins with the letter P and the v2 signature with CR, so the first byte
            // alone tells the version.
            EXPECT_EQ(h.version, c.bytes[0] == 'P' ? 1u : 2u);
            EXPECT_EQ(h.b_local, c.local);
            // 99999 is no 16-bit port, so a port that source_text did not set cannot match a row.
            unsigned port = 99999;
            const std::string address = source_text(h, port);
            if (c.local) {
                // No source is given even when the body holds addresses, as in the LOCAL row with
                // family 0x11.
                EXPECT_EQ(h.source.ss_family, 0);
            } else {
                EXPECT_EQ(address, c.address);
                EXPECT_EQ(port, c.port);
            }
        }
    }
}

// Cut anywhere, a valid header asks for more, and never for a byte past its
// end; a caller reading as asked consumes exactly the header.
TEST(G_PROXY_HEADER, ValidHeadersCutAtEveryLength)
{
    for (const auto& c : VALID) {
        SCOPED_TRACE(c.comment);
        const unsigned long n = c.bytes.size();
        // k starts at 0, so empty input asks for more as well, and ends one byte short of the
        // whole header.
        for (unsigned long k = 0; k < n; k++) {
            SCOPED_TRACE(k);
            G_PROXY_HEADER h;
            ASSERT_EQ(h.parse(c.bytes.data(), k), G_PROXY_NEED_MORE);
            EXPECT_GE(h.need, 1u);
            // This bound keeps a caller that reads exactly need bytes from taking stream bytes:
            // with 14 of the 15 bytes of PROXY UNKNOWN held, need can only be 1.
            EXPECT_LE(k + h.need, n);
        }
        G_PROXY_HEADER h;
        unsigned long held = 0;
        EXPECT_EQ(read_as_asked(h, c.bytes + "\x16\x03\x01\x02\x00\x01", held), G_PROXY_DONE);
        // The bytes behind the header are there to be taken by mistake; held equals n only if the
        // needs add up to exactly the header.
        EXPECT_EQ(held, n);
        EXPECT_EQ(h.length, n);
    }
}

struct broken_case {
    const char* comment;
    std::string bytes;
    int32_t result;
};

// Two rows sit one byte over a limit: 14 + 92 + 2 = 108 bytes of v1, against 107 in MAX_UNKNOWN,
// and 16 + 12 + (G_PROXY_V2_MAX - 27), which is G_PROXY_V2_MAX + 1. Rows with a NUL inside need
// the explicit length.
const broken_case BROKEN[] = {
    {"not a PROXY header: a WebSocket request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", G_PROXY_BAD},
    {"not a PROXY header: a TLS record", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xFC\x03\x03", 11), G_PROXY_BAD},
    {"v1 signature in lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", G_PROXY_BAD},
    {"v1 without its space", "PROXY\r\n", G_PROXY_BAD},
    {"v1 unknown protocol", "PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", G_PROXY_BAD},
    {"v1 UNKNOWN run on", "PROXY UNKNOWNX\r\n", G_PROXY_BAD},
    {"v1 protocol alone", "PROXY TCP4\r\n", G_PROXY_BAD},
    {"v1 two spaces", "PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", G_PROXY_BAD},
    {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", G_PROXY_BAD},
    {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", G_PROXY_BAD},
    {"v1 trailing space", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n", G_PROXY_BAD},
    {"v1 port above 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", G_PROXY_BAD},
    {"v1 port of six digits", "PROXY TCP4 1.2.3.4 5.6.7.8 000001 2\r\n", G_PROXY_BAD},
    {"v1 port not a number", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2x\r\n", G_PROXY_BAD},
    {"v1 IPv4 byte above 255", "PROXY TCP4 256.2.3.4 5.6.7.8 1 2\r\n", G_PROXY_BAD},
    {"v1 IPv6 address under TCP4", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n", G_PROXY_BAD},
    {"v1 IPv4 address under TCP6", "PROXY TCP6 1.2.3.4 ::1 1 2\r\n", G_PROXY_BAD},
    {"v1 bad destination", "PROXY TCP4 1.2.3.4 5.6.7 1 2\r\n", G_PROXY_BAD},
    {"v1 LF without CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", G_PROXY_BAD},
    {"v1 CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\r\n", G_PROXY_BAD},
    {"v1 NUL in the line", std::string("PROXY TCP4 1.2.3.4\0 5.6.7.8 1 2\r\n", 33), G_PROXY_BAD},
    {"v1 of 108 bytes", "PROXY UNKNOWN " + std::string(92, 'f') + "\r\n", G_PROXY_TOO_LONG},
    {"v1 with no end", "PROXY UNKNOWN " + std::string(200, 'f'), G_PROXY_TOO_LONG},
    {"v2 signature broken", v2(0x21, 0x11, TCP4_BODY).replace(7, 1, "q"), G_PROXY_BAD},
    {"v2 version 1", v2(0x11, 0x11, TCP4_BODY), G_PROXY_BAD},
    {"v2 version 3", v2(0x31, 0x11, TCP4_BODY), G_PROXY_BAD},
    {"v2 unknown command", v2(0x22, 0x11, TCP4_BODY), G_PROXY_BAD},
    {"v2 UDP over IPv4", v2(0x21, 0x12, TCP4_BODY), G_PROXY_BAD},
    {"v2 UNIX stream", v2(0x21, 0x31, std::string(216, 'u')), G_PROXY_BAD},
    {"v2 TCP4 too short for its addresses", v2(0x21, 0x11, TCP4_BODY.substr(0, 11)), G_PROXY_BAD},
    {"v2 TCP6 too short for its addresses", v2(0x21, 0x21, TCP6_BODY.substr(0, 35)), G_PROXY_BAD},
    {"v2 one byte above the limit", v2(0x21, 0x11, TCP4_BODY + std::string(G_PROXY_V2_MAX - 16 - 11, '\0')),
     G_PROXY_TOO_LONG},
    {"v2 announcing 65535 bytes", v2(0x21, 0x11, TCP4_BODY).replace(14, 2, "\xFF\xFF"), G_PROXY_TOO_LONG},
};

// A broken header gives its error, whole and followed by more bytes; cut
// anywhere it asks for more or gives that error, never a header; a caller
// reading as asked meets the error within the bytes sent.
TEST(G_PROXY_HEADER, BrokenHeadersWholeAndCutAtEveryLength)
{
    for (const auto& c : BROKEN) {
        SCOPED_TRACE(c.comment);
        const unsigned long n = c.bytes.size();
        // The same object takes the whole, the extended and the cut input in turn, which works
        // because each parse starts over.
        G_PROXY_HEADER h;
        EXPECT_EQ(h.parse(c.bytes.data(), n), c.result);
        const std::string more = c.bytes + "\r\n\r\nGET / HTTP/1.1\r\n";
        EXPECT_EQ(h.parse(more.data(), more.size()), c.result);
        for (unsigned long k = 0; k < n; k++) {
            SCOPED_TRACE(k);
            const int32_t r = h.parse(c.bytes.data(), k);
            // A short prefix may still look like the start of a valid header, so G_PROXY_NEED_MORE
            // passes; G_PROXY_DONE or the other error does not.
            EXPECT_TRUE(r == G_PROXY_NEED_MORE || r == c.result) << r;
        }
        unsigned long held = 0;
        EXPECT_EQ(read_as_asked(h, more, held), c.result);
    }
}

// A reused object forgets the header it parsed before.
TEST(G_PROXY_HEADER, ParseStartsOver)
{
    G_PROXY_HEADER h;
    // This header leaves an address, a port and a length of 28 in the object, so leftovers would
    // show in the checks after the second parse.
    const std::string tcp4 = v2(0x21, 0x11, TCP4_BODY);
    ASSERT_EQ(h.parse(tcp4.data(), tcp4.size()), G_PROXY_DONE);
    const std::string unknown = "PROXY UNKNOWN\r\n";
    ASSERT_EQ(h.parse(unknown.data(), unknown.size()), G_PROXY_DONE);
    EXPECT_TRUE(h.b_local);
    EXPECT_EQ(h.source.ss_family, 0);
    EXPECT_EQ(h.length, unknown.size());
    // A refusal has to clear the fields too: length goes from 15 back to 0 and b_local from true
    // to false, so the previous header's values cannot be taken for this one's.
    EXPECT_EQ(h.parse("X", 1), G_PROXY_BAD);
    EXPECT_EQ(h.length, 0u);
    EXPECT_FALSE(h.b_local);
}

} // namespace

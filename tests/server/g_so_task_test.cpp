// g_so_task_test.cpp -- the update responder's frames and echo, and the read
// loop fed through a packet socket pair so that every cut of the byte
// stream arrives as a receive of its own.
#include "server/g_so_task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "capture.h"
#include "runtime/g_log.h"
#include "websocket/g_proxy_header.h"

namespace {

using Bytes = std::string;

// The slot's connection is one end of a socket pair; the test holds the other.
struct Slot {
    // The task under test, filled in field by field by the constructor. Its socket is one end of
    // the pair, and peer is the other.
    G_SO_TASK task;
    // One allocation of two packet lengths: the first half is the task's read buffer, the second
    // its write buffer. The task holds raw pointers into it, so it must not be resized after
    // construction.
    std::vector<char> buffers;
    int peer = -1;

    // A version of 13 or more selects frames with a length byte, a lower one the 0x00 ... 0xFF
    // framing. The packet size is also the read buffer's size, and so limits the largest frame the
    // read loop can hold.
    explicit Slot(uint32_t version, int type = SOCK_STREAM, uint64_t packet = 4096)
        : buffers(2 * packet)
    {
        int sv[2];
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
        task.ws.tls.new_client_raw(sv[0]);
        peer = sv[1];
        task.ws.version = version;
        task.packet_length_r = packet;
        task.buffer_r = buffers.data();
        task.buffer_w = buffers.data() + packet;
        task.print = true;
        task.quiet = true;
    }
    // Closes only the test's end. The task's end is closed through end_session in sent().
    ~Slot() { close(peer); }

    // Everything the slot sent. What is already there is read before the
    // slot's end closes: a close over unread bytes would reset the pair.
    Bytes sent()
    {
        // The first loop takes what is queued without waiting and stops when a receive would
        // block. After end_session the second loop may block, because the closed end makes recv
        // return 0 once the rest is read. The session is over after this, so call it once, as the
        // last step on a slot.
        Bytes all;
        char buf[4096];
        for (ssize_t n; (n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0;)
            all.append(buf, size_t(n));
        task.ws.tls.end_session();
        for (ssize_t n; (n = recv(peer, buf, sizeof(buf), 0)) > 0;)
            all.append(buf, size_t(n));
        return all;
    }
};

// "A,B\n" with A in 43..58, B in 33..288 and A = 43 + (B - 33) / 16.
bool reply_text_ok(const Bytes& t)
{
    // %n stores how many characters were consumed and does not count in sscanf's result. Comparing
    // it with the full size rejects trailing text and anything behind an embedded NUL.
    unsigned a = 0, b = 0;
    int used = -1;
    if (sscanf(t.c_str(), "%u,%u\n%n", &a, &b, &used) != 2 || used != int(t.size()))
        return false;
    // Printing the numbers again catches spellings that sscanf accepts but the reply must not use,
    // such as leading zeros, signs, spaces or a missing newline.
    char canonical[32];
    snprintf(canonical, sizeof(canonical), "%u,%u\n", a, b);
    // For example b = 99 gives 43 + 66 / 16 = 47 in integer division, so "47,99\n" passes and
    // "48,99\n" does not.
    return t == canonical && a >= 43 && a <= 58 && b >= 33 && b <= 288 && a == 43 + (b - 33) / 16;
}

TEST(KorvelDemo, ReplyFramesForChosenBytes)
{
    // B is x + 33 and A is 43 + x / 16. 16 is the first byte that raises A, 66 and 67 lie on
    // either side of B growing from two digits to three (which changes the frame length), and 0
    // and 255 are the ends of the range.
    struct Case {
        uint8_t x;
        const char* text;
    } cases[] = {
        {0, "43,33\n"}, {16, "44,49\n"}, {66, "47,99\n"}, {67, "47,100\n"}, {255, "58,288\n"},
    };
    for (const Case& c : cases) {
        const size_t n = strlen(c.text);
        char out[64];
        // The filler makes a byte that build_reply did not write recognizable.
        memset(out, 'z', sizeof(out));
        unsigned long len = G_SO_TASK::build_reply(out, sizeof(out), 13, c.x);
        // Version 13 framing: 0x81 for a final text frame, then the length without a mask bit,
        // since a server does not mask. "47,99\n" is sent as 0x81, 6 and the six characters.
        EXPECT_EQ(Bytes(out, len), Bytes("\x81") + char(n) + c.text) << int(c.x);
        memset(out, 'z', sizeof(out));
        len = G_SO_TASK::build_reply(out, sizeof(out), 8, c.x);
        EXPECT_EQ(Bytes(out, len), Bytes(1, '\0') + c.text + "\xff") << int(c.x);
        // nothing beyond the frame is touched but the formatter's terminator
        EXPECT_EQ(out[len + 1], 'z') << int(c.x);
    }
    // every byte gives a reply of the documented shape
    for (int x = 0; x < 256; ++x) {
        char out[64];
        unsigned long len = G_SO_TASK::build_reply(out, sizeof(out), 13, uint8_t(x));
        EXPECT_TRUE(reply_text_ok(Bytes(out + 2, len - 2))) << x;
        EXPECT_EQ(size_t(uint8_t(out[1])), len - 2) << x;
    }
}

TEST(KorvelDemo, RandomByteVaries)
{
    std::set<uint8_t> seen;
    // A working source gives far more than 16 different values in 2000 draws, so the low bound
    // catches a stuck or nearly constant one without failing by chance.
    for (int i = 0; i < 2000; ++i)
        seen.insert(G_SO_TASK::random_byte());
    EXPECT_GT(seen.size(), 16u);
}

TEST(KorvelDemo, OnlyUpdateIsAnswered)
{
    // Messages go straight to korvel_demo, without a frame or the read loop. The binary case needs
    // its explicit length of 9 because it starts with a NUL; it also shows that "update" counts
    // only at the start of a message.
    struct Case {
        const char* comment;
        Bytes message;
        bool answered;
    } cases[] = {
        {"update alone", "update", true},
        {"update and more", "update please", true},
        {"capital first letter", "Update", false},
        {"capitals", "UPDATE", false},
        {"shorter prefix", "upd", false},
        {"five letters", "updat", false},
        {"other text", "hello", false},
        {"binary bytes", Bytes("\0\xff\x01update", 9), false},
    };
    for (uint32_t version : {13u, 8u}) {
        for (const Case& c : cases) {
            Slot s(version);
            // The inner capture swallows the echo on standard error; only the reply line on
            // standard output is kept.
            Bytes out = capture_fd(1, [&] {
                capture_fd(2, [&] { s.task.korvel_demo(c.message.data(), c.message.size()); });
            });
            Bytes wire = s.sent();
            if (!c.answered) {
                EXPECT_EQ(wire, "") << c.comment;
                EXPECT_EQ(out, "") << c.comment;
                continue;
            }
            // The shortest reply text, "43,33\n", has 6 bytes, and both framings add 2. The fatal
            // check also protects the indexing and substr calls below from a short answer.
            ASSERT_EQ(wire.size() >= 8, true) << c.comment;
            Bytes text;
            if (version >= 13) {
                EXPECT_EQ(uint8_t(wire[0]), 0x81) << c.comment;
                EXPECT_EQ(size_t(uint8_t(wire[1])), wire.size() - 2) << c.comment;
                text = wire.substr(2);
            } else {
                EXPECT_EQ(wire[0], '\0') << c.comment;
                EXPECT_EQ(uint8_t(wire.back()), 0xFF) << c.comment;
                text = wire.substr(1, wire.size() - 2);
            }
            EXPECT_TRUE(reply_text_ok(text)) << c.comment << ": " << text;
            // The text is random, so the console line is compared with what was read from the
            // wire. Its newline is the one that ends the reply text.
            EXPECT_EQ(out, ">>>>> sending updated data to client:" + text) << c.comment;
        }
    }
}

TEST(KorvelDemo, EchoWritesTheMessageAsItIs)
{
    // The echo adds no separator or newline, so messages run together: 5 + 4 + 6 = 15 bytes in the
    // first case. Each case includes "update" to show that answering a message does not change its
    // echo.
    struct Case {
        const char* comment;
        bool print, print_once;
        std::vector<Bytes> messages;
        Bytes echo;
    } cases[] = {
        {"every message", true, false, {"hello", Bytes("a\0b\xff", 4), "update"},
         Bytes("helloa\0b\xffupdate", 15)},
        {"only the first", true, true, {"first", "second", "update"}, "first"},
        {"print off", false, false, {"hello", "update"}, ""},
    };
    for (const Case& c : cases) {
        Slot s(13);
        s.task.print = c.print;
        s.task.print_once = c.print_once;
        Bytes err;
        capture_fd(1, [&] {
            // Here the inner capture, standard error, is the one that is kept, and the outer one
            // drops the reply lines.
            err = capture_fd(2, [&] {
                for (const Bytes& m : c.messages)
                    s.task.korvel_demo(m.data(), m.size());
            });
        });
        EXPECT_EQ(err, c.echo) << c.comment;
    }
}

// The console shares the connection here (standard output and error are the
// slot's own socket), so the peer sees what left first: the reply frame,
// then the echo, then the reply line.
TEST(KorvelDemo, ReplyLeavesBeforeTheConsoleLines)
{
    for (uint32_t version : {13u, 8u}) {
        Slot s(version);
        // From here until both descriptors are restored, anything printed to 1 or 2 goes into the
        // slot's socket. That is why the result of finish_all is stored and checked only
        // afterwards.
        const int saved1 = dup(1), saved2 = dup(2);
        dup2(s.task.ws.tls.sock, 1);
        dup2(s.task.ws.tls.sock, 2);
        // As in capture_fd, rekind follows every change of the descriptor behind a console stream,
        // both here and after the restore.
        g_console::out().rekind();
        g_console::err().rekind();
        s.task.korvel_demo("update", 6);
        // Pending console text has to leave while 1 and 2 still point at the socket. The restore
        // must then come before sent(), which waits for the end of the stream and could be held up
        // by these duplicates.
        const bool finished = g_console::finish_all(1000);
        dup2(saved1, 1);
        dup2(saved2, 2);
        close(saved1);
        close(saved2);
        g_console::out().rekind();
        g_console::err().rekind();
        EXPECT_TRUE(finished) << version;
        const Bytes wire = s.sent();
        // Size of the reply frame at the start of the wire. Version 13 reads it from the length
        // byte, or takes 0 if there is none; version 8 ends behind the first 0xFF. If no 0xFF is
        // found, npos + 1 wraps to 0 and the check below fails.
        const size_t frame = version >= 13 ? 2 + size_t(uint8_t(wire.size() > 1 ? wire[1] : 0))
                                           : wire.find('\xff') + 1;
        ASSERT_TRUE(frame > 1 && frame <= wire.size()) << version << ": " << wire;
        // Both framings have two bytes around the text: two in front for version 13, one at each
        // end for version 8. An 8-byte frame thus yields 6 bytes of text.
        const Bytes text = wire.substr(version >= 13 ? 2 : 1, frame - (version >= 13 ? 2 : 2));
        EXPECT_TRUE(reply_text_ok(text)) << version << ": " << wire;
        EXPECT_EQ(wire.substr(frame), "update>>>>> sending updated data to client:" + text) << version;
    }
}

// ---- read loop --------------------------------------------------------

Bytes ws_frame(const Bytes& payload, uint8_t first = 0x81)
{
    // Builds a masked client frame, with a fixed key so that every run sends the same bytes.
    // Payloads of 126 bytes or more use the 16-bit length, high byte first: 206 bytes give 0xFE
    // 0x00 0xCE. Longer than 65535 bytes is not supported, as there is no 64-bit form here.
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    Bytes f(1, char(first));
    size_t n = payload.size();
    if (n < 126) {
        f += char(0x80 | n);
    } else {
        f += char(0x80 | 126);
        f += char(n >> 8);
        f += char(n & 0xFF);
    }
    f.append(reinterpret_cast<const char*>(key), 4);
    // Masking is an XOR with the key repeated every four bytes.
    for (size_t i = 0; i < n; ++i)
        f += char(payload[i] ^ key[i % 4]);
    return f;
}

Bytes legacy_frame(const Bytes& payload)
{
    // The payload must not contain 0xFF, which would end the frame early.
    return Bytes(1, '\0') + payload + "\xff";
}

// echo is what went to standard error, out what went to standard output, wire what the peer
// received, and rc the return value of work_r.
struct Result {
    Bytes echo, out, wire;
    uint32_t rc;
};

// Sends the stream cut at the given offsets, one packet per piece, closes,
// and runs the read loop over it.
Result run_read_loop(uint32_t version, const Bytes& stream, const std::vector<size_t>& cuts,
                     uint64_t packet = 4096)
{
    // A packet socket keeps the boundaries of each send, so one piece is one receive. A stream
    // socket could join neighbouring pieces and hide the cut.
    Slot s(version, SOCK_SEQPACKET, packet);
    size_t from = 0;
    // Offsets must ascend: a lower one would move from back and send bytes twice. The end of the
    // stream is added as the last cut.
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t to : ends) {
        // Skips empty pieces, since a zero-length packet would read like the end of the
        // connection.
        if (to > from) {
            EXPECT_EQ(send(s.peer, stream.data() + from, to - from, 0), ssize_t(to - from));
        }
        from = to;
    }
    // Gives the read loop an end of stream to return on, while the peer can still receive the
    // replies. All pieces are queued before the loop starts, so no second thread is needed.
    shutdown(s.peer, SHUT_WR);
    Result r{};
    r.out = capture_fd(1, [&] { r.echo = capture_fd(2, [&] { r.rc = s.task.work_r(); }); });
    r.wire = s.sent();
    return r;
}

// Reply frames at the start of what the server sent, one after another.
size_t replies_in(const Bytes& wire, uint32_t version)
{
    // Stops at the first bytes that are not a complete, well-formed reply, so a close frame or
    // console text behind the replies is not counted. Reply texts have at most 7 bytes, so the
    // single length byte is enough.
    size_t count = 0, at = 0;
    while (at < wire.size()) {
        Bytes text;
        if (version >= 13) {
            if (uint8_t(wire[at]) != 0x81 || at + 1 >= wire.size())
                break;
            size_t n = uint8_t(wire[at + 1]);
            text = wire.substr(at + 2, n);
            at += 2 + n;
        } else {
            size_t end = wire.find('\xff', at);
            if (wire[at] != '\0' || end == Bytes::npos)
                break;
            text = wire.substr(at + 1, end - at - 1);
            at = end + 1;
        }
        if (!reply_text_ok(text))
            break;
        ++count;
    }
    return count;
}

TEST(ReadLoop, EveryCutOfTheStreamGivesTheSameMessages)
{
    // replies counts the messages that start with "update". In the fragment case "upd" and "ate"
    // reach the handler separately, so neither is answered and only the whole frame after them is,
    // although the echo looks like two updates.
    struct Case {
        const char* comment;
        uint32_t version;
        Bytes stream;
        Bytes echo;
        size_t replies;
    } cases[] = {
        {"one update", 13, ws_frame("update"), "update", 1},
        {"three frames", 13, ws_frame("hello") + ws_frame("update") + ws_frame("update 2"),
         "helloupdateupdate 2", 2},
        {"16-bit length", 13, ws_frame("update" + Bytes(200, 'x')) + ws_frame("update"),
         "update" + Bytes(200, 'x') + "update", 2},
        {"fragments are messages of their own", 13,
         ws_frame("upd", 0x01) + ws_frame("ate", 0x80) + ws_frame("update"), "updateupdate", 1},
        // the echo of a two-key message includes the NUL in its 0xFF's place
        {"legacy", 8, legacy_frame("update") + legacy_frame("hello") + legacy_frame("update!"),
         Bytes("update\0hello\0update!\0", 21), 2},
    };
    for (const Case& c : cases) {
        const size_t n = c.stream.size();
        // The whole stream in one receive, two halves, all but the last byte, and the first byte
        // alone.
        std::vector<std::vector<size_t>> cutsets = {{}, {n / 2}, {n - 1}, {1}};
        std::vector<size_t> bytewise;
        for (size_t i = 1; i < n; ++i)
            bytewise.push_back(i);
        cutsets.push_back(bytewise);
        // every cut right behind a frame's first byte
        std::vector<size_t> behind_first;
        // A payload byte that happens to have the same value only adds another cut, which must not
        // change the result either.
        for (size_t i = 1; i < n; ++i)
            if (c.stream[i - 1] == (c.version >= 13 ? c.stream[0] : '\0'))
                behind_first.push_back(i);
        cutsets.push_back(behind_first);
        for (const auto& cuts : cutsets) {
            Result r = run_read_loop(c.version, c.stream, cuts);
            EXPECT_EQ(r.echo, c.echo) << c.comment << ", " << cuts.size() << " cuts";
            EXPECT_EQ(replies_in(r.wire, c.version), c.replies) << c.comment << ", " << cuts.size() << " cuts";
            EXPECT_EQ(r.rc, 0u) << c.comment;
        }
    }
}

TEST(ReadLoop, FramesInOneReceiveAreMarked)
{
    Result r = run_read_loop(13, ws_frame("hello") + ws_frame("update") + ws_frame("x"), {});
    // one "^" for each frame after the first of a receive
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '^'), 2) << r.out;
    // A masked "hello" frame has 2 + 4 + 5 = 11 bytes, so this cut puts each frame in a receive of
    // its own.
    Result apart = run_read_loop(13, ws_frame("hello") + ws_frame("update"), {11});
    EXPECT_EQ(std::count(apart.out.begin(), apart.out.end(), '^'), 0) << apart.out;
}

// In the journal format the echo is one escaped line, the reply line has its
// priority, and the frames of one receive get no "^" mark: the journal has a
// line for each of them.
TEST(ReadLoop, JournalRecordsOfMessages)
{
    g_log_set_format(G_LOG_JOURNAL);
    Result r = run_read_loop(13, ws_frame("hello\x1b[2J\r\n") + ws_frame("update") + ws_frame("x\\"), {});
    // The format outlives this call, so it is set back before the checks; a fatal one would
    // otherwise leave it on for later tests.
    g_log_set_format(G_LOG_TERMINAL);
    // Control characters and the backslash itself are written as \x and two hex digits, so a
    // message cannot start a second line or imitate an escape.
    EXPECT_EQ(r.echo, "<7>hello\\x1b[2J\\x0d\\x0a\n<7>update\n<7>x\\x5c\n");
    const Bytes head = "<7>>>>>> sending updated data to client:";
    // Everything after the head must be exactly one reply text, so a "^" mark or a second line
    // fails the next check. The fatal comparison also keeps substr within range.
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    EXPECT_TRUE(reply_text_ok(r.out.substr(head.size()))) << r.out;
    EXPECT_EQ(replies_in(r.wire, 13), 1u);
}

TEST(ReadLoop, EndOfTheConnection)
{
    // In each case the loop stops at the offending frame, and frames behind it in the same receive
    // are not handled. The close case gets its status bytes 0x03 0xE8 (1000) back in an unmasked
    // close frame. 0xC1 is 0x81 with the RSV1 bit, and 0x80 is a final continuation frame with no
    // message begun.
    struct Case {
        const char* comment;
        uint32_t version;
        Bytes stream;
        Bytes echo;      // messages handled before the end
        Bytes wire;      // what the server sent
    } cases[] = {
        {"close frame answered", 13, ws_frame("hi") + ws_frame("\x03\xe8", 0x88) + ws_frame("late"),
         "hi", "\x88\x02\x03\xe8"},
        {"ping ends it without a pong", 13, ws_frame("a") + ws_frame("p", 0x89) + ws_frame("b"), "a", ""},
        {"RSV1", 13, ws_frame("update", 0xC1), "", ""},
        {"continuation without a start", 13, ws_frame("update", 0x80), "", ""},
        {"legacy empty frame", 8, legacy_frame("a") + legacy_frame("") + legacy_frame("b"), Bytes("a\0", 2), ""},
        {"legacy frame without 0x00", 8, Bytes("update\xff"), "", ""},
    };
    for (const Case& c : cases) {
        Result r = run_read_loop(c.version, c.stream, {});
        EXPECT_EQ(r.echo, c.echo) << c.comment;
        EXPECT_EQ(r.wire, c.wire) << c.comment;
        // The return value is 0 for every kind of end, so only the echo and the wire tell them
        // apart.
        EXPECT_EQ(r.rc, 0u) << c.comment;
    }
}

TEST(ReadLoop, FrameLargerThanTheBufferEndsTheConnection)
{
    // 4096-byte buffer: at most 4095 bytes are held, a 5000-byte frame never fits
    Bytes big = ws_frame("update" + Bytes(4994, 'x'));
    // The first 1000-byte piece holds the complete small frame and the start of the big one, so
    // the small one must be answered before the connection ends.
    std::vector<size_t> cuts;
    for (size_t i = 1000; i < big.size(); i += 1000)
        cuts.push_back(i);
    Result r = run_read_loop(13, ws_frame("update") + big, cuts);
    EXPECT_EQ(r.echo, "update");
    EXPECT_EQ(replies_in(r.wire, 13), 1u);
    // the largest frame that fits is handled
    Bytes fits = ws_frame("update" + Bytes(4095 - 8 - 6, 'y'));
    // 8 header bytes (2, then 2 for the length and 4 for the key) and 4087 of payload fill the
    // 4095 bytes exactly.
    ASSERT_EQ(fits.size(), 4095u);
    r = run_read_loop(13, fits, {2000});
    EXPECT_EQ(r.echo.size(), 4095u - 8);
    EXPECT_EQ(replies_in(r.wire, 13), 1u);
}

// The PROXY header is taken off the connection exactly: whatever follows it
// stays for TLS detection, and a connection that is no header keeps its bytes.
TEST(ProxyHeader, ReadsExactlyTheHeader)
{
    const std::string v1 = "PROXY TCP4 203.0.113.7 127.0.0.1 40001 8282\r\n";
    const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\0\x0f", 16) +
                           std::string("\xc6\x33\x64\x09\x7f\0\0\x01\x9c\x43\x20\x5a", 12) +
                           std::string("\x04\0\0", 3);
    struct {
        const char* rule;
        std::string sent;
        bool peer_gone;  // the client closes its side after sending
        int32_t result;
        std::string left;  // what the connection still holds afterwards
        // Expected source as address:port; when empty, the address is not checked.
        std::string client;
    } cases[] = {
        {"v1, then a request in the same segment", v1 + "GET / HTTP/1.1\r\n", false, G_PROXY_DONE,
         "GET / HTTP/1.1\r\n", "203.0.113.7:40001"},
        {"v2 with a TLV, then a TLS record", v2 + "\x16\x03\x01", false, G_PROXY_DONE, "\x16\x03\x01",
         "198.51.100.9:40003"},
        {"v1 UNKNOWN alone", "PROXY UNKNOWN\r\n", false, G_PROXY_DONE, "", ""},
        {"cut: the client goes away", "PROXY TCP4 203.0.113.7", true, G_PROXY_NEED_MORE, "", ""},
        {"no header", "GET / HTTP/1.1\r\n", false, G_PROXY_BAD, "GET / HTTP/1.1\r\n", ""},
        {"v2 announcing 65535 bytes", v2.substr(0, 14) + "\xff\xff", false, G_PROXY_TOO_LONG,
         v2.substr(0, 14) + "\xff\xff", ""},
    };
    for (auto& t : cases) {
        SCOPED_TRACE(t.rule);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(::send(sv[1], t.sent.data(), t.sent.size(), 0), ssize_t(t.sent.size()));
        // In the other cases the client stays connected and silent, so the reader has to decide
        // from the bytes already there instead of waiting for the end of the stream.
        if (t.peer_gone)
            shutdown(sv[1], SHUT_WR);
        G_PROXY_HEADER h;
        EXPECT_EQ(G_SO_TASK::read_proxy_header(sv[0], h), t.result);
        if (!t.client.empty()) {
            // Both cases that name a client are IPv4, so the source can be read as a sockaddr_in.
            const sockaddr_in& a = reinterpret_cast<const sockaddr_in&>(h.source);
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
            EXPECT_EQ(std::string(text) + ":" + std::to_string(ntohs(a.sin_port)), t.client);
        }
        // Lets the loop below end once the remaining bytes are read. Repeating it after peer_gone
        // does no harm.
        shutdown(sv[1], SHUT_WR);
        std::string left;
        char buf[256];
        for (ssize_t k; (k = ::recv(sv[0], buf, sizeof(buf), 0)) > 0;)
            left.append(buf, size_t(k));
        EXPECT_EQ(left, t.left);
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

}  // namespace

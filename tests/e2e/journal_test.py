"""journal_test.py -- the console of the real server in the journal format,
against real clients, byte for byte:
  journal   (echo and reply lines on): every byte of both streams is whole
            lines, each with its priority prefix and no control byte; each
            connection's SYN line is written whole with its WS or WSS word,
            also when other connections came and went during its handshakes
            or many connect at once; a refused handshake is a warning and
            its SYN line ends without a word; a client's message is one
            escaped line at debug priority; errors are at error priority
  packaged  (the installed server's settings): one SYN and one fin line per
            connection and nothing per message
  terminal  (WS_REPLY_LINES=OFF): the terminal bytes, without reply lines
Usage: journal_test.py JOURNAL PORT PACKAGED PORT TERMINAL PORT"""
import re
import socket
import sys
import threading

import wstest
from wstest import check, frame, read_frame

journal_bin, journal_port = sys.argv[1], int(sys.argv[2])
packaged_bin, packaged_port = sys.argv[3], int(sys.argv[4])
terminal_bin, terminal_port = sys.argv[5], int(sys.argv[6])

# whole lines with a priority prefix, no control byte but the tab
JOURNAL = re.compile(rb"(<[3467]>[^\x00-\x08\x0a-\x1f\x7f]*\n)*")
SYN = rb"<6>:: SYN from 127\.0\.0\.1:%d  :: server_\d\d\.working  active \d\d/32"
FIN = rb"<6>:: server_\d\d\.fin  active \d\d/32\n"
REPLY = rb"<7>>>>>> sending updated data to client:\d+,\d+\n"
MESSAGE = b"\x1b[31mred\r\n\\"


def out(srv):
    with open(srv.out_path, "rb") as f:
        return f.read()


def err(srv):
    with open(srv.err_path, "rb") as f:
        return f.read()


def whole_lines(srv, what):
    for name, text in (("stdout", out(srv)), ("stderr", err(srv))):
        check(JOURNAL.fullmatch(text) is not None, "%s: %s is whole journal lines: %r" % (what, name, text[-600:]))


def wait_fins(srv, count):
    return wstest.wait_until(lambda: len(re.findall(FIN, out(srv))) >= count)


def session(port, tls, messages):
    """Connects, opens the WebSocket, sends the messages, reads a reply for
    each update, closes; the client's port, or None when something failed."""
    s = wstest.connect(port)
    client_port = s.getsockname()[1]
    s = wstest.tls_wrap(s) if tls else s
    try:
        if not wstest.handshake(s).startswith(b"HTTP/1.1 101"):
            return None
        for m in messages:
            s.sendall(frame(m))
            if m.startswith(b"update"):
                f = read_frame(s)
                if f is None or not wstest.reply_ok(f[1]):
                    return None
        return client_port
    finally:
        s.close()


def check_journal():
    # an error report at error priority, each of its lines: the port is
    # taken (by a listener without SO_REUSEPORT; SO_REUSEADDR lets it bind
    # beside connections of an earlier run in TIME_WAIT)
    hold = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    hold.bind(("0.0.0.0", journal_port))
    hold.listen(1)
    srv = wstest.Server(journal_bin).start()
    try:
        check(srv.wait_exit() is not None, "journal, port taken: the server ends")
        got = out(srv)
        want = (rb"<6>:: bind\(0\.0\.0\.0:%d\)\n<3>bind\(so, \(sockaddr \*\) &addr_local, sizeof\(addr_local\)\)\n"
                rb"<3>   \^ERROR: 98, Address already in use\n") % journal_port
        check(re.search(want, got) is not None, "journal, port taken: the error report: %r" % got)
        whole_lines(srv, "journal, port taken")
    finally:
        srv.stop()
        hold.close()

    with wstest.Server(journal_bin) as srv:
        if not check(srv.wait_ready(), "journal: server ready"):
            return
        start = out(srv)
        check(b"\x1b" not in start, "journal: no clear-screen sequence")
        check(start.startswith(b"<6>") and b"<6>:: config ::\n" in start, "journal: the configuration block")
        announced = b"<6>:: bind(0.0.0.0:%d)  WS WSS  max connections: 32\n<6>:: waiting for client connection...\n"
        check(announced % journal_port in start, "journal: the bind and the announcement, whole lines: %r" % start)

        # one connection of each kind, its lines byte for byte
        for tls, word in ((False, b"WS"), (True, b"WSS")):
            before_out, before_err = len(out(srv)), len(err(srv))
            fins = len(re.findall(FIN, out(srv)))
            port = session(journal_port, tls, [b"update", MESSAGE])
            check(port is not None, "journal %s: served" % word)
            check(wait_fins(srv, fins + 1), "journal %s: fin line" % word)
            got = out(srv)[before_out:]
            want = (SYN % (port or 0)) + rb"  " + word + rb"\n" + REPLY + FIN
            check(re.fullmatch(want, got) is not None, "journal %s: status and reply lines: %r" % (word, got))
            check(err(srv)[before_err:] == b"<7>update\n<7>\\x1b[31mred\\x0d\\x0a\\x5c\n",
                  "journal %s: the echo, escaped: %r" % (word, err(srv)[before_err:]))

        # a refused opening handshake: a warning, and a SYN line without word
        before = len(out(srv))
        fins = len(re.findall(FIN, out(srv)))
        s = wstest.connect(journal_port)
        port = s.getsockname()[1]
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
        wstest.read_all(s)
        s.close()
        check(wait_fins(srv, fins + 1), "journal refused: fin line")
        got = out(srv)[before:]
        want = rb"<4>\tInvalid or unsupported WebSocket handshake from the client!\n" + (SYN % port) + rb"\n" + FIN
        check(re.fullmatch(want, got) is not None, "journal refused: %r" % got)

        # a connection that begins and ends during another's handshakes:
        # both SYN lines still get their words
        before = len(out(srv))
        fins = len(re.findall(FIN, out(srv)))
        first = wstest.connect(journal_port)
        first_port = first.getsockname()[1]
        second = session(journal_port, False, [b"update"])
        check(wait_fins(srv, fins + 1), "journal overlap: second fin line")
        check(wstest.handshake(first).startswith(b"HTTP/1.1 101"), "journal overlap: first opened")
        first.close()
        check(wait_fins(srv, fins + 2), "journal overlap: first fin line")
        got = out(srv)[before:]
        for p in (first_port, second or 0):
            check(re.search((SYN % p) + rb"  WS\n", got) is not None, "journal overlap: %d has its word: %r" % (p, got))

        # many at once: every SYN line whole and with its word
        fins = len(re.findall(FIN, out(srv)))
        ports = []
        threads = [threading.Thread(target=lambda: ports.append(session(journal_port, False, [b"update"])))
                   for _ in range(24)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(wstest.WAIT)
        check(len(ports) == 24 and None not in ports, "journal many: all served")
        check(wait_fins(srv, fins + 24), "journal many: all fin lines")
        got = out(srv)
        for p in ports:
            check(len(re.findall((SYN % (p or 0)) + rb"  WS\n", got)) == 1, "journal many: %s has its line" % p)
        whole_lines(srv, "journal")

def check_packaged():
    with wstest.Server(packaged_bin) as srv:
        if not check(srv.wait_ready(), "packaged: server ready"):
            return
        before_out, before_err = len(out(srv)), len(err(srv))
        ports = [session(packaged_port, tls, [b"update", b"update more", b"hello", b"update"])
                 for tls in (False, True)]
        check(None not in ports, "packaged: served")
        check(wait_fins(srv, 2), "packaged: fin lines")
        got = out(srv)[before_out:]
        want = b"".join((SYN % (p or 0)) + rb"  " + w + rb"\n" + FIN for p, w in zip(ports, (b"WS", b"WSS")))
        check(re.fullmatch(want, got) is not None, "packaged: a SYN and a fin line per connection: %r" % got)
        check(err(srv)[before_err:] == b"", "packaged: no echo: %r" % err(srv)[before_err:])
        whole_lines(srv, "packaged")


def check_terminal():
    with wstest.Server(terminal_bin) as srv:
        if not check(srv.wait_ready(), "terminal: server ready"):
            return
        check(out(srv).startswith(b"\x1b[H\x1b[J"), "terminal: the screen cleared first")
        before_out, before_err = len(out(srv)), len(err(srv))
        port = session(terminal_port, False, [b"update", MESSAGE])
        check(port is not None, "terminal: served")
        check(wstest.wait_until(lambda: b".fin  active" in out(srv)[before_out:]), "terminal: fin line")
        got = out(srv)[before_out:]
        want = (rb"\r:: SYN from 127\.0\.0\.1:%d  :: server_\d\d\.working  active 01/32  WS\n"
                rb":: server_\d\d\.fin  active 00/32\n") % (port or 0)
        check(re.fullmatch(want, got) is not None, "terminal: status lines, no reply line: %r" % got)
        check(err(srv)[before_err:] == b"update" + MESSAGE, "terminal: the echo as sent: %r" % err(srv)[before_err:])


check_journal()
check_packaged()
check_terminal()
wstest.finish()

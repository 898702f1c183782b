"""reload_test.py -- the certificate read again on SIGHUP, and certificate
problems reported, against the real server built with both:
  - a wss client held open across a reload keeps getting replies while a new
    client gets the new certificate;
  - a file that does not pass (missing, unreadable, not PEM, no key, key
    mismatch, expired, not yet valid) keeps the certificate in use and prints
    one line naming the file and the reason;
  - a server that started without a usable certificate serves wss after a
    reload and says so;
  - each start-up problem gives its line before the bind line, and a
    certificate expiring within 14 days a warning;
  - 50 reloads under 32 busy wss clients lose no reply and leak no
    descriptor, and the process then stops cleanly with 0 (LeakSanitizer
    looks at its exit in the sanitizer build);
  - reloads racing new TLS handshakes (ThreadSanitizer in its build).
The default build prints none of these lines and still ends on SIGHUP; a
build with the reload but no clean stop reloads on SIGHUP and still ends at
once on SIGTERM.
The server runs as nobody when the test runs as root, so that a file can be
unreadable to it.
Usage: reload_test.py BINARY PORT DEFAULT_BINARY DEFAULT_PORT CERT_TOOL RELOAD_ONLY_BINARY
(the last one listens on DEFAULT_PORT)"""
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import wstest
from wstest import check, frame, read_frame, reply_ok

binary, port = sys.argv[1], int(sys.argv[2])
default_binary, default_port = sys.argv[3], int(sys.argv[4])
cert_tool = sys.argv[5]
reload_only_binary = sys.argv[6]
NOBODY = wstest.NOBODY
PEM = "localhost.pem"
RELOADED = r":: localhost\.pem: certificate reloaded: /CN=%s, valid until \d{4}-\d\d-\d\d [\d:]+ UTC%s\n"
FAILED = r"!! localhost\.pem: certificate reload failed: %s; the certificate in use stays\n"
DAY = 86400


class Server(wstest.Server):
    """A server in a directory of its own, as nobody when we are root."""

    def __init__(self, binary, cert="first"):
        super().__init__(binary, cert=False)
        if NOBODY is not None:
            os.chown(self.dir, NOBODY, NOBODY)
        if cert:
            self.put(cert)

    def _limits(self):
        super()._limits()
        wstest.become_nobody()

    def put(self, cn, *args, content=None, mode=0o600):
        """Puts a certificate with that CN (args: ws_test_cert's dates and
        faults) or the bytes in content in the server's file, by a rename,
        as a deploy hook does; cn None removes the file."""
        path = os.path.join(self.dir, PEM)
        new = path + ".new"
        if cn is None and content is None:
            if os.path.exists(path):
                os.unlink(path)
            return
        if content is not None:
            with open(new, "wb") as f:
                f.write(content)
        else:
            subprocess.run([cert_tool, new, cn] + [str(a) for a in args], check=True, timeout=60)
        os.chmod(new, mode)
        if NOBODY is not None:
            os.chown(new, NOBODY, NOBODY)
        os.rename(new, path)

    def hup(self):
        os.kill(self.proc.pid, signal.SIGHUP)

    def count(self, pattern):
        return len(re.findall(pattern, self.stdout()))

    def reload(self, pattern):
        """SIGHUP, then the reload's line; False when it did not come."""
        n = self.count(pattern)
        self.hup()
        return self.wait_for(pattern, count=n + 1) is not None

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))


def wss(port):
    """An open wss WebSocket and its server's subject, or (None, reason)."""
    try:
        s = wstest.tls_wrap(wstest.connect(port))
        head = wstest.handshake(s)
        if b" 101 " not in head:
            s.close()
            return None, "handshake: %r" % head[:40]
        return s, wstest.peer_subject(s)
    except OSError as e:
        return None, repr(e)


def exchange(sock):
    """One update and its reply."""
    sock.sendall(frame(b"update"))
    f = read_frame(sock)
    return f is not None and f[0] == 0x81 and reply_ok(f[1])


def close(sock):
    try:
        sock.sendall(frame(b"\x03\xe8", opcode=8))
        read_frame(sock)
    except OSError:
        pass
    sock.close()


# ---- a held client, a new client -----------------------------------------

def held_client_keeps_its_certificate():
    with Server(binary, "first") as srv:
        if not check(srv.wait_ready(), "server started"):
            return
        check(" WSS  max connections" in srv.stdout(), "wss offered at start")
        held, seen = wss(port)
        if not check(held is not None, "held client connected: %s" % seen):
            return
        check(seen == "CN = first", "held client sees the first certificate: %s" % seen)
        check(exchange(held), "held client answered before the reload")
        srv.put("second")
        check(srv.reload(RELOADED % ("second", "")), "reload line:\n" + srv.stdout()[-500:])
        for i in range(3):
            check(exchange(held), "held client answered after the reload (%d)" % i)
        fresh, seen = wss(port)
        check(fresh is not None and seen == "CN = second", "a new client gets the new certificate: %s" % seen)
        if fresh:
            check(exchange(fresh), "new client answered")
            close(fresh)
        check(exchange(held), "held client still answered")
        close(held)


# ---- files that do not pass ------------------------------------------------

BROKEN = [
    # what, put() arguments, the reason in the line
    ("missing", dict(cn=None), "no usable certificate chain: No such file or directory"),
    ("unreadable", dict(cn="third", mode=0), "no usable certificate chain: Permission denied"),
    ("not PEM", dict(cn=None, content=b"this is no certificate\n"), "no usable certificate chain: no start line"),
    ("no key", dict(cn="third", args=("-3600", str(30 * DAY), "no-key")), "no usable private key: .+"),
    ("key mismatch", dict(cn="third", args=("-3600", str(30 * DAY), "wrong-key")),
     "the private key does not match the certificate"),
    ("expired", dict(cn="third", args=(str(-10 * DAY), str(-36 * 3600))),
     r"the certificate expired 1 days ago, on \d{4}-\d\d-\d\d [\d:]+ UTC"),
    ("not yet valid", dict(cn="third", args=("7200", str(30 * DAY))),
     r"the certificate is not valid before \d{4}-\d\d-\d\d [\d:]+ UTC"),
]


def put_case(srv, how):
    srv.put(how["cn"], *how.get("args", ()), content=how.get("content"), mode=how.get("mode", 0o600))


def broken_files_keep_the_certificate_in_use():
    with Server(binary, "first") as srv:
        if not check(srv.wait_ready(), "server started"):
            return
        held, _ = wss(port)
        for what, how, reason in BROKEN:
            put_case(srv, how)
            before = srv.count(r"!! ")
            check(srv.reload(FAILED % reason), "%s: its line:\n%s" % (what, srv.stdout()[-600:]))
            check(srv.count(r"!! ") == before + 1, "%s: one line" % what)
            fresh, seen = wss(port)
            check(seen == "CN = first", "%s: the first certificate is still served: %s" % (what, seen))
            if fresh:
                close(fresh)
        check(held is not None and exchange(held), "a client held across the failed reloads answered")
        if held:
            close(held)


def a_server_without_certificate_starts_serving_wss():
    with Server(binary, None) as srv:
        if not check(srv.wait_ready(), "server started"):
            return
        out = srv.stdout()
        check(re.search(r":: bind\(0\.0\.0\.0:\d+\)  WS  max connections", out) is not None, "ws only at start")
        plain = wstest.connect(port)
        check(b" 101 " in wstest.handshake(plain), "ws served without a certificate")
        srv.put("first")
        check(srv.reload(RELOADED % ("first", "; serving WSS from now on")), "says wss is served:\n" + srv.stdout()[-500:])
        s, seen = wss(port)
        check(s is not None and seen == "CN = first", "wss served after the reload: %s" % seen)
        if s:
            check(exchange(s), "wss client answered")
            close(s)
        check(exchange(plain), "the ws client held across the reload answered")
        close(plain)


# ---- start-up lines ----------------------------------------------------------

STARTS = [
    # what, put() arguments, the message the load prints of its own (or None), the line, wss offered
    ("missing", dict(cn=None), "invalid or missing certificate file\nlocalhost.pem\n\n",
     "!! localhost.pem: no usable certificate chain: No such file or directory\n", False),
    ("unreadable", dict(cn="first", mode=0), "invalid or missing certificate file\nlocalhost.pem\n\n",
     "!! localhost.pem: no usable certificate chain: Permission denied\n", False),
    ("not PEM", dict(cn=None, content=b"this is no certificate\n"), "invalid or missing certificate file\nlocalhost.pem\n\n",
     "!! localhost.pem: no usable certificate chain: no start line\n", False),
    ("key mismatch", dict(cn="first", args=("-3600", str(30 * DAY), "wrong-key")), None,
     "!! localhost.pem: the private key does not match the certificate\n", False),
    ("expired", dict(cn="first", args=(str(-10 * DAY), str(-36 * 3600))), "certificate expired 1 days ago\n\n",
     None, True),
    ("not yet valid", dict(cn="first", args=("7200", str(30 * DAY))), None,
     None, True),
    ("expires in 3 days", dict(cn="first", args=("-3600", str(3 * DAY + 600))), None,
     None, True),
]
LINE_RX = {
    "expired": r"!! localhost\.pem: the certificate expired 1 days ago, on [\d-]+ [\d:]+ UTC\n",
    "not yet valid": r"!! localhost\.pem: the certificate is not valid before [\d-]+ [\d:]+ UTC\n",
    "expires in 3 days": r"!! localhost\.pem: the certificate expires in 3 days, on [\d-]+ [\d:]+ UTC\n",
}


def start_up_problems_are_named_before_the_bind_line():
    for what, how, message, line, secure in STARTS:
        srv = Server(binary, None)
        put_case(srv, how)
        with srv:
            if not check(srv.wait_ready(), "%s: server started" % what):
                continue
            out = srv.stdout()
            bind = out.find(":: bind(")
            head = out[:bind]
            if message:
                check(message in head, "%s: the message %r before the bind line:\n%s" % (what, message, out))
            rx = re.escape(line) if line else LINE_RX[what]
            m = re.search(rx, head)
            check(m is not None, "%s: the line before the bind line:\n%s" % (what, out))
            check(len(re.findall(r"!! ", head)) == 1, "%s: one line:\n%s" % (what, head))
            check((" WSS  max" in out) == secure, "%s: wss offered: %s" % (what, secure))
            if what == "key mismatch":
                check("Private key does not match the public certificate\n" in srv.stderr(),
                      "key mismatch: the message on standard error")
        # the reload warns as the start does
    with Server(binary, "first") as srv:
        if check(srv.wait_ready(), "server started"):
            check("!! " not in srv.stdout(), "a good certificate: no line at start")
            srv.put("soon", "-3600", str(3 * DAY + 600))
            check(srv.reload(LINE_RX["expires in 3 days"]), "the reload warns of the end:\n" + srv.stdout()[-500:])
            check(srv.count(RELOADED % ("soon", "")) == 1, "after its reloaded line")


def the_default_build_says_nothing_and_ends_on_sighup():
    srv = wstest.Server(default_binary, cert=False)
    with srv:
        if not check(srv.wait_ready(), "default server started"):
            return
        out = srv.stdout()
        check("!!" not in out and "invalid or missing" not in out, "default build: no certificate lines:\n" + out)
        os.kill(srv.proc.pid, signal.SIGHUP)
        check(srv.wait_exit() == -signal.SIGHUP, "default build: SIGHUP ends it")


def the_reload_without_the_clean_stop():
    with Server(reload_only_binary, "first") as srv:
        if not check(srv.wait_ready(), "reload-only server started"):
            return
        s, _ = wss(default_port)
        srv.put("second")
        check(srv.reload(RELOADED % ("second", "")), "reload-only build reloads:\n" + srv.stdout()[-300:])
        check(s is not None and exchange(s), "its held client answered")
        _, seen = wss(default_port)
        check(seen == "CN = second", "its new client gets the new certificate: %s" % seen)
        srv.proc.send_signal(signal.SIGTERM)
        check(srv.wait_exit() == -signal.SIGTERM, "reload-only build: SIGTERM ends it at once")
        if s:
            s.close()


# ---- load ------------------------------------------------------------------------

def busy_clients_lose_no_reply():
    with Server(binary, "first") as srv:
        if not check(srv.wait_ready(), "server started"):
            return
        idle = srv.descriptors()
        stop = threading.Event()
        results = []
        lock = threading.Lock()

        def client():
            s, seen = wss(port)
            sent = answered = 0
            if s is not None:
                try:
                    while not stop.is_set() or sent == 0:
                        sent += 1
                        if not exchange(s):
                            break
                        answered += 1
                except OSError:
                    pass
                close(s)
            with lock:
                results.append((s is not None, sent, answered, seen))

        threads = [threading.Thread(target=client) for _ in range(32)]
        for t in threads:
            t.start()
        check(srv.wait_for(r"active 32/32", count=1) is not None, "32 clients connected")
        reloads = 0
        for i in range(50):
            srv.put("first" if i % 2 else "second")
            if srv.reload(r":: localhost\.pem: certificate reloaded: "):
                reloads += 1
        stop.set()
        for t in threads:
            t.join(wstest.WAIT)
        check(reloads == 50, "50 reloads, each with its line: %d" % reloads)
        check(len(results) == 32 and all(r[0] for r in results), "every client connected: %r" %
              [r for r in results if not r[0]])
        check(all(r[1] == r[2] for r in results), "no reply lost: %r" % [r for r in results if r[1] != r[2]])
        replies = sum(r[2] for r in results)
        print("%d replies to 32 clients during 50 reloads" % replies)
        check(replies >= 32 * 5, "the clients were busy: %d replies" % replies)
        check(wstest.wait_until(lambda: srv.count(r"fin  active 00/32") >= 1), "every connection ended")
        check(wstest.wait_until(lambda: srv.descriptors() == idle),
              "descriptors back to %d after the clients: %d" % (idle, srv.descriptors()))
        srv.proc.send_signal(signal.SIGTERM)
        check(srv.wait_exit() == 0, "clean stop after the reloads exits 0")


def reloads_race_new_handshakes():
    with Server(binary, "first") as srv:
        if not check(srv.wait_ready(), "server started"):
            return
        stop = threading.Event()
        bad = []
        done = [0]
        lock = threading.Lock()

        def connector():
            while not stop.is_set():
                s, seen = wss(port)
                ok = s is not None and seen in ("CN = first", "CN = second") and exchange(s)
                if s:
                    close(s)
                with lock:
                    done[0] += 1
                    if not ok:
                        bad.append(seen)

        threads = [threading.Thread(target=connector) for _ in range(4)]
        for t in threads:
            t.start()
        for i in range(30):
            srv.put("first" if i % 2 else "second")
            srv.hup()
            time.sleep(0.01)
        check(wstest.wait_until(lambda: srv.count(r"certificate reloaded") >= 1), "reloads done")
        time.sleep(0.2)
        stop.set()
        for t in threads:
            t.join(wstest.WAIT)
        check(not bad, "every handshake during the reloads served: %r" % bad[:5])
        check(done[0] >= 10, "handshakes made: %d" % done[0])
        srv.proc.send_signal(signal.SIGTERM)
        check(srv.wait_exit() == 0, "clean stop exits 0")


if shutil.which("openssl") is None:
    print("skip: no openssl command to read certificates")
    sys.exit(77)
held_client_keeps_its_certificate()
broken_files_keep_the_certificate_in_use()
a_server_without_certificate_starts_serving_wss()
start_up_problems_are_named_before_the_bind_line()
the_default_build_says_nothing_and_ends_on_sighup()
the_reload_without_the_clean_stop()
busy_clients_lose_no_reply()
reloads_race_new_handshakes()
wstest.finish()

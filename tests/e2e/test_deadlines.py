#!/usr/bin/env python3
"""Every phase before the conversation has a deadline. Clients that stall a TLS handshake (say
nothing, or half a ClientHello) or a PROXY header are closed at the login time-out and free their
slot for a real client; servers that accept and never greet, never speak TLS, or never answer
CAPA before STLS are given up at the server time-out, the client told so with -ERR (over TLS for
a TLS client). Each such end is logged as `timeout phase=NAME` with its close line. A connect
that never completes is shown on the moved clock in tests/host/connection_test.cpp.

Also: the close line's byte counts cover those of its retr lines for a client that reads slowly
and goes away in the middle of a message, and a TOP line count past 64 bits is logged as given.

Bounds on times are generous: CI machines may be loaded."""
import os
import poplib
import select
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (LISTENING, PASSWORD, USER, Pop3Raw, ProxyTestCase, ScriptedServer, TlsDovecot,
                     TlsMaterial, TlsProxy, connect_from, free_port, log_events, main,
                     poplib_fetch, poplib_tls_fetch, proxy_v1, tls_client_context, wait_until)

LIMIT = 2          # the login or server time-out of every case, in seconds
LATE = 2.5         # how much later than its deadline a connection may close on a loaded machine
EARLY = 0.3        # a timer may round a little
SERVER_LATE = b"-ERR upstream server did not answer in time\r\n"


def read_until_closed(sock, limit=30):
    """What sock receives until the peer closes it (b"" included), and when that was."""
    got = bytearray()
    sock.settimeout(limit)
    while True:
        try:
            data = sock.recv(4096)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not data:
            break
        got += data
    return bytes(got), time.monotonic()


def half_client_hello():
    """The first half of the ClientHello a real TLS client would send."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    assert len(hello) > 100, len(hello)
    return hello[:len(hello) // 2]


class StallFirst(ScriptedServer):
    """An upstream whose first connection gets greeting (maybe none) and then silence while it
    reads; later ones are relayed byte for byte to target_port (TLS passes through). stalled_end:
    when the proxy closed the stalled connection."""

    def __init__(self, greeting, target_port):
        self.greeting = greeting
        self.target_port = target_port
        self.count = 0
        self.stalled_end = None
        self.count_lock = threading.Lock()
        super().__init__(self._handle)

    def _handle(self, conn):
        with self.count_lock:
            first = self.count == 0
            self.count += 1
        if first:
            if self.greeting:
                conn.sendall(self.greeting)
            read_until_closed(conn, 60)
            self.stalled_end = time.monotonic()
            return
        with socket.create_connection(("127.0.0.1", self.target_port), timeout=30) as target:
            ends = [conn, target]
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not self.closing.is_set():
                readable = select.select(ends, [], [], 0.2)[0]
                for s in readable:
                    data = s.recv(1 << 16)
                    if not data:
                        return
                    (target if s is conn else conn).sendall(data)


class Deadlines(ProxyTestCase):
    """The TLS Dovecot for the class (STLS on one port, implicit TLS on another), proxies with a
    plain and an implicit-TLS listener per test."""

    temp_prefix = "kyph-e2e-deadlines-"

    @classmethod
    def start_dovecot(cls):
        cls.tls = TlsMaterial(os.path.join(cls.tmp, "tls"))
        return TlsDovecot(os.path.join(cls.tmp, "dovecot"), cls.mail, cls.tls)

    def tls_proxy(self, *args, upstream=None, proxy_protocol=False):
        argv = ["--tls-cert", self.tls.server_cert, "--tls-key", self.tls.server_key] + list(args)
        header_port = None
        if proxy_protocol:
            header_port = free_port()
            argv += ["--listen", "127.0.0.1:%d,proxy-protocol" % header_port]
        p = TlsProxy(self.tmp, upstream or self.dovecot.port, *argv)
        self.proxies.append(p)
        if header_port:
            found = wait_until(lambda: len(LISTENING.findall(p.log())) >= 3
                               and LISTENING.findall(p.log()), 15, what="three listeners")
            p.header_port = header_port
            p.plain_port = int(found[0][0])
            p.tls_port = next(int(port) for port, rest in found if "tls=yes" in rest)
        return p

    def assert_timed_out(self, proxy, phases, deadline):
        """One timeout line for each of phases (a list; repeats allowed), with its close line."""
        lines = wait_until(lambda: len(log_events(proxy.log(), "timeout")) >= len(phases)
                           and log_events(proxy.log(), "timeout"), 10, what="the timeout lines")
        self.assertEqual(sorted(phases), sorted(e["phase"] for e in lines), lines)
        self.assertTrue(all(e["deadline"] == deadline and e["seconds"] == str(LIMIT)
                            for e in lines), lines)
        # The close line follows the socket's close: it may be a moment behind the peer's EOF.
        ids = {e["conn"] for e in lines}
        closes = wait_until(lambda: ids <= set(c["conn"] for c in log_events(proxy.log(), "close"))
                            and {c["conn"]: c for c in log_events(proxy.log(), "close")}, 10,
                            what="the close lines")
        for e in lines:
            self.assertIn(e["conn"], closes, "no close line for conn %s" % e["conn"])
            self.assertEqual(e["phase"], closes[e["conn"]]["phase"])
            self.assertEqual(e["client"], closes[e["conn"]]["client"])

    def assert_closed_in_time(self, start, end, what):
        took = end - start
        self.assertTrue(LIMIT - EARLY <= took <= LIMIT + LATE, "%s: closed after %.2f s" % (what, took))

    # ---- stalling clients -------------------------------------------------------------------

    def test_stalled_client_handshakes_and_headers_free_their_slots(self):
        """--max-connections 4 held by four stalled clients: nothing sent to the TLS listener,
        half a ClientHello, nothing sent and half a PROXY header to the proxy-protocol listener.
        Each is closed at the login time-out with no byte sent; poplib over both listeners is
        served afterwards."""
        proxy = self.tls_proxy("--login-timeout", str(LIMIT), "--max-connections", "4",
                               proxy_protocol=True)
        stalls = {
            "nothing to the TLS listener": (proxy.tls_port, b"", "client-handshake"),
            "half a ClientHello": (proxy.tls_port, half_client_hello(), "client-handshake"),
            "no PROXY header": (proxy.header_port, b"", "proxy-header"),
            "half a PROXY header": (proxy.header_port, proxy_v1(("203.0.113.9", 4000))[:12],
                                    "proxy-header"),
        }
        socks = {}
        for name, (port, sent, _) in stalls.items():
            s = connect_from(port, "127.0.0.1", timeout=30)
            if sent:
                s.sendall(sent)
            socks[name] = (s, time.monotonic())
        # Every slot is taken: a fifth client is turned away meanwhile.
        time.sleep(0.5)   # the four are accepted (on three listeners) before the fifth
        busy = socket.create_connection(("127.0.0.1", proxy.plain_port), timeout=10)
        self.assertEqual(b"-ERR too many connections, try again later\r\n",
                         read_until_closed(busy)[0])
        busy.close()
        for name, (s, start) in socks.items():
            got, end = read_until_closed(s)
            s.close()
            self.assertEqual(b"", got, name)
            self.assert_closed_in_time(start, end, name)
        self.assert_timed_out(proxy, [phase for _, _, phase in stalls.values()], "login")
        refused = log_events(proxy.log(), "refused")
        self.assertEqual(2, sum(e.get("reason") == "proxy-header" for e in refused), refused)
        # The slots are free again.
        got = poplib_fetch(proxy.plain_port, [1])
        self.assertIn(1, got)
        got = poplib_tls_fetch(proxy.tls_port, [2], "implicit", self.tls.ca)
        self.assertIn(2, got)

    # ---- silent servers ---------------------------------------------------------------------

    def test_silent_servers_are_given_up_at_the_server_time_out(self):
        """--server-timeout 2 (login 20) and --max-connections 1: an upstream that accepts and
        never greets, one that never speaks TLS (implicit), one that greets and never answers
        CAPA (starttls). The client gets -ERR (over TLS on the TLS listener) at the deadline,
        the phase is logged, and poplib is served through the same upstream afterwards."""
        cases = [
            # (name, upstream mode, greeting of the stalled connection, client side, phase)
            ("never greets", "none", b"", "plain", "upstream-greeting"),
            ("never greets, TLS client", "none", b"", "implicit", "upstream-greeting"),
            ("never speaks TLS", "implicit", b"", "plain", "upstream-handshake"),
            ("CAPA unanswered", "starttls", b"+OK stalling\r\n", "plain", "upstream-starttls"),
        ]
        for name, mode, greeting, side, phase in cases:
            with self.subTest(name):
                target = self.dovecot.tls_port if mode == "implicit" else self.dovecot.port
                server = StallFirst(greeting, target)
                self.addCleanup(server.close)
                args = ["--server-timeout", str(LIMIT), "--login-timeout", "20",
                        "--max-connections", "1"]
                if mode != "none":
                    args += ["--upstream-tls", mode, "--upstream-ca", self.tls.ca,
                             "--upstream-name", "127.0.0.1"]
                proxy = self.tls_proxy(*args, upstream=server.port)
                if side == "implicit":
                    raw = socket.create_connection(("127.0.0.1", proxy.tls_port), timeout=30)
                    sock = tls_client_context(self.tls.ca).wrap_socket(
                        raw, server_hostname="127.0.0.1")
                else:
                    sock = socket.create_connection(("127.0.0.1", proxy.plain_port), timeout=30)
                start = time.monotonic()
                got, end = read_until_closed(sock)
                sock.close()
                self.assertEqual(SERVER_LATE, got)
                self.assert_closed_in_time(start, end, "the client")
                wait_until(lambda: server.stalled_end is not None, 10, what="the server's side closed")
                self.assert_closed_in_time(start, server.stalled_end, "the server")
                self.assert_timed_out(proxy, [phase], "server")
                self.assertEqual([], log_events(proxy.log(), "open"))
                # The slot is free: the next client is served through the same upstream.
                if side == "implicit":
                    got = poplib_tls_fetch(proxy.tls_port, [1], "implicit", self.tls.ca)
                else:
                    got = poplib_fetch(proxy.plain_port, [1])
                self.assertIn(1, got)
                self.assertEqual(1, len(log_events(proxy.log(), "open")))


class LogLinesAddUp(ProxyTestCase):
    """The plain Dovecot; the 20 MiB message (number 3) for a slow reader."""

    temp_prefix = "kyph-e2e-counts-"

    def test_a_slow_reader_that_leaves_mid_message_counts_what_it_was_written(self):
        """A client with a small receive buffer reads 3 MB of the 20 MiB message in small bites
        and closes: the proxy's queue was full then. The retr line says partial, and neither of
        its counts is above the close line's; a second client reads the message whole, slowly,
        and its line counts every byte it was written, which the close line covers too."""
        proxy = self.start_proxy()
        for leaves in (True, False):
            with self.subTest("leaves mid-message" if leaves else "reads it all"):
                sock = socket.socket()
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                sock.settimeout(60)
                sock.connect(("127.0.0.1", proxy.port))
                c = Pop3Raw.__new__(Pop3Raw)
                c.sock, c.file = sock, sock.makefile("rb")
                c.greeting = c.line()
                c.login()
                c.send("RETR 3")
                got = 0
                wanted = 3 << 20 if leaves else 1 << 40
                tail = b""
                deadline = time.monotonic() + 120
                while got < wanted and time.monotonic() < deadline:
                    chunk = c.file.read1(16384)
                    if not chunk:
                        break
                    got += len(chunk)
                    tail = (tail + chunk)[-5:]
                    if tail == b"\r\n.\r\n":
                        break
                    time.sleep(0.0005)
                if not leaves:
                    self.assertEqual(b"\r\n.\r\n", tail)
                    c.quit()
                else:
                    c.close()
                count = 1 if leaves else 2
                closes = wait_until(lambda: len(log_events(proxy.log(), "close")) >= count
                                    and log_events(proxy.log(), "close"), 30, what="the close line")
                retr = proxy.wait_retrievals(count)[count - 1]
                close = [e for e in closes if e["conn"] == retr["conn"]][0]
                self.assertEqual("partial" if leaves else None, retr.get("delivered"), retr)
                self.assertLessEqual(int(retr["s2c"]), int(close["s2c"]), (retr, close))
                self.assertLessEqual(int(retr["c2s"]), int(close["c2s"]), (retr, close))
                if not leaves:
                    self.assertGreaterEqual(int(retr["s2c"]), got)

    def test_a_top_count_past_64_bits_is_logged_as_given(self):
        proxy = self.start_proxy()
        c = Pop3Raw(proxy.port).login()
        reply = c.multiline(c.command("TOP 1 99999999999999999999"))
        c.quit()
        self.assertTrue(reply.startswith(b"+OK"), reply[:100])
        self.assertEqual("99999999999999999999", proxy.wait_retrievals(1)[0]["top"])


if __name__ == "__main__":
    main()

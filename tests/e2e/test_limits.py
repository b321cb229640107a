#!/usr/bin/env python3
"""The limits that keep hostile or broken peers from holding the proxy: 64 slow sockets from one
address (the per-address limit refuses most of them, the login time limit closes the rest) while
a client from another address is served at once; the connection limit; a server that goes
silent before its reply, in the middle of a multi-line reply or of a message (both sides closed
at the server time-out, keep-alive lines to the client notwithstanding, no terminator); an idle
client is closed at the idle time-out. What ends the login time, and a slow server or a long scan
that are no time-outs, are shown on the moved clock in tests/host/connection_test.cpp.

Bounds on times are generous: the proxy checks its timers once a second and CI machines may be
loaded."""
import os
import select
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (KEEPALIVE_LINE, USER, ProxyTestCase, ScriptedServer, SourcedClient, connect_from,
                     endpoint_text, log_events, main, read_line, wait_until)

PER_IP_REFUSAL = b"-ERR too many connections from your address, try again later\r\n"
LIMIT_REFUSAL = b"-ERR too many connections, try again later\r\n"
# A time limit of S seconds closes between S and S + SLACK seconds after its start.
SLACK = 4.0


class SlowSockets:
    """count connections from the loopback address source that send one byte every interval
    seconds and never a whole line: what each received, and how long after its connect it saw
    the end (None while open). One thread serves them all, for at most limit seconds."""

    def __init__(self, port, count, source="127.0.0.1", interval=1.0, limit=90):
        self.socks, self.connected = [], []
        for _ in range(count):
            self.socks.append(connect_from(port, source, timeout=10))
            self.connected.append(time.monotonic())
        self.ports = [s.getsockname()[1] for s in self.socks]
        self.received = [bytearray() for _ in self.socks]
        self.ended = [None] * count
        self.lock = threading.Lock()
        self.interval = interval
        self.deadline = time.monotonic() + limit
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        next_send = time.monotonic() + self.interval
        while not self.closing.is_set() and time.monotonic() < self.deadline:
            with self.lock:
                open_ones = [s for i, s in enumerate(self.socks) if self.ended[i] is None]
            if not open_ones:
                return
            readable = select.select(open_ones, [], [], 0.05)[0]
            for s in readable:
                i = self.socks.index(s)
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                with self.lock:
                    if data:
                        self.received[i] += data
                    else:
                        self.ended[i] = time.monotonic() - self.connected[i]
            if time.monotonic() >= next_send:
                next_send += self.interval
                for s in open_ones:
                    try:
                        s.send(b"X")
                    except OSError:
                        pass   # closed by the proxy: seen as the end by the next read

    def snapshot(self):
        with self.lock:
            return [bytes(r) for r in self.received], list(self.ended)

    def close(self):
        self.closing.set()
        self.thread.join(10)
        for s in self.socks:
            s.close()


class StallingServer(ScriptedServer):
    """A POP3 server that answers like any other (+OK to everything, "+OK bye" to QUIT) until the
    command stall_on (None: the first command after the greeting): to it, it sends partial and
    then nothing more. stalled: when it went silent; peer_closed: when the proxy closed its side
    afterwards (time.monotonic())."""

    def __init__(self, stall_on, partial):
        self.stall_on = stall_on
        self.partial = partial
        self.stalled = None
        self.peer_closed = None
        super().__init__(self._session)

    def _session(self, conn):
        conn.sendall(b"+OK stalling POP3 ready\r\n")
        while not self.closing.is_set():
            line = read_line(conn)
            if not line:
                return
            word = line.split(b" ", 1)[0].strip().upper().decode()
            if self.stall_on is None or word == self.stall_on:
                conn.sendall(self.partial)
                self.stalled = time.monotonic()
                conn.settimeout(60)
                try:
                    while conn.recv(1 << 16):
                        pass
                except OSError:
                    pass
                self.peer_closed = time.monotonic()
                return
            conn.sendall(b"+OK bye\r\n" if word == "QUIT" else b"+OK\r\n")


class Limits(ProxyTestCase):

    def assert_bounded(self, seconds, low, high, what):
        self.assertIsNotNone(seconds, "%s: never" % what)
        self.assertTrue(low <= seconds <= high, "%s after %.2f s, expected %.1f to %.1f s"
                        % (what, seconds, low, high))

    def served_from(self, port, source, n=1):
        """A client from source logs in and retrieves message n: (seconds from the connect to
        the whole reply, the reply)."""
        start = time.monotonic()
        c = SourcedClient(port, source, timeout=10).login()
        wire = c.retr(n)
        elapsed = time.monotonic() - start
        c.quit()
        return elapsed, wire

    # ---- slow clients ----------------------------------------------------------------------

    def test_slow_sockets_from_one_address_leave_room_for_another(self):
        """Default limits: of 64 slow sockets from 127.0.0.1, 10 are served and 54 refused at
        once; a client from 127.0.0.2 is served within a second while the 10 still hold."""
        proxy = self.start_proxy()
        slow = SlowSockets(proxy.port, 64, "127.0.0.1", interval=2.0)
        self.addCleanup(slow.close)
        wait_until(lambda: all(r for r in slow.snapshot()[0]), 10, what="a first line on each")
        wait_until(lambda: sum(e is not None for e in slow.snapshot()[1]) >= 54, 10,
                   what="54 refused sockets closed")
        received, ended = slow.snapshot()
        refused = [i for i, r in enumerate(received) if r == PER_IP_REFUSAL]
        greeted = [i for i, r in enumerate(received) if r.startswith(b"+OK")]
        self.assertEqual((54, 10), (len(refused), len(greeted)),
                         "other replies: %r" % {r for r in received if r not in
                                                (PER_IP_REFUSAL,) and not r.startswith(b"+OK")})
        self.assertTrue(all(ended[i] is not None for i in refused), "a refused socket stays open")
        lines = [e for e in log_events(proxy.log(), "refused") if e.get("reason") == "per-ip-limit"]
        self.assertEqual(sorted(endpoint_text("127.0.0.1", slow.ports[i]) for i in refused),
                         sorted(e["client"] for e in lines))
        self.assertTrue(all(e.get("limit") == "10" for e in lines), lines[:3])

        time.sleep(0.3)   # the refused ones leave the proxy's table just after their close
        elapsed, wire = self.served_from(proxy.port, "127.0.0.2")
        self.assert_clean_delivery(wire, 1)
        self.assertLess(elapsed, 1.0, "the client from 127.0.0.2 waited %.2f s" % elapsed)
        self.assertEqual([], [i for i in greeted if slow.snapshot()[1][i] is not None],
                         "slow sockets within the limit were closed early")

    def test_login_time_limit_closes_slow_sockets_and_frees_their_slots(self):
        """--login-timeout 3 with room for all 64 slow sockets: a logged-in client stays, a third
        is refused while the slots are full, every slow socket is closed after about 3 s (though
        it keeps sending), and then a new client is served."""
        proxy = self.start_proxy("--login-timeout", "3", "--max-connections-per-ip", "64",
                                 "--max-connections", "65")
        prompt = SourcedClient(proxy.port, "127.0.0.2", timeout=10).login()
        self.addCleanup(prompt.close)
        slow = SlowSockets(proxy.port, 64, "127.0.0.1", interval=1.0)
        self.addCleanup(slow.close)
        wait_until(lambda: all(r for r in slow.snapshot()[0]), 10, what="a greeting on each")

        late = connect_from(proxy.port, "127.0.0.3", timeout=10)
        late_reply = late.makefile("rb").read()
        late.close()
        self.assertEqual(LIMIT_REFUSAL, late_reply, "a client over --max-connections")
        self.assertTrue(any(e.get("reason") == "connection limit"
                            for e in log_events(proxy.log(), "refused")), "no 'refused' line")

        wait_until(lambda: all(e is not None for e in slow.snapshot()[1]), 3 + SLACK + 2,
                   what="every slow socket closed")
        received, ended = slow.snapshot()
        self.assertTrue(all(r.startswith(b"+OK") for r in received), "a slow socket not greeted")
        for i, seconds in enumerate(ended):
            self.assert_bounded(seconds, 2.5, 3 + SLACK, "slow socket %d closed" % i)
        lines = log_events(proxy.log(), "login-timeout")
        self.assertEqual(sorted(endpoint_text("127.0.0.1", p) for p in slow.ports),
                         sorted(e["client"] for e in lines))
        self.assertTrue(all(e.get("seconds") == "3" for e in lines), lines[:3])

        elapsed, wire = self.served_from(proxy.port, "127.0.0.3")
        self.assert_clean_delivery(wire, 1)
        # Logged in before the slow ones came, so well over 3 s ago: the limit is not for it.
        self.assertTrue(prompt.ok("NOOP"))
        prompt.quit()

    # ---- server silence ------------------------------------------------------------------

    def test_silent_server_closes_both_sides_at_the_server_time_out(self):
        message_head = (b"From: a@example.test\r\nSubject: never ends\r\n\r\n"
                        + b"".join(b"body line %d of a message that stops\r\n" % i
                                   for i in range(40)))
        cases = [
            # (name, command the server stalls on, what it sends to it, the client's command)
            ("no reply after the greeting", None, b"", "USER " + USER),
            ("a multi-line reply stops", "LIST", b"+OK 2 messages\r\n1 120\r\n", "LIST"),
            ("a message stops", "RETR",
             b"+OK 3000 octets\r\n" + message_head, "RETR 1"),
        ]
        for name, stall_on, partial, command in cases:
            with self.subTest(name):
                server = StallingServer(stall_on, partial)
                self.addCleanup(server.close)
                proxy = self.start_proxy("--server-timeout", "2", upstream=server.port,
                                         keep_alive_ms=500)
                c = SourcedClient(proxy.port, "127.0.0.1", timeout=30)
                if stall_on is not None:
                    c.login()
                c.send(command)
                sent = time.monotonic()
                tail = c.read_to_eof()
                closed = time.monotonic() - sent
                c.close()
                self.assert_bounded(closed, 1.5, 2 + SLACK, "the client's side closed")
                wait_until(lambda: server.peer_closed, 10, what="the server's side closed")
                self.assert_bounded(server.peer_closed - server.stalled, 1.5, 2 + SLACK,
                                    "the server's side closed")
                self.assertFalse(tail.endswith(b"\r\n.\r\n"), "%s: the client got a terminator"
                                 % name)
                if stall_on == "RETR":
                    status, _, rest = tail.partition(b"\r\n")
                    self.assertEqual(b"+OK 3000 octets", status)
                    keepalives = rest.count(KEEPALIVE_LINE)
                    self.assertGreaterEqual(keepalives, 2, "keep-alive lines went out meanwhile")
                    # The message is held for its scan: none of its part reaches the client.
                    self.assertEqual(KEEPALIVE_LINE * keepalives, rest, "%r" % rest[:200])
                elif stall_on == "LIST":
                    self.assertEqual(partial, tail)
                else:
                    self.assertEqual(b"", tail)
                lines = log_events(proxy.log(), "server-timeout")
                self.assertEqual(1, len(lines), proxy.log()[-2000:])
                self.assertEqual(("127.0.0.1:%d" % server.port, "2"),
                                 (lines[0].get("upstream"), lines[0].get("seconds")))

    # ---- idle clients --------------------------------------------------------------------

    def test_idle_client_is_closed_at_the_idle_time_out(self):
        """--idle-timeout 2: a logged-in client that goes silent is closed after about 2 s; one
        that sends NOOP every second for 5 s is not."""
        proxy = self.start_proxy("--idle-timeout", "2")
        idle = SourcedClient(proxy.port, "127.0.0.1", timeout=30).login()
        busy = SourcedClient(proxy.port, "127.0.0.1", timeout=30).login()
        silent_since = time.monotonic()
        closed = {}

        def wait_for_end():
            closed["tail"] = idle.read_to_eof()
            closed["after"] = time.monotonic() - silent_since

        waiter = threading.Thread(target=wait_for_end, daemon=True)
        waiter.start()
        for _ in range(5):
            time.sleep(1)
            self.assertTrue(busy.ok("NOOP"))
        waiter.join(10)
        self.assert_bounded(closed.get("after"), 1.5, 2 + SLACK, "the idle client closed")
        self.assertEqual(b"", closed["tail"])
        idle.close()
        busy.quit()
        closes = log_events(proxy.log(), "close")
        self.assertEqual(1, sum(e.get("reason") == "idle time-out" for e in closes), closes)


if __name__ == "__main__":
    main()

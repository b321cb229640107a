#!/usr/bin/env python3
"""Several proxies behind a load balancer. On a listener given as ADDR:PORT,proxy-protocol every
connection starts with a PROXY header: valid version 1 and 2 headers (TCP over IPv4 and IPv6,
UNKNOWN and LOCAL, TLVs, a header sent in pieces) lead to a normal session with Dovecot whose
'open' line names the header's client; a connection without a valid header (POP3 first,
malformed, oversized, none in time) is closed before the server is even connected; the
per-address limit counts the header's address. Then HAProxy with send-proxy-v2 and health
checks balances round robin over two proxies in front of one Dovecot: retrievals spread over
both, the logs show each client's own address and port, and both drain politely on SIGTERM."""
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (LISTENING, PROXY_V2_SIGNATURE, SHUTDOWN_LINE, HAProxy, ProxyTestCase, Relay,
                     SourcedClient, TlsMaterial, connect_from, cpu_seconds, endpoint_text,
                     free_port, log_events, main, proxy_tlv, proxy_v1, proxy_v2, run_threads,
                     tls_client_context, wait_until)

PER_IP_REFUSAL = b"-ERR too many connections from your address, try again later\r\n"
HEADER_TIME = 10   # seconds the proxy waits for a PROXY header
SLACK = 4.0        # timers are checked once a second; CI may be loaded


def read_all(sock, timeout=30):
    """Everything the peer sends until it closes (a reset counts as a close)."""
    sock.settimeout(timeout)
    data = bytearray()
    while True:
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return bytes(data)


class HeaderListenerMixin:

    def start_header_proxy(self, *args, upstream=None, **options):
        """A proxy with the harness's plain listener and a PROXY protocol listener on a free
        port, given in .header_port."""
        for attempt in range(5):
            port = free_port()
            p = self.start_proxy("--listen", "127.0.0.1:%d,proxy-protocol" % port, *args,
                                 upstream=upstream, **options)
            wait_until(lambda: len(LISTENING.findall(p.log())) >= 2 or not p.process.alive(), 15,
                       what="both listeners")
            if p.process.alive():
                p.header_port = port
                return p
            self.proxies.remove(p)
            p.stop()
            if "cannot listen" not in p.log() or attempt == 4:
                self.fail("the proxy did not start:\n" + p.log()[-3000:])
        raise AssertionError("unreachable")


class ProxyHeaders(HeaderListenerMixin, ProxyTestCase):

    def test_valid_headers_lead_to_a_session_for_the_header_client(self):
        relay = Relay(self.dovecot.port)
        self.addCleanup(relay.close)
        proxy = self.start_header_proxy(upstream=relay.port)
        source = "127.0.0.5"   # the real peer, where a header names no client
        v4, v6 = ("198.51.100.20", 40003), ("2001:db8::20", 40004)
        cases = [
            # (name, header: bytes, or pieces sent 0.3 s apart; the client the log must name,
            #  None for the real peer)
            ("v1 TCP4", proxy_v1(("192.0.2.10", 40001)), "192.0.2.10:40001"),
            ("v1 TCP6", proxy_v1(("2001:db8::7", 40002), ("::1", 110)), "[2001:db8::7]:40002"),
            ("v1 UNKNOWN", proxy_v1(None), None),
            ("v1 UNKNOWN with addresses, ignored", b"PROXY UNKNOWN 192.0.2.1 127.0.0.1 1 2\r\n",
             None),
            ("v2 PROXY IPv4", proxy_v2(v4), endpoint_text(*v4)),
            ("v2 PROXY IPv6", proxy_v2(v6, ("::1", 110)), endpoint_text(*v6)),
            ("v2 IPv4-mapped IPv6", proxy_v2(("::ffff:198.51.100.21", 40005), ("::1", 110)),
             "198.51.100.21:40005"),
            ("v2 with TLVs", proxy_v2(("198.51.100.22", 40006), tlvs=proxy_tlv(0x04, bytes(8))
                                      + proxy_tlv(0x05, b"balancer-id-1")), "198.51.100.22:40006"),
            ("v2 LOCAL", proxy_v2(None, local=True), None),
            ("v2 LOCAL with addresses, ignored", proxy_v2(("203.0.113.9", 1), local=True), None),
            ("v1 in pieces", [b"PROXY TCP4 192.0", b".2.30 127.0.0.1 4", b"0008 110\r", b"\n"],
             "192.0.2.30:40008"),
            ("v2 in pieces", [PROXY_V2_SIGNATURE[:5], PROXY_V2_SIGNATURE[5:] + b"\x21",
                              proxy_v2(("198.51.100.31", 40009))[13:15],
                              proxy_v2(("198.51.100.31", 40009))[15:21],
                              proxy_v2(("198.51.100.31", 40009))[21:]], "198.51.100.31:40009"),
        ]
        expected = []
        for name, header, client in cases:
            with self.subTest(name):
                pieces = header if isinstance(header, list) else [header]
                cpu_before, start = cpu_seconds(proxy.process.pid), time.monotonic()
                c = SourcedClient(proxy.header_port, source, prefix=pieces, pause=0.3, timeout=15)
                waited = time.monotonic() - start
                used = cpu_seconds(proxy.process.pid) - cpu_before
                expected.append(client or c.local)
                self.assertTrue(c.greeting.startswith(b"+OK"), c.greeting)
                c.login()
                self.assert_clean_delivery(c.retr(1), 1)
                c.quit()
                if len(pieces) > 1:
                    # Waiting for the rest of a header costs nothing.
                    self.assertLess(used, 0.3, "%.2f s of CPU in %.2f s of waiting" % (used, waited))

        opened = [e["client"] for e in log_events(proxy.log(), "open")]
        self.assertEqual(sorted(expected), sorted(opened))
        self.assertEqual(len(cases), len(relay.records()), "one server connection per session")
        self.assertEqual([], log_events(proxy.log(), "refused"))

    def test_first_command_right_behind_the_header(self):
        """The header and the client's USER in one segment: the proxy takes only the header's
        bytes; USER is the first command after the greeting."""
        proxy = self.start_header_proxy()
        c = SourcedClient(proxy.header_port, "127.0.0.5", timeout=15,
                          prefix=proxy_v2(("198.51.100.40", 40010)) + b"USER alice\r\n")
        self.assertTrue(c.greeting.startswith(b"+OK"), c.greeting)
        self.assertTrue(c.line().startswith(b"+OK"), "the reply to USER")
        c.ok("PASS secret")
        self.assert_clean_delivery(c.retr(2), 2)
        c.quit()
        self.assertEqual(["198.51.100.40:40010"],
                         [e["client"] for e in log_events(proxy.log(), "open")])

    def test_header_before_the_tls_handshake(self):
        """On --listen-tls ADDR:PORT,proxy-protocol the header comes first, then the handshake."""
        material = TlsMaterial(os.path.join(self.tmp, "tls"))
        port = free_port()
        proxy = self.start_proxy("--listen-tls", "127.0.0.1:%d,proxy-protocol" % port,
                                 "--tls-cert", material.server_cert, "--tls-key",
                                 material.server_key)
        wait_until(lambda: len(LISTENING.findall(proxy.log())) >= 2, 15, what="both listeners")
        c = SourcedClient(port, "127.0.0.5", prefix=proxy_v2(("198.51.100.60", 40011)),
                          tls=tls_client_context(material.ca), timeout=15)
        self.assertTrue(c.greeting.startswith(b"+OK"), "the greeting over TLS")
        c.login()
        self.assert_clean_delivery(c.retr(1), 1)
        c.quit()
        self.assertEqual(["198.51.100.60:40011"],
                         [e["client"] for e in log_events(proxy.log(), "open")])

    def test_connections_without_a_valid_header_are_closed(self):
        relay = Relay(self.dovecot.port)
        self.addCleanup(relay.close)
        proxy = self.start_header_proxy(upstream=relay.port)
        source = "127.0.0.6"
        # Closed at the header's time limit: nothing at all, and half a header.
        silent = connect_from(proxy.header_port, source, timeout=30)
        half = connect_from(proxy.header_port, source, timeout=30)
        half.sendall(proxy_v2(("198.51.100.1", 1))[:14])
        waiting_since = time.monotonic()
        v4 = ("192.0.2.1", 40000)
        bad_command = bytearray(proxy_v2(v4))
        bad_command[12] = 0x22
        cases = [
            ("POP3 first", b"CAPA\r\n"),
            ("v1 with a bad address", b"PROXY TCP4 999.0.2.1 127.0.0.1 40000 110\r\n"),
            ("v1 without its ports", b"PROXY TCP4 192.0.2.1 127.0.0.1\r\n"),
            ("v1 unknown protocol", b"PROXY UDP4 192.0.2.1 127.0.0.1 1 2\r\n"),
            ("v1 port out of range", b"PROXY TCP4 192.0.2.1 127.0.0.1 70000 110\r\n"),
            ("v1 ended by a bare LF", b"PROXY TCP4 192.0.2.1 127.0.0.1 40000 110\n"),
            ("v1 longer than any valid line", b"PROXY TCP4 " + b"1" * 120),
            ("v2 with version 1", proxy_v2(v4, version=1)),
            ("v2 with an unknown command", bytes(bad_command)),
            ("v2 with an unknown family", proxy_v2(v4, family=0x41)),
            ("v2 address block cut short", proxy_v2(v4, length=4)),
            ("v2 oversized, length 60000", proxy_v2(v4, length=60000)),
            ("v2 wrong signature", b"\r\n\r\n\x00\r\nQUIX\n" + proxy_v2(v4)[12:]),
        ]
        refused_ports = []
        for name, header in cases:
            with self.subTest(name):
                s = connect_from(proxy.header_port, source, timeout=15)
                refused_ports.append(s.getsockname()[1])
                start = time.monotonic()
                s.sendall(header)
                got = read_all(s)
                took = time.monotonic() - start
                s.close()
                self.assertEqual(b"", got, "%s: the client got bytes" % name)
                self.assertLess(took, 3.0, "%s: closed after %.1f s, not at once" % (name, took))

        for name, s in (("nothing sent", silent), ("half a header", half)):
            got = read_all(s)
            took = time.monotonic() - waiting_since
            s.close()
            self.assertEqual(b"", got, name)
            self.assertTrue(HEADER_TIME - 1 <= took <= HEADER_TIME + SLACK,
                            "%s: closed after %.1f s" % (name, took))

        refused = log_events(proxy.log(), "refused")
        self.assertTrue(all(e.get("reason") == "proxy-header" and e.get("detail") for e in refused),
                        refused)
        by_client = {e["client"]: e["detail"] for e in refused}
        for port in refused_ports:
            self.assertIn(endpoint_text(source, port), by_client)
        self.assertEqual(len(cases) + 2, len(refused), refused)
        self.assertEqual(2, sum(1 for e in refused if "time" in e["detail"]), refused)
        self.assertEqual([], log_events(proxy.log(), "open"))
        self.assertEqual(0, len(relay.records()), "the server was connected for a refused client")

    def test_per_address_limit_counts_the_header_address(self):
        """Ten connections from one header address (all from one real peer) fill its limit; the
        eleventh is refused, another header address from the same peer is served, and once the
        ten are gone the address has its ten again."""
        proxy = self.start_header_proxy()
        peer, crowd = "127.0.0.8", "198.51.100.50"
        ports = iter(range(41000, 42000))

        def client_of(address):
            return SourcedClient(proxy.header_port, peer, prefix=proxy_v1((address, next(ports))),
                                 timeout=15)

        for round_ in ("first", "again"):
            with self.subTest(round_):
                held = [client_of(crowd).login() for _ in range(10)]
                over = connect_from(proxy.header_port, peer, timeout=15)
                port = next(ports)
                over.sendall(proxy_v1((crowd, port)))
                self.assertEqual(PER_IP_REFUSAL, read_all(over))
                over.close()
                refusals = [e for e in log_events(proxy.log(), "refused")
                            if e["client"] == "%s:%d" % (crowd, port)]
                self.assertEqual(1, len(refusals))
                self.assertEqual(("per-ip-limit", "10"),
                                 (refusals[0].get("reason"), refusals[0].get("limit")))
                other = client_of("198.51.100.51").login()
                self.assert_clean_delivery(other.retr(1), 1)
                other.quit()
                for c in held:
                    c.quit()
                wait_until(lambda: len(log_events(proxy.log(), "close")) >=
                           len(log_events(proxy.log(), "open")) + len(
                               log_events(proxy.log(), "refused")), 10, what="every close line")
                time.sleep(0.2)


class ScaleOut(HeaderListenerMixin, ProxyTestCase):
    """HAProxy, send-proxy-v2, balance roundrobin, TCP health checks that send the header and
    expect the greeting, over two proxies; one Dovecot behind both (each through a recording
    relay)."""

    CLIENT = "127.0.0.9"   # the clients' own address; HAProxy itself connects from 127.0.0.1

    def test_balanced_instances_see_the_clients_and_drain_on_sigterm(self):
        uidl_before = self.dovecot.uidl()
        self.addCleanup(self.dovecot.reset_mailbox)   # should a deletion get through after all
        relays = [Relay(self.dovecot.port) for _ in range(2)]
        for r in relays:
            self.addCleanup(r.close)
        proxies = [self.start_header_proxy(upstream=r.port) for r in relays]
        balancer = HAProxy(self.tmp, [("p%d" % i, p.header_port) for i, p in enumerate(proxies, 1)],
                           server_options="send-proxy-v2 check inter 1s",
                           backend_lines=["retries 3", "option redispatch",
                                          "option tcp-check", "tcp-check expect string +OK",
                                          r"tcp-check send QUIT\r\n", "tcp-check expect string +OK"])
        self.addCleanup(balancer.stop)

        def checks(p):
            return [e for e in log_events(p.log(), "open") if e["client"].startswith("127.0.0.1:")]

        # A health check is a session of its own: a v2 LOCAL header, the greeting, QUIT.
        wait_until(lambda: all(checks(p) for p in proxies), 15, what="a health check on each")

        mine = []
        for i in range(10):
            c = SourcedClient(balancer.port, self.CLIENT, timeout=30).login()
            n = (1, 2, 4)[i % 3]
            self.assert_clean_delivery(c.retr(n), n)
            c.quit()
            mine.append(c.local)
        wait_until(lambda: sum(len(p.retrievals()) for p in proxies) >= 10, 10, what="10 retr lines")
        counts = [len(p.retrievals()) for p in proxies]
        self.assertEqual(10, sum(counts))
        self.assertTrue(all(counts), "retrievals per instance: %s" % counts)
        seen = [e["client"] for p in proxies for e in log_events(p.log(), "open")
                if e["client"].startswith(self.CLIENT + ":")]
        self.assertEqual(sorted(mine), sorted(seen), "each client's own address and port")
        for p in proxies:
            self.assertEqual([], log_events(p.log(), "refused"), "health checks send the header")
        self.assertNotIn(" is DOWN", balancer.log())

        # Sessions in the middle on both instances: two deleted a message and wait, two stopped
        # reading a large one.
        drained = []
        for command in ("DELE 2", "DELE 2", "RETR 3", "RETR 3"):
            c = SourcedClient(balancer.port, self.CLIENT, timeout=30).login()
            if command.startswith("DELE"):
                c.ok(command)
            else:
                c.send(command)
                self.assertTrue(c.line().startswith(b"+OK"))
                c.file.read(100000)
            drained.append(c)
        homes = [[i for i, p in enumerate(proxies)
                  if any(e["client"] == c.local for e in log_events(p.log(), "open"))]
                 for c in drained]
        self.assertEqual([[0], [1], [0], [1]] if homes[0] == [0] else [[1], [0], [1], [0]], homes,
                         "round robin over both instances")

        # One instance at a time, as in a rolling restart: the other serves new clients meanwhile.
        for k, p in enumerate(proxies):
            mine_here = [c for c, home in zip(drained, homes) if home == [k]]
            p.process.send_signal(signal.SIGTERM)
            tails = run_threads([c.read_to_eof for c in mine_here], 60)
            for c, tail in zip(mine_here, tails):
                if isinstance(tail, BaseException):
                    raise tail
                self.assertTrue(tail.endswith(SHUTDOWN_LINE),
                                "client %s got %r" % (c.local, tail[-60:]))
                c.close()
            self.assertEqual(0, p.process.wait(30), "the proxy exits after draining")
            if k == 0:
                c = SourcedClient(balancer.port, self.CLIENT, timeout=30).login()
                self.assert_clean_delivery(c.retr(1), 1)
                c.quit()
                self.assertTrue(any(e["client"] == c.local
                                    for e in log_events(proxies[1].log(), "open")))

        def ended_politely(records):
            sessions = [r for r in records if re.search(rb"^(DELE 2|RETR 3)\r$", r, re.M)]
            return len(sessions) == 2 and all(r.endswith(b"RSET\r\nQUIT\r\n") for r in sessions)

        for r in relays:
            wait_until(lambda: ended_politely(r.records()), 10,
                       what="RSET and QUIT on each drained session's server connection")
        self.assertEqual(uidl_before, self.dovecot.uidl(), "no message was deleted")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Every clean message reaches each real client as it would without the proxy, but for the
keep-alive header lines at its top; the EICAR message is replaced by a notice."""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (CLEAN, EICAR, INFECTED, Pop3Raw, ProxyTestCase, curl_fetch, fetchmail_fetch,
                     main, poplib_fetch, split_keepalive, strip_leading_keepalive, unstuff,
                     wait_until)

# A short interval, so that the scan of the large message sends some keep-alive lines.
KEEP_ALIVE_MS = 200


class RawWire(ProxyTestCase):
    """The exact bytes on the wire, compared with Dovecot's own reply."""

    def fetch_all(self, proxy):
        c = Pop3Raw(proxy.port).login()
        replies = {n: c.retr(n) for n in range(1, 6)}
        c.quit()
        return replies

    def check(self, memory_limit_kb, expected_verdicts):
        proxy = self.start_proxy(memory_limit_kb=memory_limit_kb, keep_alive_ms=KEEP_ALIVE_MS)
        replies = self.fetch_all(proxy)
        lines = {n: self.assert_clean_delivery(replies[n], n) for n in CLEAN}
        status, lines[INFECTED], rest = split_keepalive(replies[INFECTED])
        self.assertTrue(status.startswith(b"+OK"))
        self.assert_notice(unstuff(rest), self.mail[INFECTED - 1])

        logged = {int(r["msg"]): r for r in proxy.wait_retrievals(5)}
        self.assertEqual(set(range(1, 6)), set(logged))
        for n, verdict in expected_verdicts.items():
            self.assertTrue(logged[n]["verdict"].startswith(verdict),
                            "message %d: %s" % (n, logged[n]))
            # The log counts the keep-alive texts sent both ways; those to the client are here.
            self.assertLessEqual(lines[n], int(logged[n]["keepalive"]), "message %d" % n)
        return lines

    def test_every_message_within_the_memory_limit(self):
        self.check(65536, {1: "clean", 2: "clean", 3: "clean", 4: "clean", 5: "infected:"})

    def test_large_message_over_a_small_memory_limit_passes_unscanned(self):
        self.check(16, {1: "clean", 2: "clean", 3: "unscanned:over-limit", 4: "clean",
                        5: "infected:"})

    def test_dot_lines_and_8bit_bytes_one_byte_per_segment(self):
        # Commands and replies are read in tiny pieces: the proxy must not depend on framing.
        proxy = self.start_proxy(keep_alive_ms=KEEP_ALIVE_MS)
        c = Pop3Raw(proxy.port).login()
        for n in (2, 4):
            for ch in b"RETR %d\r\n" % n:
                c.sock.sendall(bytes([ch]))
            self.assert_clean_delivery(c.multiline(c.line()), n)
        c.quit()


class RealClients(ProxyTestCase):
    """poplib, curl and fetchmail through the proxy get what they get from Dovecot directly."""

    def compare(self, direct, proxied):
        self.assertEqual(set(direct), set(proxied))
        for n in direct:
            _, message = strip_leading_keepalive(proxied[n])
            if n == INFECTED:
                self.assert_notice(message, direct[n])
            else:
                self.assertEqual(len(direct[n]), len(message), "message %d" % n)
                self.assertTrue(direct[n] == message, "message %d differs" % n)

    def test_poplib(self):
        proxy = self.start_proxy(keep_alive_ms=KEEP_ALIVE_MS)
        numbers = range(1, 6)
        self.compare(poplib_fetch(self.dovecot.port, numbers), poplib_fetch(proxy.port, numbers))

    def test_curl(self):
        proxy = self.start_proxy(keep_alive_ms=KEEP_ALIVE_MS)
        direct = {n: curl_fetch(self.dovecot.port, n, self.tmp) for n in range(1, 6)}
        self.compare(direct, {n: curl_fetch(proxy.port, n, self.tmp) for n in range(1, 6)})

    def test_fetchmail(self):
        proxy = self.start_proxy(keep_alive_ms=KEEP_ALIVE_MS)
        self.compare(fetchmail_fetch(self.dovecot.port, self.tmp),
                     fetchmail_fetch(proxy.port, self.tmp))


class Filters(ProxyTestCase):
    """Connections the filter does not take are relayed as they are, unscanned; SIGHUP
    brings a changed filter into force."""

    def test_filter_by_port_and_by_client_program(self):
        eicar_direct = self.direct_wire(INFECTED)
        # name: (filter entries, whether a python client is scanned, whether curl is)
        cases = {
            "another port": (["--filter", "1"], False, False),
            "curl only": (["--filter", "0:curl"], False, True),
            "python or curl": (["--filter", "0:curl", "--filter", "0:" + python_program()],
                               True, True),
        }
        for name, (filters, python_scanned, curl_scanned) in cases.items():
            with self.subTest(case=name):
                proxy = self.start_proxy(*filters)
                c = Pop3Raw(proxy.port).login()
                wire = c.retr(INFECTED)
                c.quit()
                self.assertEqual(not python_scanned, wire == eicar_direct, "python client")
                delivered = curl_fetch(proxy.port, INFECTED, self.tmp)
                self.assertEqual(not curl_scanned, EICAR in delivered, "curl")

    def test_sighup_reloads_the_filter(self):
        config = os.path.join(self.tmp, "reload.toml")
        with open(config, "w") as f:
            f.write('filters = ["1"]\n')
        proxy = self.start_proxy("--config", config)

        def eicar_reaches_client():
            c = Pop3Raw(proxy.port).login()
            wire = c.retr(INFECTED)
            c.quit()
            return EICAR in wire

        self.assertTrue(eicar_reaches_client(), "a connection outside the filter is not scanned")
        with open(config, "w") as f:
            f.write('filters = ["0"]\n')
        proxy.process.send_signal(signal.SIGHUP)
        wait_until(lambda: not eicar_reaches_client(), 10, 0.2, "the reloaded filter to apply")


def python_program():
    """The file name of this interpreter's executable, as the proxy finds it for a client."""
    return os.path.basename(os.path.realpath(sys.executable))


if __name__ == "__main__":
    main()

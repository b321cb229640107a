#!/usr/bin/env python3
"""The Windows build's TLS towards the server (the system's SChannel) under Wine: pop3-proxy.exe
in front of the TLS Dovecot with the test CA, reached with implicit TLS and with STLS by plain
clients; certificates that are not trusted or not for the name, a server without STLS or with an
old TLS version, and a server that stalls the handshake, all refused with the reason and before
the client's password goes anywhere. Skipped when the Windows proxy was not built."""
import os
import random
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (CLEAN, EICAR, INFECTED, OTHER_NAME, PASSWORD, USER, Pop3Raw, Process, ProxyTestCase,
                     Relay, ScriptedServer, TlsDovecot, TlsMaterial, free_port, log_events, main,
                     poplib_fetch, pop3_script, port_open, proxy_binary, wait_until)
from test_wine import windows_path

REFUSED = b"-ERR upstream server cannot be reached securely"


class CuttingRelay(Relay):
    """A relay whose bytes from the server reach the proxy in pieces of a few bytes mixed with
    pieces of many records at once: records arrive cut short and packed together."""

    def _forwarder(self, dst, record):
        if record is not None:   # towards the server: as it is
            return dst.sendall
        dst.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pieces = random.Random(24)

        def forward(data):
            at = 0
            while at < len(data):
                n = pieces.choice((1, 2, 5, 7, 300, 5000, 40000))
                dst.sendall(data[at:at + n])
                at += n
        return forward


class WineUpstreamTls(ProxyTestCase):
    """The TLS Dovecot for the class (STLS on its port, implicit TLS on tls_port), direct copies
    fetched from it, and a Windows proxy per test."""

    temp_prefix = "kyph-e2e-wine-tls-"

    @classmethod
    def setUpClass(cls):
        if not proxy_binary().endswith(".exe") or not os.path.exists(proxy_binary()):
            raise unittest.SkipTest("no Windows proxy built")
        super().setUpClass()

    @classmethod
    def start_dovecot(cls):
        cls.tls = TlsMaterial(os.path.join(cls.tmp, "tls"))
        return TlsDovecot(os.path.join(cls.tmp, "dovecot"), cls.mail, cls.tls)

    def wine_proxy(self, mode, upstream, *args, ca=True):
        """pop3-proxy.exe with --upstream-tls mode towards upstream (a port), verifying against
        the test CA (ca=True), another CA file (a path) or the system's roots (None)."""
        argv = ["--upstream-tls", mode]
        if ca:
            argv += ["--upstream-ca", windows_path(self.tls.ca if ca is True else ca)]
        return self.start_proxy(*(argv + list(args)), upstream=upstream, keep_alive_ms=60000,
                                wrapper="wine", path_for_proxy=windows_path, start_timeout=120,
                                stop_signal=signal.SIGINT)

    def assert_refused_before_login(self, proxy, reason, relay=None, received=None):
        """A client of proxy gets the refusal as its first line; the log says why (matching
        reason) for the server side; the client's USER and PASS, sent anyway, reach no server."""
        c = Pop3Raw(proxy.port, timeout=60)
        try:
            first = c.greeting
            try:
                c.send("USER " + USER)
                c.send("PASS " + PASSWORD)
                c.read_to_eof()
            except OSError:
                pass
        finally:
            c.close()
        self.assertTrue(first.startswith(REFUSED), first)
        failed = wait_until(lambda: log_events(proxy.log(), "tls-failed"), 10, what="tls-failed")
        self.assertEqual("server", failed[0]["side"])
        self.assertRegex(failed[0]["reason"], reason)
        if relay is not None:
            for sent in relay.records():
                self.assertNotIn(PASSWORD.encode(), sent)
                self.assertNotIn(b"PASS", sent)
        if received is not None:
            words = {l.split()[0].upper() for l in received if l.split()}
            self.assertEqual(set(), words - {b"CAPA", b"STLS", b"QUIT"}, received)

    def test_implicit_and_stls_fetch_clean_mail_unchanged_and_replace_eicar(self):
        # Implicit TLS checks the address the upstream is given by (the certificate's IP
        # address); STLS the host name given, sent as SNI too.
        cases = {
            "implicit": (self.dovecot.tls_port, []),
            "starttls": (self.dovecot.port, ["--upstream-name", "localhost"]),
        }
        direct = poplib_fetch(self.dovecot.port, range(1, 6))
        for mode, (port, extra) in cases.items():
            with self.subTest(upstream=mode):
                proxy = self.wine_proxy(mode, port, *extra)
                fetched = poplib_fetch(proxy.port, range(1, 6))
                c = Pop3Raw(proxy.port).login()
                wires = {n: c.retr(n) for n in CLEAN}
                c.quit()
                for n in CLEAN:
                    self.assert_clean_delivery(wires[n], n)
                    self.assertTrue(direct[n] == fetched[n], "poplib: message %d differs" % n)
                self.assert_notice(fetched[INFECTED], self.mail[INFECTED - 1])
                tls = wait_until(lambda: log_events(proxy.log(), "tls"), 10, what="the tls line")
                self.assertEqual("server", tls[0]["side"])
                self.assertTrue(tls[0]["protocol"].startswith("TLSv1."), tls[0])
                self.assertNotIn(tls[0]["protocol"][:7], ("TLSv1.0", "TLSv1.1"))
                verdicts = [r["verdict"] for r in proxy.wait_retrievals(2 * len(CLEAN) + 1)]
                self.assertEqual(1, sum(v.startswith("infected:") for v in verdicts), verdicts)

    def test_records_cut_short_or_packed_together_give_the_same_mail(self):
        relay = CuttingRelay(self.dovecot.tls_port)
        try:
            proxy = self.wine_proxy("implicit", relay.port)
            c = Pop3Raw(proxy.port).login()
            wires = {n: c.retr(n) for n in range(1, len(self.mail) + 1)}
            c.quit()
        finally:
            relay.close()
        for n in CLEAN:
            self.assert_clean_delivery(wires[n], n)
        self.assertNotIn(EICAR, wires[INFECTED])

    def test_upstream_insecure_connects_and_warns(self):
        proxy = self.wine_proxy("implicit", self.dovecot.tls_port, "--upstream-insecure",
                                ca=self.tls.other_ca)
        c = Pop3Raw(proxy.port).login()
        self.assert_clean_delivery(c.retr(1), 1)
        c.quit()
        warnings = wait_until(lambda: len(log_events(proxy.log(), "upstream-insecure")) >= 2, 10,
                              what="a warning at start and one for the connection")
        self.assertTrue(warnings)

    def test_the_name_goes_as_sni(self):
        # Dovecot presents its certificate for that name only when the client sends it.
        proxy = self.wine_proxy("implicit", self.dovecot.tls_port, "--upstream-name", OTHER_NAME)
        c = Pop3Raw(proxy.port).login()
        self.assert_clean_delivery(c.retr(1), 1)
        c.quit()

    def test_a_certificate_not_trusted_or_not_for_the_name_is_refused_with_the_reason(self):
        # name: (mode, CA file as for wine_proxy, extra flags, the reason logged)
        not_ours = r"not issued by a CA of the --upstream-ca file"
        cases = {
            "another CA": ("implicit", self.tls.other_ca, [], not_ours),
            "another CA, STLS": ("starttls", self.tls.other_ca, [], not_ours),
            "the system's roots": ("implicit", None, [], r"(?i)root that is not trusted|issuer"),
            "another name": ("implicit", True, ["--upstream-name", "mail.example.test"],
                             r"not for 'mail\.example\.test'"),
            "another name, STLS": ("starttls", True, ["--upstream-name", "mail.example.test"],
                                   r"not for 'mail\.example\.test'"),
            "another address": ("implicit", True, ["--upstream-name", "127.0.0.2"],
                                r"not for '127\.0\.0\.2'"),
        }
        for name, (mode, ca, extra, reason) in cases.items():
            with self.subTest(case=name):
                relay = Relay(self.dovecot.tls_port if mode == "implicit" else self.dovecot.port)
                try:
                    proxy = self.wine_proxy(mode, relay.port, *extra, ca=ca)
                    self.assert_refused_before_login(proxy, reason, relay=relay)
                finally:
                    relay.close()

    def test_a_server_without_stls_or_with_an_old_tls_version_is_refused(self):
        received = []
        answers = {b"CAPA": b"+OK\r\nUSER\r\nUIDL\r\n.\r\n", b"STLS": b"-ERR not offered\r\n"}
        plain = ScriptedServer(pop3_script(answers, received=received))
        try:
            proxy = self.wine_proxy("starttls", plain.port)
            self.assert_refused_before_login(proxy, r"(?i)stls", received=received)
        finally:
            plain.close()
        # An SChannel that heeds the credentials refuses TLS 1.1 in the handshake; Wine's
        # settles on it, and the stream refuses it after.
        port = free_port()
        old = Process(["openssl", "s_server", "-quiet", "-accept", "127.0.0.1:%d" % port, "-cert",
                       self.tls.server_cert, "-key", self.tls.server_key, "-tls1_1", "-cipher",
                       "DEFAULT:@SECLEVEL=0"], os.path.join(self.tmp, "s_server.log"))
        try:
            wait_until(lambda: port_open(port), 15, what="openssl s_server")
            proxy = self.wine_proxy("implicit", port)
            self.assert_refused_before_login(proxy, r"(?i)TLS 1\.2 or newer|version|protocol")
        finally:
            old.stop(5)

    def test_a_stalled_handshake_ends_at_the_server_deadline(self):
        def hold(conn):
            while conn.recv(1 << 16):   # takes the ClientHello, answers nothing
                pass
        silent = ScriptedServer(hold)
        try:
            proxy = self.wine_proxy("implicit", silent.port, "--server-timeout", "2")
            c = Pop3Raw(proxy.port, timeout=60)
            first = c.greeting
            c.close()
            self.assertTrue(first.startswith(b"-ERR upstream server did not answer in time"), first)
            timeout = wait_until(lambda: log_events(proxy.log(), "timeout"), 10, what="timeout")
            self.assertEqual("upstream-handshake", timeout[0]["phase"])
            self.assertEqual("server", timeout[0]["deadline"])
        finally:
            silent.close()


if __name__ == "__main__":
    main()

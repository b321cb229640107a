#!/usr/bin/env python3
"""TLS on both sides of the proxy, in front of a Dovecot that offers STLS on one port and
implicit TLS on another, with certificates of a throwaway CA made for the run.

Every client side (plain, STLS answered by the proxy, implicit TLS) with every upstream (plain,
implicit TLS, STLS to the server) delivers clean mail byte for byte as a direct TLS fetch from
Dovecot gives it and replaces EICAR with the notice, for the raw client and for curl, poplib,
fetchmail and openssl s_client. An upstream certificate that is not trusted or not for the
name is refused with the reason logged, and a server that will not do STLS is never talked to in
plain text; --upstream-insecure connects and warns. Keep-alive lines reach a TLS client during a
slow scan, fifty TLS clients are served at once, TLS older than 1.2 is refused, a client
speaking the wrong protocol to a listener is refused without harm, settings that cannot work stop the start, and SIGHUP brings a
new certificate into force for new connections."""
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (CLEAN, INFECTED, KEEPALIVE_LINE, OTHER_NAME, PASSWORD, USER,
                     ProxyTestCase, Relay, ScriptedServer, TlsDovecot, TlsMaterial,
                     TlsProxy, TlsRaw, contains_eicar, curl_tls_fetch, fetchmail_tls_fetch,
                     main, make_temp_folder, poplib_tls_fetch, pop3_script, proxy_binary, read_line,
                     remove_temp_folder, run_threads, s_client_session, split_keepalive,
                     tls_client_context, unstuff, wait_until, write_script)

# Longer than the whole run: no keep-alive "Comments:" lines, so deliveries compare byte for byte.
KEEP_ALIVE_MS = 600000
UPSTREAMS = ("none", "implicit", "starttls")
# Every client side with every upstream: the client programs that fetch through the pair beside
# the raw client, spread so that each program meets each kind of TLS on one side or the other.
PROGRAMS = {
    ("plain", "none"): ["curl"],
    ("plain", "implicit"): ["poplib"],
    ("plain", "starttls"): ["fetchmail"],
    ("stls", "none"): ["curl"],
    ("stls", "implicit"): ["poplib", "s_client"],
    ("stls", "starttls"): ["fetchmail"],
    ("implicit", "none"): ["fetchmail"],
    ("implicit", "implicit"): ["curl"],
    ("implicit", "starttls"): ["poplib", "s_client"],
}
SMALL = (1, 2, 4, INFECTED)   # what curl and s_client fetch: all but the 20 MiB message
TLS_VERSIONS = ("TLSv1.2", "TLSv1.3")
# OpenSSL's reasons for a certificate it does not accept.
VERIFY_FAILED = re.compile(r"(?i)certificate verify failed|unable to get local issuer|"
                           r"self[- ]signed|hostname mismatch")


def first_line_or_close(port, mode, ca, timeout=30):
    """The first line a client gets on port (b"" when the proxy closes first)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        if mode == "implicit":
            sock = tls_client_context(ca).wrap_socket(sock, server_hostname="127.0.0.1")
        return read_line(sock)
    except (ConnectionError, ssl.SSLError):
        return b""
    finally:
        sock.close()


def log_lines(proxy, pattern):
    return [l for l in proxy.log().splitlines() if re.search(pattern, l)]


class TlsCase(ProxyTestCase):
    """The TLS Dovecot for the class, direct copies fetched from it over TLS, proxies per test."""

    temp_prefix = "kyph-e2e-tls-"

    @classmethod
    def start_dovecot(cls):
        cls.tls = TlsMaterial(os.path.join(cls.tmp, "tls"))
        return TlsDovecot(os.path.join(cls.tmp, "dovecot"), cls.mail, cls.tls)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.direct_programs = {}

    @classmethod
    def direct_wire(cls, n):
        """The exact bytes of Dovecot's reply to RETR n, fetched once over implicit TLS."""
        cache = cls.__dict__.get("_direct")
        if cache is None:
            cache = cls._direct = {}
        if n not in cache:
            c = TlsRaw(cls.dovecot.tls_port, "implicit", cls.tls.ca).login()
            cache[n] = c.retr(n)
            c.quit()
        return cache[n]

    def tls_proxy(self, upstream_mode="implicit", *args, ca=True, cert=True, upstream=None,
                  **options):
        """A proxy with a plain and an implicit-TLS listener (and the test certificate, so
        that the plain one offers STLS) whose upstream is Dovecot's plain port ("none"), its
        implicit-TLS port ("implicit") or its plain port with STLS ("starttls"), verified
        against the test CA (ca=True), another CA file (a path) or the system's (None)."""
        argv = []
        if cert:
            argv += ["--tls-cert", self.tls.server_cert, "--tls-key", self.tls.server_key]
        if upstream_mode != "none":
            argv += ["--upstream-tls", upstream_mode]
            if ca:
                argv += ["--upstream-ca", self.tls.ca if ca is True else ca]
        if upstream is None:
            upstream = self.dovecot.tls_port if upstream_mode == "implicit" else self.dovecot.port
        options.setdefault("keep_alive_ms", KEEP_ALIVE_MS)
        p = TlsProxy(self.tmp, upstream, *(argv + list(args)), **options)
        self.proxies.append(p)
        return p

    @staticmethod
    def client_port(proxy, side):
        return proxy.tls_port if side == "implicit" else proxy.plain_port

    def assert_notice_wire(self, wire):
        """wire, the reply to RETR of the EICAR message, carries the notice in its place."""
        self.assertTrue(wire.startswith(b"+OK"), wire[:80])
        _, _, rest = split_keepalive(wire)
        self.assert_notice(unstuff(rest), self.mail[INFECTED - 1])

    def assert_messages(self, direct, proxied, name):
        """Clean messages as the direct fetch gave them, the EICAR one replaced by the notice."""
        self.assertEqual(set(direct), set(proxied), name)
        for n, message in proxied.items():
            if n == INFECTED:
                self.assertFalse(contains_eicar(message), "%s: EICAR reached the client" % name)
                self.assert_notice(message, self.mail[INFECTED - 1])
            else:
                self.assertTrue(direct[n] == message, "%s: message %d differs (%d bytes, direct "
                                "%d)" % (name, n, len(message), len(direct[n])))


class EveryCombination(TlsCase):

    def fetch(self, program, port, side):
        if program == "curl":
            return {n: curl_tls_fetch(port, n, self.tmp, side, self.tls.ca) for n in SMALL}
        if program == "poplib":
            return poplib_tls_fetch(port, range(1, len(self.mail) + 1), side, self.tls.ca)
        if program == "fetchmail":
            return fetchmail_tls_fetch(port, self.tmp, side, self.tls.ca)
        raise ValueError(program)

    def direct_fetch(self, program):
        if program not in self.direct_programs:
            self.direct_programs[program] = self.fetch(program, self.dovecot.tls_port, "implicit")
        return self.direct_programs[program]

    def check_s_client(self, port, side):
        commands = ["USER " + USER, "PASS " + PASSWORD] + ["RETR %d" % n for n in SMALL] + ["QUIT"]
        out = s_client_session(port, side, self.tls.ca, commands)
        self.assertFalse(contains_eicar(out), "s_client: EICAR reached the client")
        for n in SMALL:
            if n != INFECTED:
                self.assertIn(self.direct_wire(n), out, "s_client: RETR %d" % n)
        self.assertIn(b"X-Pop3-Proxy-Verdict", out, "s_client: no notice")

    def dovecot_logins(self):
        return [l for l in self.dovecot.log().splitlines() if "Login: user=<%s>" % USER in l]

    def test_every_client_side_with_every_upstream(self):
        proxies = {u: self.tls_proxy(u) for u in UPSTREAMS}
        for n in range(1, len(self.mail) + 1):   # the direct copies first: see the logins below
            self.direct_wire(n)
        for program in {p for programs in PROGRAMS.values() for p in programs} - {"s_client"}:
            self.direct_fetch(program)
        for (side, upstream), programs in PROGRAMS.items():
            with self.subTest(client=side, upstream=upstream):
                logins_before = len(self.dovecot_logins())
                port = self.client_port(proxies[upstream], side)
                c = TlsRaw(port, side, self.tls.ca).login()
                if side != "plain":
                    self.assertIn(c.sock.version(), TLS_VERSIONS)
                for n in CLEAN:
                    self.assertEqual(0, self.assert_clean_delivery(c.retr(n), n))
                self.assert_notice_wire(c.retr(INFECTED))
                c.quit()
                for program in programs:
                    if program == "s_client":
                        self.check_s_client(port, side)
                    else:
                        self.assert_messages(self.direct_fetch(program),
                                             self.fetch(program, port, side), program)
                # Dovecot's own word on each login through the proxy: over TLS or not.
                logins = self.dovecot_logins()[logins_before:]
                self.assertTrue(logins, "no login reached Dovecot")
                for line in logins:
                    self.assertEqual(upstream != "none", ", TLS," in line, line)
        for upstream, proxy in proxies.items():
            verdicts = {(r["msg"], r["verdict"].split(":")[0]) for r in proxy.retrievals()}
            self.assertIn(("%d" % INFECTED, "infected"), verdicts, upstream)
            self.assertIn(("3", "clean"), verdicts, upstream)


class Stls(TlsCase):
    """STLS on a plain listener is the proxy's: offered once, answered by it, never passed on."""

    def test_stls_is_offered_once_and_answered_by_the_proxy(self):
        relay = Relay(self.dovecot.port)   # Dovecot offers STLS too
        try:
            proxy = self.tls_proxy("none", upstream=relay.port)

            def capa(c):
                return c.multiline(c.command("CAPA")).split(b"\r\n")[1:-2]

            c = TlsRaw(proxy.plain_port, "plain", self.tls.ca)
            self.assertEqual(1, capa(c).count(b"STLS"))
            c.stls()
            self.assertIn(c.sock.version(), TLS_VERSIONS)
            self.assertNotIn(b"STLS", capa(c), "STLS offered inside TLS")
            self.assertTrue(c.command("STLS").startswith(b"-ERR"), "a second STLS")
            c.login()
            self.assertEqual(0, self.assert_clean_delivery(c.retr(1), 1))
            c.quit()

            c = TlsRaw(proxy.tls_port, "implicit", self.tls.ca)
            self.assertNotIn(b"STLS", capa(c), "STLS offered on the TLS listener")
            self.assertTrue(c.command("STLS").startswith(b"-ERR"), "STLS on the TLS listener")
            c.login()
            self.assertEqual(0, self.assert_clean_delivery(c.retr(2), 2))
            c.quit()

            sent = b"".join(relay.records())
            self.assertIn(b"RETR 1\r\n", sent)
            self.assertNotIn(b"STLS", sent.upper(), "the client's STLS reached the server")
        finally:
            relay.close()

    def test_a_command_sent_along_with_stls_is_not_answered_inside_tls(self):
        # Plain text that came with STLS was never protected: it must not count as the first
        # command of the TLS session.
        proxy = self.tls_proxy("none")
        c = TlsRaw(proxy.plain_port, "plain", self.tls.ca)
        c.sock.sendall(b"STLS\r\nCAPA\r\n")
        self.assertTrue(c.line().startswith(b"+OK"))
        c.file.close()
        try:
            c.sock = c.context.wrap_socket(c.sock, server_hostname="127.0.0.1")
        except (ssl.SSLError, ConnectionError):
            c.sock.close()
            return   # refused outright: as good
        # Had CAPA been kept for the TLS session, its list would come before NOOP's line.
        c.sock.sendall(b"NOOP\r\n")
        c.sock.settimeout(2)
        got = b""
        try:
            while got.count(b"\r\n") < 20:
                chunk = c.sock.recv(1 << 16)
                if not chunk:
                    break
                got += chunk
        except OSError:   # the time-out: nothing more is coming
            pass
        c.sock.close()
        self.assertLessEqual(got.count(b"\r\n"), 1, got)
        self.assertNotIn(b"UIDL", got)


class Versions(TlsCase):

    def test_tls_1_2_and_newer_only(self):
        proxy = self.tls_proxy("implicit")
        # name: (the client's highest version, whether the handshake succeeds)
        self.enterContext(warnings.catch_warnings())
        warnings.simplefilter("ignore", DeprecationWarning)   # the old versions: the point here
        cases = {"TLS 1.3": (ssl.TLSVersion.TLSv1_3, True),
                 "TLS 1.2": (ssl.TLSVersion.TLSv1_2, True),
                 "TLS 1.1": (ssl.TLSVersion.TLSv1_1, False),
                 "TLS 1.0": (ssl.TLSVersion.TLSv1, False)}
        for name, (highest, works) in cases.items():
            for side in ("implicit", "stls"):
                with self.subTest(version=name, client=side):
                    context = tls_client_context(self.tls.ca)
                    if not works:
                        context.set_ciphers("DEFAULT:@SECLEVEL=0")   # let this end offer it
                        context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
                    context.maximum_version = highest
                    sock = socket.create_connection(("127.0.0.1", self.client_port(proxy, side)),
                                                    timeout=30)
                    try:
                        if side == "stls":
                            f = sock.makefile("rb")
                            f.readline()
                            sock.sendall(b"STLS\r\n")
                            self.assertTrue(f.readline().startswith(b"+OK"))
                            f.close()
                        if works:
                            sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
                            self.assertEqual(highest.name.replace("_", "."), sock.version())
                        else:
                            with self.assertRaises((ssl.SSLError, ConnectionError)):
                                sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
                    finally:
                        sock.close()
        c = TlsRaw(proxy.tls_port, "implicit", self.tls.ca).login()
        self.assertEqual(0, self.assert_clean_delivery(c.retr(1), 1))
        c.quit()


class UpstreamVerification(TlsCase):

    def assert_refused(self, proxy, what):
        for side in ("plain", "implicit"):
            line = first_line_or_close(self.client_port(proxy, side), side, self.tls.ca)
            self.assertTrue(line == b"" or line.startswith(b"-ERR"),
                            "%s, %s client: %r" % (what, side, line))
        self.assertTrue(proxy.process.alive(), "the proxy exited")

    def test_an_upstream_certificate_not_trusted_or_not_for_the_name_is_refused(self):
        # name: (upstream mode, CA file: True the test CA, None the system's, extra flags)
        cases = {
            "the system's CAs": ("implicit", None, []),
            "another CA": ("implicit", self.tls.other_ca, []),
            "another CA, STLS": ("starttls", self.tls.other_ca, []),
            "another name": ("implicit", True, ["--upstream-name", "mail.example.test"]),
            "another name, STLS": ("starttls", True, ["--upstream-name", "mail.example.test"]),
        }
        for name, (mode, ca, extra) in cases.items():
            with self.subTest(case=name):
                proxy = self.tls_proxy(mode, *extra, ca=ca)
                self.assert_refused(proxy, name)
                reasons = wait_until(lambda: log_lines(proxy, VERIFY_FAILED), 10,
                                     what="the reason in the log")
                self.assertTrue(any(re.search(r"(?i)upstream|server", l) for l in reasons),
                                "the side that failed is not named: %s" % reasons)

    def test_the_upstream_name_is_checked_and_sent(self):
        # Dovecot presents its certificate for that name only when the proxy sends it (SNI).
        proxy = self.tls_proxy("implicit", "--upstream-name", OTHER_NAME)
        c = TlsRaw(proxy.tls_port, "implicit", self.tls.ca).login()
        self.assertEqual(0, self.assert_clean_delivery(c.retr(1), 1))
        c.quit()

    def test_starttls_upstream_never_falls_back_to_plain_text(self):
        def server(capa, stls_reply):
            received = []
            answers = {b"CAPA": b"+OK\r\n" + b"".join(c + b"\r\n" for c in capa) + b".\r\n", b"STLS": stls_reply}
            return ScriptedServer(pop3_script(answers, b"+OK fake POP3 ready\r\n", received)), received

        cases = {
            "STLS not offered": ([b"USER", b"UIDL"], b"-ERR not offered\r\n"),
            "STLS refused": ([b"USER", b"STLS"], b"-ERR not now\r\n"),
        }
        for name, (capa, stls_reply) in cases.items():
            with self.subTest(case=name):
                fake, received = server(capa, stls_reply)
                try:
                    proxy = self.tls_proxy("starttls", upstream=fake.port)
                    for side in ("plain", "implicit"):
                        line = first_line_or_close(self.client_port(proxy, side), side,
                                                   self.tls.ca)
                        self.assertTrue(line == b"" or line.startswith(b"-ERR"),
                                        "%s client: %r" % (side, line))
                    time.sleep(0.5)
                    words = {l.split()[0].upper() for l in received if l.split()}
                    self.assertEqual(set(), words - {b"CAPA", b"STLS", b"QUIT"},
                                     "the server got %r" % received)
                    self.assertTrue(proxy.process.alive())
                finally:
                    fake.close()

    def test_upstream_insecure_connects_and_warns_at_start_and_per_connection(self):
        warning = r"(?i)\bwarn\b.*(insecure|verif)"
        proxy = self.tls_proxy("implicit", "--upstream-insecure", ca=self.tls.other_ca)
        at_start = len(log_lines(proxy, warning))
        self.assertGreaterEqual(at_start, 1, "no warning at start")
        for side in ("plain", "implicit"):
            c = TlsRaw(self.client_port(proxy, side), side, self.tls.ca).login()
            self.assertEqual(0, self.assert_clean_delivery(c.retr(2), 2))
            c.quit()
        wait_until(lambda: len(log_lines(proxy, warning)) >= at_start + 2, 10,
                   what="a warning for each connection")


class SlowScan(TlsCase):

    SCAN_S = 5
    SLOW = 1   # only this message takes long to scan

    def test_keep_alive_lines_reach_a_tls_client_during_a_slow_scan(self):
        scanner = write_script(os.path.join(self.tmp, "slow-scan.sh"),
                               '#!/bin/sh\n# Takes %d s over the plain message; finds nothing.\n'
                               'grep -q "^Subject: plain" "$1" && sleep %d\nexit 0\n'
                               % (self.SCAN_S, self.SCAN_S))
        for side, upstream in (("implicit", "implicit"), ("stls", "starttls")):
            with self.subTest(client=side, upstream=upstream):
                proxy = self.tls_proxy(upstream, "--scanner", "command", "--scanner-command",
                                       scanner, "--scan-timeout", "30", keep_alive_ms=1000)
                c = TlsRaw(self.client_port(proxy, side), side, self.tls.ca, timeout=30).login()
                c.send("RETR %d" % self.SLOW)
                started = time.monotonic()
                timed = []   # (seconds since RETR, line)
                while not timed or timed[-1][1] != b".\r\n":
                    line = c.line()
                    timed.append((time.monotonic() - started, line))
                c.quit()
                wire = b"".join(l for _, l in timed)
                count = self.assert_clean_delivery(wire, self.SLOW)
                self.assertGreaterEqual(count, 2)
                body_at = timed[1 + count][0]   # the first line of the message itself
                self.assertGreaterEqual(body_at, self.SCAN_S - 1, "the scan did not take long")
                early = [t for t, l in timed[1:1 + count]
                         if l == KEEPALIVE_LINE and t < body_at - 0.5]
                self.assertGreaterEqual(len(early), 2, "keep-alive lines at %s, message at %.1f s"
                                        % ([round(t, 1) for t, _ in timed[1:1 + count]], body_at))


class Load(TlsCase):

    CLIENTS = 50

    def test_fifty_tls_clients_at_once(self):
        # All from 127.0.0.1: a limit of connections per client address must not stand in the way.
        help_text = subprocess.run([proxy_binary(), "--help"], capture_output=True, timeout=30,
                                   stdin=subprocess.DEVNULL).stdout
        per_address = "--max-connections-per-ip"
        lift = [per_address, "1000"] if per_address.encode() in help_text else []
        proxy = self.tls_proxy("implicit", *lift)
        direct = poplib_tls_fetch(self.dovecot.tls_port, (1, 2), "implicit", self.tls.ca)
        results = run_threads([lambda: poplib_tls_fetch(proxy.tls_port, (1, 2), "implicit",
                                                        self.tls.ca, timeout=60)
                               for _ in range(self.CLIENTS)], 240)
        failures = [r for r in results if isinstance(r, BaseException) or r != direct]
        self.assertEqual([], [repr(f)[:200] for f in failures])
        self.assertEqual(2 * self.CLIENTS, len(proxy.wait_retrievals(2 * self.CLIENTS)))


class WrongProtocol(TlsCase):

    def test_tls_to_a_plain_listener_and_plain_text_to_a_tls_listener(self):
        proxy = self.tls_proxy("implicit")

        # A TLS client on the plain listener: its handshake fails on the greeting.
        sock = socket.create_connection(("127.0.0.1", proxy.plain_port), timeout=30)
        with self.assertRaises((ssl.SSLError, ConnectionError)):
            tls_client_context(self.tls.ca).wrap_socket(sock, server_hostname="127.0.0.1")
        sock.close()

        # Plain POP3 on the TLS listener: no greeting, the connection closed.
        sock = socket.create_connection(("127.0.0.1", proxy.tls_port), timeout=30)
        sock.sendall(b"USER %s\r\nPASS %s\r\nRETR 5\r\n" % (USER.encode(), PASSWORD.encode()))
        got, deadline = b"", time.monotonic() + 20
        try:
            while time.monotonic() < deadline:
                chunk = sock.recv(1 << 16)
                if not chunk:
                    break
                got += chunk
            else:
                self.fail("the TLS listener kept a plain-text client open")
        except ConnectionError:
            pass
        finally:
            sock.close()
        self.assertNotIn(b"+OK", got)
        failed = wait_until(lambda: log_lines(proxy, r"wrong version number"), 10,
                            what="OpenSSL's reason in the log")
        self.assertTrue(any(re.search(r"(?i)client|downstream", l) for l in failed),
                        "the side that failed is not named: %s" % failed)

        self.assertTrue(proxy.process.alive())
        for side in ("plain", "stls", "implicit"):
            c = TlsRaw(self.client_port(proxy, side), side, self.tls.ca).login()
            self.assertEqual(0, self.assert_clean_delivery(c.retr(1), 1))
            c.quit()


class Settings(TlsCase):

    def test_settings_that_cannot_work_stop_the_start(self):
        readable = os.path.join(self.tmp, "readable.key")
        shutil.copy(self.tls.server_key, readable)
        os.chmod(readable, 0o644)
        missing = os.path.join(self.tmp, "no-such-ca.pem")
        cert = ["--tls-cert", self.tls.server_cert]
        # name: (flags, what the reason says)
        cases = {
            "a key file others can read": (cert + ["--tls-key", readable],
                                           r"(?i)readable\.key|group|others|permission|mode"),
            "a key of another certificate": (cert + ["--tls-key", self.tls.wrong_key],
                                             r"(?i)match|key"),
            "a TLS listener without a certificate": ([], r"(?i)cert"),
            "a CA file that is not there": (cert + ["--tls-key", self.tls.server_key,
                                                    "--upstream-tls", "implicit", "--upstream-ca",
                                                    missing], r"no-such-ca\.pem"),
        }
        for name, (flags, reason) in cases.items():
            with self.subTest(case=name):
                try:
                    p = TlsProxy(self.tmp, self.dovecot.tls_port, *flags, start_timeout=20)
                except RuntimeError as e:
                    text = str(e)
                    self.assertRegex(text, reason)
                    # Refused for the reason, not as an unknown flag.
                    self.assertNotRegex(text, r"(?i)not expected|unknown option|unrecognized")
                else:
                    p.stop()
                    self.fail("the proxy started")


class Reload(TlsCase):

    def test_sighup_brings_a_new_certificate_into_force_and_keeps_it_over_a_bad_one(self):
        folder = make_temp_folder("kyph-e2e-tls-reload-")
        try:
            cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")

            def install(src_cert, src_key):
                for src, dst in ((src_cert, cert), (src_key, key)):
                    shutil.copy(src, dst + ".new")
                    os.chmod(dst + ".new", 0o600)
                    os.replace(dst + ".new", dst)

            def presented():
                context = tls_client_context(self.tls.ca)
                context.check_hostname = False   # both certificates are the test CA's
                with socket.create_connection(("127.0.0.1", proxy.tls_port), timeout=10) as s:
                    with context.wrap_socket(s) as t:
                        return t.getpeercert()["subjectAltName"]

            install(self.tls.server_cert, self.tls.server_key)
            proxy = self.tls_proxy("implicit", "--tls-cert", cert, "--tls-key", key, cert=False)
            self.assertIn(("IP Address", "127.0.0.1"), presented())
            held = TlsRaw(proxy.tls_port, "implicit", self.tls.ca).login()

            install(self.tls.wrong_cert, self.tls.wrong_key)
            proxy.process.send_signal(signal.SIGHUP)
            wait_until(lambda: presented() == (("DNS", OTHER_NAME),), 10, 0.2,
                       what="the new certificate")
            # A connection made before goes on with its own.
            self.assertEqual(0, self.assert_clean_delivery(held.retr(2), 2))

            with open(cert, "w") as f:
                f.write("-----BEGIN CERTIFICATE-----\nnot a certificate\n"
                        "-----END CERTIFICATE-----\n")
            before = len(proxy.log().splitlines())
            proxy.process.send_signal(signal.SIGHUP)
            wait_until(lambda: any(re.search(r"(?i)\b(warn|error)\b.*cert", l)
                                   for l in proxy.log().splitlines()[before:]), 10,
                       what="the bad certificate's reason in the log")
            self.assertEqual((("DNS", OTHER_NAME),), presented())
            held.quit()
        finally:
            remove_temp_folder(folder)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""No message reaches a client unscanned, whatever route the client takes: RETR and TOP in any
spelling, pipelined or with bare LF line ends, after any AUTH exchange, with STLS offered by the
server, and with real clients (fetchmail, poplib, curl, mpop, getmail6) fetching the whole
mailbox. The mailbox holds EICAR as plain text, as a base64 body and as base64 attachments at
the other two alignments, beside clean neighbours; Dovecot offers STLS and DIGEST-MD5.

Every test ends with the proxy's spool folder empty and the mailbox as it was: a client that
deletes what it fetched has its mailbox restored by the test."""
import base64
import os
import poplib
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (EICAR, PASSWORD, USER, ConfiguredDovecot, LineClient, Relay, ProxyTestCase,
                     ScriptedServer, contains_eicar, curl_fetch, fetchmail_run, getmail_fetch,
                     header_value, log_events, main, make_eicar_mailbox,
                     mpop_fetch, poplib_fetch, pop3_script,
                     unstuff, wait_until)

# Longer than the whole run: no keep-alive "Comments:" lines, so deliveries compare byte for byte.
KEEP_ALIVE_MS = 600000
# More mechanisms than the harness's Dovecot: DIGEST-MD5 can set up a security layer after
# which the proxy would see only ciphertext; CRAM-MD5 cannot (fetchmail picks it).
DOVECOT_EXTRA = "auth_mechanisms = plain login cram-md5 digest-md5\n"
WHOLE = 99999999   # fetchmail's "TOP n 99999999": the whole message


def b64(text):
    return base64.b64encode(text.encode() if isinstance(text, str) else text).decode()


class NoBypass(ProxyTestCase):

    temp_prefix = "kyph-e2e-nobypass-"

    @classmethod
    def make_mailbox(cls):
        mail, cls.infected = make_eicar_mailbox()
        return mail

    @classmethod
    def start_dovecot(cls):
        return ConfiguredDovecot(os.path.join(cls.tmp, "dovecot"), cls.mail, DOVECOT_EXTRA, tls=True)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.numbers = range(1, len(cls.mail) + 1)
        cls.clean = [n for n in cls.numbers if n not in cls.infected]
        cls.mailbox = cls.dovecot.stat()
        cls.direct_cache = {}

    def setUp(self):
        super().setUp()
        self.relays = []

    def tearDown(self):
        try:
            super().tearDown()   # each proxy exited 0, its spool folder empty
        finally:
            for r in self.relays:
                r.close()
            # Nothing deleted because of the proxy (a test whose client deletes restores it).
            self.assertEqual(self.mailbox, self.dovecot.stat(), "the mailbox changed")

    # ---- helpers ------------------------------------------------------------------------

    def proxy(self, *args, upstream=None):
        """A proxy whose server connections go through a recording relay: (proxy, relay)."""
        relay = Relay(upstream or self.dovecot.port)
        self.relays.append(relay)
        return self.start_proxy(*args, upstream=relay.port, keep_alive_ms=KEEP_ALIVE_MS), relay

    def client_relay(self, proxy):
        """A recording relay in front of the proxy: what the client program sends."""
        relay = Relay(proxy.port)
        self.relays.append(relay)
        return relay

    @staticmethod
    def sent(relay):
        return b"".join(relay.records())

    def direct(self, commands):
        """Dovecot's own replies to commands (as written), asked without the proxy."""
        missing = [c for c in commands if c not in self.direct_cache]
        if missing:
            c = LineClient(self.dovecot.port).login()
            for command, reply in zip(missing, c.exchange(missing)):
                self.direct_cache[command] = reply
            c.quit()
        return [self.direct_cache[c] for c in commands]

    def check_reply(self, command, reply):
        """reply, the proxy's answer to command, holds no EICAR; RETR or TOP of a clean message
        (or TOP n 0) is Dovecot's own reply, of an infected one the notice (TOP: its top)."""
        self.assertFalse(contains_eicar(reply), "%s: EICAR reached the client" % command)
        words = command.split()
        verb = words[0].upper()
        expected = self.direct([command])[0]
        if verb not in ("RETR", "TOP") or not expected.startswith(b"+OK"):
            self.assertEqual(expected, reply, command)
            return
        n = int(words[1])
        lines = int(words[2]) if verb == "TOP" else WHOLE
        if n not in self.infected or lines == 0:
            if verb == "RETR":
                self.assertEqual(expected, reply, command)
            else:
                # Served from a retrieval: the status line may read like RETR's.
                self.assertTrue(reply.startswith(b"+OK") and reply.find(b"\r\n") > 0, command)
                self.assertTrue(expected.split(b"\r\n", 1)[1] == reply.split(b"\r\n", 1)[1],
                                "%s: %d bytes, Dovecot's TOP gives %d"
                                % (command, len(reply), len(expected)))
            return
        self.assertTrue(reply.startswith(b"+OK"), "%s -> %r" % (command, reply[:80]))
        message = unstuff(reply.split(b"\r\n", 1)[1])
        if lines >= WHOLE:
            self.assert_notice(message, self.mail[n - 1])
        else:
            body = message.partition(b"\r\n\r\n")[2]
            self.assertIsNotNone(header_value(message, b"X-Pop3-Proxy-Verdict"),
                                 "%s: not the notice's top" % command)
            self.assertLessEqual(body.count(b"\r\n"), lines, command)

    def session(self, port, commands, eol=b"\r\n", together=False):
        """Logs in with USER and PASS (in the same send when together), runs commands, checks
        every reply and quits."""
        c = LineClient(port, eol=eol)
        head = ["USER " + USER, "PASS " + PASSWORD]
        replies = c.exchange(head + list(commands) + ["QUIT"], together)
        c.close()
        for r in replies[:len(head)]:
            self.assertTrue(r.startswith(b"+OK"), r)
        for command, reply in zip(commands, replies[len(head):]):
            self.check_reply(command, reply)
        self.assertTrue(replies[-1].startswith(b"+OK"), replies[-1])

    def assert_no_top_upstream(self, relay):
        """TOP n m with m > 0 never reaches the server: its reply would pass unscanned."""
        for m in re.finditer(rb"(?im)^TOP +(\d+) +(\d+)\r?$", self.sent(relay)):
            self.assertEqual(0, int(m.group(2)), "the server got %r" % m.group(0))

    def assert_delivered(self, direct, proxied, name, compare=lambda m: m):
        """Every message arrived; no EICAR through the proxy; clean ones as a direct fetch
        gives them (after compare)."""
        self.assertEqual(set(self.numbers), set(direct), "%s direct" % name)
        self.assertEqual(set(self.numbers), set(proxied), "%s through the proxy" % name)
        for n in self.numbers:
            if n in self.infected:
                self.assertTrue(contains_eicar(direct[n]), "%s: direct %d" % (name, n))
                self.assertFalse(contains_eicar(proxied[n]), "%s: EICAR in %d" % (name, n))
            else:
                self.assertTrue(compare(direct[n]) == compare(proxied[n]),
                                "%s: message %d differs (%d bytes, direct %d)"
                                % (name, n, len(proxied[n]), len(direct[n])))

    # ---- TOP --------------------------------------------------------------------------------

    def test_top_is_served_from_the_scanned_message(self):
        proxy, relay = self.proxy()
        commands = ["TOP %d %d" % (n, m) for m in (WHOLE, 5, 1, 0) for n in self.numbers]
        self.session(proxy.port, commands)
        self.assert_no_top_upstream(relay)
        for n in self.numbers:   # headers only: passed on as it is
            self.assertIn(b"TOP %d 0\r\n" % n, self.sent(relay))

    def test_top_refused_by_policy(self):
        proxy, relay = self.proxy("--top", "refuse")
        c = LineClient(proxy.port).login()
        for n in self.numbers:
            self.assertTrue(c.command("TOP %d 5" % n).startswith(b"-ERR"), "TOP %d 5" % n)
        replies = c.exchange(["TOP 3 0", "RETR 2", "RETR 3"])
        c.quit()
        for command, reply in zip(["TOP 3 0", "RETR 2", "RETR 3"], replies):
            self.check_reply(command, reply)
        self.assert_no_top_upstream(relay)

    # ---- line ends, pipelining, spellings ---------------------------------------------------

    def test_line_ends_and_pipelining(self):
        commands = ["STAT", "RETR 1", "RETR 2", "TOP 3 5", "TOP 4 %d" % WHOLE, "LIST", "RETR 4",
                    "TOP 6 5", "UIDL", "RETR 7", "RETR 8", "TOP 8 1", "TOP 2 0", "RETR 3",
                    "RETR 6", "TOP 9 5", "NOOP", "RETR 10"]
        routes = {"CR LF, one at a time": (b"\r\n", False), "CR LF, in one send": (b"\r\n", True),
                  "bare LF, one at a time": (b"\n", False), "bare LF, in one send": (b"\n", True)}
        for name, (eol, together) in routes.items():
            with self.subTest(route=name):
                proxy, relay = self.proxy()
                self.session(proxy.port, commands, eol, together)
                self.assert_no_top_upstream(relay)
                # The server and the plug-in see the same lines: each ends in CR LF.
                self.assertNotRegex(self.sent(relay), rb"(?<!\r)\n")
                verdicts = {int(r["msg"]): r["verdict"] for r in proxy.wait_retrievals(8)}
                for n in (1, 2, 3, 4, 6, 7, 8, 10):
                    self.assertTrue(verdicts.get(n, "").startswith(
                        "infected:" if n in self.infected else "clean"), (n, verdicts.get(n)))

    def test_spellings_of_retr_are_scanned_and_logged_with_their_number(self):
        proxy, _ = self.proxy()
        forms = {"retr 2": 2, "RETR 02": 2, "RETR 004": 4, "Retr 6": 6, "rEtR 0008": 8,
                 "RETR 01": 1, "RETR 010": 10}
        self.session(proxy.port, list(forms) + ["top 02 5", "TOP 003 0005"])
        logged = [int(r["msg"]) for r in proxy.wait_retrievals(len(forms))]
        self.assertEqual(list(forms.values()), logged[:len(forms)])

    # ---- AUTH, CAPA, STLS, commands that never reach the server -----------------------------

    def test_auth_exchanges_then_retrieval(self):
        plain = b64("\0%s\0%s" % (USER, PASSWORD))
        # name: (line end, [(line to send, what the reply starts with)])
        exchanges = {
            "PLAIN, initial response": (b"\r\n", [("AUTH PLAIN " + plain, b"+OK")]),
            "PLAIN after a challenge": (b"\r\n", [("AUTH PLAIN", b"+ "), (plain, b"+OK")]),
            "PLAIN, bare LF": (b"\n", [("AUTH PLAIN", b"+ "), (plain, b"+OK")]),
            "LOGIN": (b"\r\n", [("AUTH LOGIN", b"+ "), (b64(USER), b"+ "),
                                (b64(PASSWORD), b"+OK")]),
        }
        retrievals = ["RETR 2", "RETR 4", "RETR 6", "RETR 8", "RETR 5"]
        for name, (eol, steps) in exchanges.items():
            with self.subTest(mechanism=name):
                proxy, _ = self.proxy()
                c = LineClient(proxy.port, eol=eol)
                for line, expected in steps:
                    reply = c.command(line)
                    self.assertTrue(reply.startswith(expected), "%r -> %r" % (line, reply))
                replies = c.exchange(retrievals)
                c.quit()
                for command, r in zip(retrievals, replies):
                    self.check_reply(command, r)

    def test_capa_offers_no_stls_and_no_security_layer(self):
        def lines(wire):
            return wire.split(b"\r\n")[1:-2]

        def sasl(wire):
            found = [l.split()[1:] for l in lines(wire) if l.upper().startswith(b"SASL ")]
            return set(m.upper() for m in found[0]) if found else set()

        # Before the login, when STLS and SASL are offered.
        c = LineClient(self.dovecot.port)
        direct = c.multiline(c.command("CAPA"))
        c.quit()
        self.assertIn(b"STLS", lines(direct))
        self.assertIn(b"DIGEST-MD5", sasl(direct))
        proxy, _ = self.proxy()
        c = LineClient(proxy.port)
        through = c.multiline(c.command("CAPA"))
        c.quit()
        kept = [l for l in lines(direct) if l != b"STLS" and not l.startswith(b"SASL ")]
        self.assertEqual(kept, [l for l in lines(through) if not l.startswith(b"SASL ")])
        # Only mechanisms that never wrap the session in a security layer; the usual ones stay.
        self.assertLessEqual({b"PLAIN", b"LOGIN"}, sasl(through))
        self.assertLessEqual(sasl(through), {b"PLAIN", b"LOGIN", b"CRAM-MD5"})

        # A server that offers GSSAPI too.
        server = ScriptedServer(capa_server(b"SASL GSSAPI PLAIN DIGEST-MD5 LOGIN\r\nSTLS\r\n"))
        try:
            proxy = self.start_proxy(upstream=server.port, keep_alive_ms=KEEP_ALIVE_MS)
            c = LineClient(proxy.port)
            through = c.multiline(c.command("CAPA"))
            c.quit()
            self.assertEqual({b"PLAIN", b"LOGIN"}, sasl(through), through)
            self.assertNotIn(b"STLS", lines(through))
        finally:
            server.close()

    def test_refused_commands_never_reach_the_server(self):
        refused = ["STLS", "AUTH GSSAPI", "AUTH DIGEST-MD5", "XTND XMIT", "XTND XLIST Message-ID",
                   "XSENDER 2", "RETRX 2", "TOPS 2 5", "FOO"]
        for eol in (b"\r\n", b"\n"):
            with self.subTest(line_end=eol):
                proxy, relay = self.proxy()
                c = LineClient(proxy.port, eol=eol)
                for command in refused[:3]:   # before the login too
                    self.assertTrue(c.command(command).startswith(b"-ERR"), command)
                c.login()
                for command in refused:
                    self.assertTrue(c.command(command).startswith(b"-ERR"), command)
                replies = c.exchange(["RETR 2", "RETR 1"])
                c.quit()
                for command, r in zip(["RETR 2", "RETR 1"], replies):
                    self.check_reply(command, r)
                upstream = self.sent(relay).upper()
                for word in (b"STLS", b"GSSAPI", b"DIGEST-MD5", b"XTND", b"XSENDER", b"RETRX",
                             b"TOPS", b"FOO"):
                    self.assertNotIn(word, upstream)

    def test_clients_that_use_stls_when_offered_get_scanned_mail_or_none(self):
        proxy, relay = self.proxy()
        # fetchmail without sslproto insists on STLS even when not offered: refused, it fetches
        # nothing (and deletes nothing) rather than anything unscanned.
        self.assertEqual({}, fetchmail_run(proxy.port, self.tmp, keep=False, options="",
                                           exit_codes=(2,)))
        self.assert_delivered({n: curl_fetch(self.dovecot.port, n, self.tmp) for n in self.numbers},
                              {n: curl(proxy.port, self.tmp, n, "--ssl", "-k")
                               for n in self.numbers}, "curl --ssl")

        p = poplib.POP3("127.0.0.1", proxy.port, timeout=30)
        try:
            self.assertNotIn("STLS", p.capa())   # a careful client upgrades only when offered
            p.user(USER)
            p.pass_(PASSWORD)
            got = {n: b"\r\n".join(p.retr(n)[1]) + b"\r\n" for n in self.numbers}
            p.quit()
        finally:
            p.close()
        self.assert_delivered(poplib_fetch(self.dovecot.port, self.numbers), got, "poplib")
        self.assertNotIn(b"STLS", self.sent(relay).upper())

    # ---- real clients fetching the whole mailbox -----------------------------------------

    # ---- a server that plants replies ---------------------------------------------------------

    def test_a_message_planted_behind_a_reply_never_reaches_the_client(self):
        planted = b"+OK\r\nFrom: x\r\n\r\n" + EICAR + b"\r\n.\r\n"
        real = b"+OK 40 octets\r\nFrom: y\r\nSubject: real\r\n\r\nclean body\r\n.\r\n"
        server = ScriptedServer(planting_server(planted, real))
        self.addCleanup(server.close)
        proxy = self.start_proxy(upstream=server.port, keep_alive_ms=KEEP_ALIVE_MS)
        # One command at a time (poplib), then NOOP and RETR in one send: RETR goes on the
        # moment NOOP's reply has ended, with the planted message right behind it.
        p = poplib.POP3("127.0.0.1", proxy.port, timeout=30)
        p.user(USER)
        p.pass_(PASSWORD)
        self.assertEqual(b"+OK", p.noop())
        _, lines, _ = p.retr(1)
        p.quit()
        self.assertEqual(real.split(b"\r\n")[1:-2], lines)
        c = LineClient(proxy.port).login()
        self.assertEqual([b"+OK\r\n", real], c.exchange(["NOOP", "RETR 1"], together=True))
        c.quit()
        events = wait_until(lambda: log_events(proxy.log(), "server-unsolicited"), 10,
                            what="the server-unsolicited lines")
        self.assertEqual([str(len(planted))] * 2, [e["bytes"] for e in events])
        self.assertEqual({"dropped"}, {e["action"] for e in events})
        # Only the real message was retrieved, scanned and clean.
        self.assertEqual(["clean", "clean"], [r["verdict"] for r in proxy.wait_retrievals(2)])

    def test_real_clients_fetch_the_whole_mailbox_scanned(self):
        tmp, numbers = self.tmp, self.numbers

        def body(message):
            return message.split(b"\n\n", 1)[-1]

        # name: (fetch through a port, whether it deletes, what it must send the proxy, compare)
        clients = {
            # Its defaults: delete after delivery, retrieve with TOP n 99999999.
            "fetchmail": (lambda port, direct: fetchmail_run(port, tmp, keep=direct,
                                                             args=["--uidl"] if direct else []),
                          True, rb"TOP \d+ 99999999\r\n", None),
            "fetchmail --uidl": (lambda port, direct: fetchmail_run(port, tmp, args=["--uidl"]),
                                 False, rb"(?s)UIDL\r\n.*TOP \d+ 99999999\r\n", None),
            "poplib retr": (lambda port, direct: poplib_fetch(port, numbers),
                            False, rb"RETR 10\r\n", None),
            "poplib top": (lambda port, direct: poplib_top(port, numbers),
                           False, rb"TOP 10 99999999\r\n", None),
            # Dovecot's stronger mechanisms would come first.
            "curl": (lambda port, direct: {n: curl(port, tmp, n, "--login-options", "AUTH=PLAIN")
                                           for n in numbers},
                     False, rb"(?s)AUTH PLAIN.*RETR 10\r\n", None),
            "curl TOP": (lambda port, direct: {n: curl(port, tmp, "", "-X", "TOP %d 100000" % n)
                                               for n in numbers},
                         False, rb"TOP 10 100000\r\n", None),
            "mpop": (lambda port, direct: mpop_fetch(port, tmp, pipelining="on"),
                     False, rb"RETR 1\r\nRETR 2\r\n", None),
            "getmail6": (lambda port, direct: getmail_fetch(port, tmp),
                         False, rb"RETR 10\r\n", body),
        }
        for name, (fetch, deletes, route, compare) in clients.items():
            with self.subTest(client=name):
                direct = fetch(self.dovecot.port, True)
                proxy, _ = self.proxy()
                relay = self.client_relay(proxy)
                try:
                    proxied = fetch(relay.port, False)
                    left = self.dovecot.stat()
                finally:
                    if deletes:
                        self.dovecot.reset_mailbox()
                self.assertEqual((0, 0) if deletes else self.mailbox, left,
                                 "%s: the mailbox afterwards" % name)
                self.assertRegex(self.sent(relay), route, "%s took another route" % name)
                self.assert_delivered(direct, proxied, name, compare or (lambda m: m))


def curl(port, folder, n, *args, timeout=60):
    """What curl writes for pop3://127.0.0.1:port/n with args (e.g. -X 'TOP 3 100000')."""
    out = os.path.join(folder, "curl-%d-%s.out" % (port, n))
    subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", str(timeout),
                    "-u", "%s:%s" % (USER, PASSWORD), "-o", out] + list(args)
                   + ["pop3://127.0.0.1:%d/%s" % (port, n)],
                   check=True, timeout=timeout + 10, stdin=subprocess.DEVNULL)
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    return data


def poplib_top(port, numbers, timeout=60):
    """{n: message} from poplib's TOP n 99999999."""
    p = poplib.POP3("127.0.0.1", port, timeout=timeout)
    try:
        p.user(USER)
        p.pass_(PASSWORD)
        out = {n: b"\r\n".join(p.top(n, 99999999)[1]) + b"\r\n" for n in numbers}
        p.quit()
        return out
    finally:
        p.close()


def planting_server(planted, real):
    """Answers NOOP with "+OK" and, in the same write, planted (a reply nobody asked for), and
    RETR with real."""
    return pop3_script({b"NOOP": b"+OK\r\n" + planted, b"RETR": real}, greeting=b"+OK planting\r\n")


def capa_server(capabilities):
    """Answers CAPA with USER, TOP and capabilities."""
    return pop3_script({b"CAPA": b"+OK\r\nUSER\r\nTOP\r\n" + capabilities + b".\r\n"})


if __name__ == "__main__":
    main()

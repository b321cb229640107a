#!/usr/bin/env python3
"""Clients that pipeline: several commands in one segment. The proxy offers PIPELINING as
Dovecot does and hands pipelined commands on as they come; every reply must still reach the
client as Dovecot sent it, and every RETR, wherever it stands in a pipeline, must be scanned."""
import base64
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (EICAR, INFECTED, PASSWORD, USER, Pop3Raw, ProxyTestCase, _header, main,
                     mpop_fetch)


class Pipelining(ProxyTestCase):

    def transcript(self, port, batch):
        """Everything the server side answers to batch and a QUIT sent in one segment."""
        c = Pop3Raw(port, timeout=15).login()
        c.sock.sendall(batch + b"QUIT\r\n")
        data = c.read_to_eof()
        c.close()
        return data

    def assert_same_replies(self, batch):
        proxy = self.start_proxy()
        direct = self.transcript(self.dovecot.port, batch)
        through = self.transcript(proxy.port, batch)
        self.assertTrue(direct == through, "%r: %d bytes through the proxy, %d expected; ends %r"
                        % (batch, len(through), len(direct), through[-40:]))

    def test_capabilities_offer_pipelining_as_the_server_does(self):
        direct = self.transcript(self.dovecot.port, b"CAPA\r\n")
        self.assertIn(b"\r\nPIPELINING\r\n", direct, "Dovecot advertises PIPELINING")
        self.assertEqual(direct, self.transcript(self.start_proxy().port, b"CAPA\r\n"))
        # Turned off, the proxy takes it out and hands on one command at a time.
        through = self.transcript(self.start_proxy("--pipelining", "off").port, b"CAPA\r\n")
        self.assertEqual(direct.replace(b"PIPELINING\r\n", b""), through)

    def test_commands_without_retrieval(self):
        self.assert_same_replies(b"CAPA\r\nSTAT\r\nLIST\r\nUIDL\r\nLIST 2\r\nUIDL 3\r\n"
                                 b"TOP 1 0\r\nTOP 3 2\r\nTOP 5 0\r\nNOOP\r\nRSET\r\n")

    def test_retr_behind_another_command_is_scanned(self):
        proxy = self.start_proxy()
        for batch in (b"NOOP\r\nRETR %d\r\n", b"CAPA\r\nRETR 1\r\nRETR %d\r\n",
                      b"CAPA\r\nSTAT\r\nRETR 4\r\nLIST\r\nRETR %d\r\nTOP %d 3\r\n"):
            with self.subTest(batch=batch):
                through = self.transcript(proxy.port, batch.replace(b"%d", b"%d" % INFECTED))
                self.assertFalse(EICAR in through, "the EICAR message passed unscanned")

    def test_replies_behind_a_message_reach_the_client(self):
        self.assert_same_replies(b"RETR 1\r\nSTAT\r\nRETR 4\r\n")
        self.assert_same_replies(b"RETR 2\r\nRETR 4\r\nNOOP\r\n")
        # Once the server has offered PIPELINING the proxy pipelines: the same replies.
        self.assert_same_replies(b"CAPA\r\nRETR 1\r\nDELE 1\r\nRETR 2\r\nTOP 4 0\r\nRETR 4\r\nRSET\r\n")
        self.assert_same_replies(b"CAPA\r\nSTAT\r\nRETR 1\r\nLIST\r\nRETR 9\r\nRETR 2\r\nUIDL\r\n")

    def test_refusals_keep_their_place_among_pipelined_replies(self):
        proxy = self.start_proxy()
        through = self.transcript(proxy.port, b"CAPA\r\nRETR 1\r\nXTND\r\nRETR 2\r\nSTLS\r\nNOOP\r\n")
        replies = re.findall(rb"(?m)^(?:\+OK|-ERR)[^\r\n]*", through)
        self.assertTrue(replies[0].startswith(b"+OK"))   # CAPA
        self.assertTrue(replies[1].startswith(b"+OK"))   # RETR 1
        self.assertEqual(replies[2], b"-ERR Command not available through this proxy")
        self.assertTrue(replies[3].startswith(b"+OK"))   # RETR 2
        self.assertEqual(replies[4], b"-ERR STLS is not available through this proxy")

    def test_sasl_exchange_in_one_segment(self):
        def exchange(port):
            c = Pop3Raw(port, timeout=15)
            response = base64.b64encode(b"\0" + USER.encode() + b"\0" + PASSWORD.encode())
            c.sock.sendall(b"CAPA\r\nNOOP\r\nAUTH PLAIN\r\n" + response + b"\r\nSTAT\r\nRETR 1\r\nQUIT\r\n")
            data = c.read_to_eof()
            c.close()
            return data
        direct = exchange(self.dovecot.port)
        self.assertIn(b"+OK Logged in", direct)
        self.assertEqual(direct, exchange(self.start_proxy().port))


# ---- a thousand small messages, some infected ------------------------------------------------

COUNT = 1000
INFECTED_AT = (7, 500, 999)


def parse_replies(wire):
    """The replies in wire, in order: a status line alone, or with its lines up to '.' CR LF
    when it is positive and multi_line says so for its place."""
    replies, at = [], 0
    while at < len(wire):
        end = wire.index(b"\r\n", at) + 2
        if wire.startswith(b"+OK", at) and parse_replies.multi_line(len(replies)):
            end = wire.index(b"\r\n.\r\n", end - 2) + 5
        replies.append(wire[at:end])
        at = end
    return replies


class ThousandMessages(ProxyTestCase):
    """Every retrieval of a long pipeline is scanned: one retr line each, clean messages byte
    for byte as Dovecot sends them, the infected ones replaced."""

    @classmethod
    def make_mailbox(cls):
        mail = []
        for n in range(1, COUNT + 1):
            body = (EICAR + b"\r\n") if n in INFECTED_AT else (b"message %d\r\n.dot line\r\n" % n)
            mail.append(_header(n % 60, b"m%d" % n) + b"Content-Type: text/plain\r\n\r\n" + body)
        return mail

    def pipelined_fetch(self, port):
        """Greeting aside, the replies to USER, PASS, CAPA, every RETR and QUIT, all sent at once."""
        c = Pop3Raw(port, timeout=60)
        c.sock.sendall(b"USER %s\r\nPASS %s\r\nCAPA\r\n" % (USER.encode(), PASSWORD.encode())
                       + b"".join(b"RETR %d\r\n" % n for n in range(1, COUNT + 1)) + b"QUIT\r\n")
        wire = c.read_to_eof()
        c.close()
        parse_replies.multi_line = lambda i: 2 <= i < 3 + COUNT
        replies = parse_replies(wire)
        self.assertEqual(len(replies), 4 + COUNT, wire[-200:])
        return replies[3:3 + COUNT]

    def assert_scanned(self, proxy, got, notice_check):
        lines = proxy.wait_retrievals(COUNT, timeout=60)
        self.assertEqual(len(lines), COUNT)
        self.assertEqual(sorted(int(l["msg"]) for l in lines), list(range(1, COUNT + 1)))
        for l in lines:
            infected = int(l["msg"]) in INFECTED_AT
            self.assertEqual(l["verdict"].startswith("infected"), infected, l)
            if not infected:
                self.assertEqual(l["verdict"], "clean", l)
        for n in range(1, COUNT + 1):
            if n in INFECTED_AT:
                notice_check(n, got[n])

    def test_a_raw_client_pipelining_a_thousand_retrievals(self):
        direct = self.pipelined_fetch(self.dovecot.port)
        proxy = self.start_proxy()
        through = self.pipelined_fetch(proxy.port)
        for n in range(1, COUNT + 1):
            if n not in INFECTED_AT:
                self.assertTrue(direct[n - 1] == through[n - 1], "RETR %d differs" % n)
        self.assert_scanned(proxy, dict(enumerate(through, 1)),
                            lambda n, reply: self.assertFalse(EICAR in reply, n))

    def test_mpop_pipelines_through_the_proxy(self):
        # auto: mpop pipelines only when the server's capabilities offer it.
        direct = mpop_fetch(self.dovecot.port, self.tmp, pipelining="auto", timeout=60)
        proxy = self.start_proxy()
        got = mpop_fetch(proxy.port, self.tmp, pipelining="auto", timeout=60)
        self.assertEqual(len(got), COUNT)
        for n in range(1, COUNT + 1):
            if n not in INFECTED_AT:
                self.assertTrue(got[n] == direct[n], "message %d differs" % n)
        self.assert_scanned(proxy, got, lambda n, m: self.assertFalse(EICAR in m, n))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Clients that pipeline: several commands in one segment. The proxy takes PIPELINING out of
the capability list and hands on one command at a time; every reply must still reach the
client as Dovecot sent it, and a RETR behind another command must be scanned like any other."""
import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import EICAR, INFECTED, PASSWORD, USER, Pop3Raw, ProxyTestCase, main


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
        # The one change the proxy makes: no PIPELINING in the reply to CAPA.
        expected = direct.replace(b"\r\nPIPELINING\r\n", b"\r\n")
        self.assertTrue(expected == through, "%r: %d bytes through the proxy, %d expected; ends %r"
                        % (batch, len(through), len(expected), through[-40:]))

    def test_capabilities_lose_only_pipelining(self):
        direct = self.transcript(self.dovecot.port, b"CAPA\r\n")
        self.assertIn(b"\r\nPIPELINING\r\n", direct, "Dovecot advertises PIPELINING")
        through = self.transcript(self.start_proxy().port, b"CAPA\r\n")
        self.assertNotIn(b"PIPELINING", through)
        self.assertEqual(direct.replace(b"PIPELINING\r\n", b""), through)

    def test_commands_without_retrieval(self):
        self.assert_same_replies(b"CAPA\r\nSTAT\r\nLIST\r\nUIDL\r\nLIST 2\r\nUIDL 3\r\n"
                                 b"TOP 1 0\r\nTOP 3 2\r\nTOP 5 0\r\nNOOP\r\nRSET\r\n")

    def test_retr_behind_another_command_is_scanned(self):
        proxy = self.start_proxy()
        through = self.transcript(proxy.port, b"NOOP\r\nRETR %d\r\n" % INFECTED)
        self.assertFalse(EICAR in through, "the EICAR message passed unscanned")

    def test_replies_behind_a_message_reach_the_client(self):
        self.assert_same_replies(b"RETR 1\r\nSTAT\r\nRETR 4\r\n")
        self.assert_same_replies(b"RETR 2\r\nRETR 4\r\nNOOP\r\n")

    def test_sasl_exchange_in_one_segment(self):
        def exchange(port):
            c = Pop3Raw(port, timeout=15)
            response = base64.b64encode(b"\0" + USER.encode() + b"\0" + PASSWORD.encode())
            c.sock.sendall(b"AUTH PLAIN\r\n" + response + b"\r\nSTAT\r\nQUIT\r\n")
            data = c.read_to_eof()
            c.close()
            return data
        direct = exchange(self.dovecot.port)
        self.assertIn(b"+OK Logged in", direct)
        self.assertEqual(direct, exchange(self.start_proxy().port))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Clients that pipeline (Dovecot advertises PIPELINING): several commands in one segment.
Every reply must reach the client as Dovecot sent it, and a RETR behind another command must
be scanned like any other."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import EICAR, INFECTED, Pop3Raw, ProxyTestCase, main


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
        self.assertTrue(direct == through, "%r: %d bytes through the proxy, %d direct; ends %r"
                        % (batch, len(through), len(direct), through[-40:]))

    def test_commands_without_retrieval(self):
        self.assert_same_replies(b"CAPA\r\nSTAT\r\nLIST\r\nUIDL\r\nLIST 2\r\nUIDL 3\r\n"
                                 b"TOP 1 0\r\nTOP 3 2\r\nTOP 5 0\r\nNOOP\r\nRSET\r\n")

    @unittest.expectedFailure   # the plug-in looks for RETR at the start of a segment only
    def test_retr_behind_another_command_is_scanned(self):
        proxy = self.start_proxy()
        through = self.transcript(proxy.port, b"NOOP\r\nRETR %d\r\n" % INFECTED)
        self.assertFalse(EICAR in through, "the EICAR message passed unscanned")

    @unittest.expectedFailure   # bytes behind a message's last line in one segment are lost
    def test_replies_behind_a_message_reach_the_client(self):
        self.assert_same_replies(b"RETR 1\r\nSTAT\r\nRETR 4\r\n")


if __name__ == "__main__":
    main()

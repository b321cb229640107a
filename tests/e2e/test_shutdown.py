#!/usr/bin/env python3
"""SIGTERM while clients are connected, waiting for a scan or in the middle of a large message:
each client gets "-ERR Server Unavailable", the server gets RSET and QUIT, nothing is deleted,
and the proxy exits cleanly."""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (KEEPALIVE_LINE, SHUTDOWN_LINE, Pop3Raw, ProxyTestCase, Relay, main,
                     run_threads, wait_until, write_script)


class Shutdown(ProxyTestCase):

    def test_sigterm_during_transfers(self):
        uidl_before = self.dovecot.uidl()
        relay = Relay(self.dovecot.port)
        self.addCleanup(relay.close)
        self.addCleanup(self.dovecot.reset_mailbox)   # should a deletion get through after all
        scanner = write_script(os.path.join(self.tmp, "slow-scan.sh"),
                               '#!/bin/sh\ngrep -q "^Subject: plain" "$1" && sleep 3\nexit 0\n')
        proxy = self.start_proxy("--scanner", "command", "--scanner-command", scanner,
                                 "--scan-timeout", "30", upstream=relay.port, keep_alive_ms=300)

        scanning = Pop3Raw(proxy.port, timeout=30).login()   # waits for its scan
        scanning.ok("DELE 2")
        scanning.send("RETR 1")
        self.assertTrue(scanning.line().startswith(b"+OK"))
        self.assertEqual(KEEPALIVE_LINE, scanning.line())
        idle = Pop3Raw(proxy.port, timeout=30).login()       # has deleted, does nothing
        idle.ok("DELE 4")
        reading = Pop3Raw(proxy.port, timeout=30).login()    # stops reading a large message
        reading.send("RETR 3")
        self.assertTrue(reading.line().startswith(b"+OK"))
        reading.file.read(100000)
        greeted = Pop3Raw(proxy.port, timeout=30)            # not even logged in
        clients = [scanning, idle, reading, greeted]

        proxy.process.send_signal(signal.SIGTERM)
        tails = run_threads([c.read_to_eof for c in clients], 60)
        for name, tail in zip(("scanning", "idle", "reading", "greeted"), tails):
            if isinstance(tail, BaseException):
                raise tail
            self.assertTrue(tail.endswith(SHUTDOWN_LINE), "%s client got %r" % (name, tail[-60:]))
        for c in clients:
            c.close()
        self.assertEqual(0, proxy.process.wait(30), "the proxy exits after the shutdown")

        wait_until(lambda: all(r.endswith(b"RSET\r\nQUIT\r\n") for r in relay.records()), 10,
                   what="RSET and QUIT on every server connection")
        self.assertEqual(len(clients), len(relay.records()))
        self.assertEqual(uidl_before, self.dovecot.uidl(), "no message was deleted")


if __name__ == "__main__":
    main()

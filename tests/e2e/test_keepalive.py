#!/usr/bin/env python3
"""A scan that takes 5 s, clients that give up after 3 s of silence: the keep-alive lines carry
them through, and the slow scan does not hold up another connection meanwhile."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Pop3Raw, ProxyTestCase, fetchmail_fetch, main, poplib_fetch,
                     run_threads, strip_leading_keepalive, write_script)

SCAN_S = 5
CLIENT_TIMEOUT_S = 3
KEEP_ALIVE_MS = 1000
SLOW = 1   # only this message takes long to scan


class SlowScan(ProxyTestCase):

    def test_keep_alive_carries_clients_through_a_slow_scan(self):
        scanner = write_script(os.path.join(self.tmp, "slow-scan.sh"),
                               '#!/bin/sh\n# Takes %d s over the plain message; finds nothing.\n'
                               'grep -q "^Subject: plain" "$1" && sleep %d\nexit 0\n'
                               % (SCAN_S, SCAN_S))
        proxy = self.start_proxy("--scanner", "command", "--scanner-command", scanner,
                                 "--scan-timeout", "30", keep_alive_ms=KEEP_ALIVE_MS)
        direct = poplib_fetch(self.dovecot.port, [SLOW])[SLOW]
        direct_all = fetchmail_fetch(self.dovecot.port, self.tmp)

        def timed(f):
            started = time.monotonic()
            return f(), time.monotonic() - started

        def quick():
            time.sleep(1)   # while the slow scan runs
            c = Pop3Raw(proxy.port, timeout=CLIENT_TIMEOUT_S).login()
            for n in (2, 4):
                self.assert_clean_delivery(c.retr(n), n)
            c.quit()

        results = run_threads([
            lambda: timed(lambda: poplib_fetch(proxy.port, [SLOW], timeout=CLIENT_TIMEOUT_S)),
            lambda: fetchmail_fetch(proxy.port, self.tmp, timeout=CLIENT_TIMEOUT_S),
            lambda: timed(quick),
        ], 120)
        for r in results:
            if isinstance(r, BaseException):
                raise r
        (popped, slow_s), fetched, (_, quick_s) = results

        self.assertGreaterEqual(slow_s, SCAN_S)
        lines, message = strip_leading_keepalive(popped[SLOW])
        self.assertEqual(direct, message)
        # One line a second while the message is held: about five, generous on a busy machine.
        self.assertGreaterEqual(lines, SCAN_S - 2)
        self.assertLessEqual(lines, SCAN_S + 2)

        # This scanner finds nothing, so every message arrives, the EICAR one too.
        self.assertEqual(set(direct_all), set(fetched))
        for n, original in direct_all.items():
            _, message = strip_leading_keepalive(fetched[n])
            self.assertTrue(original == message, "message %d through fetchmail" % n)

        self.assertLess(quick_s, SCAN_S - 1, "another connection waited for the slow scan")


if __name__ == "__main__":
    main()

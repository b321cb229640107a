#!/usr/bin/env python3
"""Fifty clients at once, each retrieving every small message and some the large one."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (INFECTED, Pop3Raw, ProxyTestCase, main, run_threads, split_keepalive,
                     unstuff)

CLIENTS = 50
LARGE_EVERY = 10   # every tenth client also retrieves the 20 MiB message


class Concurrency(ProxyTestCase):

    def test_fifty_concurrent_clients(self):
        # Every client comes from 127.0.0.1.
        proxy = self.start_proxy("--max-connections", str(2 * CLIENTS), "--max-connections-per-ip", str(2 * CLIENTS),
                                 keep_alive_ms=200)
        for n in range(1, 6):
            self.direct_wire(n)   # fetched before the threads start

        def client(i):
            numbers = [1, 2, 4, INFECTED] + ([3] if i % LARGE_EVERY == 0 else [])
            c = Pop3Raw(proxy.port, timeout=120).login()
            replies = {n: c.retr(n) for n in numbers}
            c.quit()
            for n, wire in replies.items():
                if n == INFECTED:
                    self.assert_notice(unstuff(split_keepalive(wire)[2]), self.mail[n - 1])
                else:
                    self.assert_clean_delivery(wire, n)
            return len(numbers)

        results = run_threads([lambda i=i: client(i) for i in range(CLIENTS)], 240)
        errors = [r for r in results if isinstance(r, BaseException)]
        self.assertEqual([], errors[:3], "%d of %d clients failed" % (len(errors), CLIENTS))
        retrievals = proxy.wait_retrievals(sum(results))
        self.assertEqual(sum(results), len(retrievals))
        self.assertEqual(CLIENTS, len({r["conn"] for r in retrievals}))


if __name__ == "__main__":
    main()

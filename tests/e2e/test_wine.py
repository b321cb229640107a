#!/usr/bin/env python3
"""The Windows build: pop3-proxy.exe with pop3handler.dll under Wine, in front of the same kind
of Dovecot. Skipped when the Windows proxy was not built."""
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (CLEAN, INFECTED, Pop3Raw, ProxyTestCase, main, proxy_binary,
                     split_keepalive, unstuff)


def windows_path(path):
    """How a Windows program under Wine names a Linux path (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WindowsProxy(ProxyTestCase):

    @classmethod
    def setUpClass(cls):
        if not proxy_binary().endswith(".exe") or not os.path.exists(proxy_binary()):
            raise unittest.SkipTest("no Windows proxy built")
        super().setUpClass()

    def test_clean_mail_arrives_unchanged_and_eicar_is_replaced(self):
        # Wine turns SIGINT into the console's Ctrl+C, the Windows form of the stop request.
        proxy = self.start_proxy(memory_limit_kb=65536, keep_alive_ms=200, wrapper="wine",
                                 path_for_proxy=windows_path, start_timeout=120,
                                 stop_signal=signal.SIGINT)
        c = Pop3Raw(proxy.port).login()
        replies = {n: c.retr(n) for n in range(1, 6)}
        c.quit()
        for n in CLEAN:
            self.assert_clean_delivery(replies[n], n)
        self.assert_notice(unstuff(split_keepalive(replies[INFECTED])[2]), self.mail[INFECTED - 1])
        verdicts = {int(r["msg"]): r["verdict"] for r in proxy.wait_retrievals(5)}
        self.assertEqual({1: "clean", 2: "clean", 3: "clean", 4: "clean"},
                         {n: v for n, v in verdicts.items() if n != INFECTED})
        self.assertTrue(verdicts[INFECTED].startswith("infected:"))


if __name__ == "__main__":
    main()

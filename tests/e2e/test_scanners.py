#!/usr/bin/env python3
"""The EICAR message is replaced by the notice with every scanner backend, and clean mail
passes each of them unchanged: builtin, command (clamscan) and clamd (Unix socket and TCP)."""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (INFECTED, Clamd, Pop3Raw, ProxyTestCase, main, make_clamdb, split_keepalive,
                     unstuff)


class Backends(ProxyTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.database = make_clamdb(os.path.join(cls.tmp, "clamdb"))
        try:
            cls.clamd = Clamd(os.path.join(cls.tmp, "clamd"), cls.database)
        except BaseException:
            cls.tearDownClass()
            raise
        cls.peers.append(cls.clamd)

    def backends(self):
        clamscan = shutil.which("clamscan")
        return {
            "builtin": ["--scanner", "builtin"],
            "command": ["--scanner", "command", "--scanner-command", clamscan,
                        "--scanner-arg", "--no-summary", "--scanner-arg", "-d",
                        "--scanner-arg", self.database],
            "clamd-unix": ["--scanner", "clamd", "--clamd", "unix:" + self.clamd.socket_path],
            "clamd-tcp": ["--scanner", "clamd", "--clamd", "tcp:127.0.0.1:%d" % self.clamd.tcp_port],
        }

    def test_each_backend_replaces_eicar_and_passes_clean_mail(self):
        for name, args in self.backends().items():
            with self.subTest(backend=name):
                proxy = self.start_proxy(*args)
                c = Pop3Raw(proxy.port).login()
                numbers = (1, 2, 3, 4) if name != "clamd-tcp" else (1, 4)
                for n in numbers:
                    self.assert_clean_delivery(c.retr(n), n)
                status, _, rest = split_keepalive(c.retr(INFECTED))
                c.quit()
                self.assertTrue(status.startswith(b"+OK"))
                notice = self.assert_notice(unstuff(rest), self.mail[INFECTED - 1])
                logged = {int(r["msg"]): r["verdict"]
                          for r in proxy.wait_retrievals(len(numbers) + 1)}
                self.assertEqual({n: "clean" for n in numbers},
                                 {n: v for n, v in logged.items() if n != INFECTED})
                self.assertTrue(logged[INFECTED].startswith("infected:"), logged)
                if name.startswith("clamd"):
                    # clamd names what it found: the name reaches the log and the notice.
                    self.assertIn("E2E.Test.EICAR", logged[INFECTED])
                    self.assertIn(b"E2E.Test.EICAR", notice)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A scanner that is down, hangs or fails: the configured policy holds (a notice by default,
the message itself with --on-scan-error pass), a hanging scan ends at the time-out and the
scanner program is killed then."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (Pop3Raw, ProxyTestCase, SilentServer, main, split_keepalive, unstuff,
                     wait_until, write_script)

SCAN_TIMEOUT_S = 2
MESSAGE = 1


def gone(pid):
    """True once pid has ended and been reaped by its parent (a zombie still has /proc/PID)."""
    return not os.path.exists("/proc/%d" % pid)


class ScannerFailures(ProxyTestCase):

    def scanner_cases(self):
        hang = write_script(os.path.join(self.tmp, "hang.sh"),
                            '#!/bin/sh\necho $$ > "%s/hang.pid"\nexec sleep 60\n' % self.tmp)
        fail = write_script(os.path.join(self.tmp, "fail.sh"), "#!/bin/sh\nexit 2\n")
        self.silent = SilentServer(os.path.join(self.tmp, "silent.sock"))
        self.addCleanup(self.silent.close)
        missing_socket = "unix:" + os.path.join(self.tmp, "no-clamd.sock")
        timeout = ["--scan-timeout", str(SCAN_TIMEOUT_S)]
        # name: (scanner options, policy option, the message passes)
        return {
            "clamd down, default policy": (["--scanner", "clamd", "--clamd", missing_socket], [],
                                           False),
            "clamd down, pass": (["--scanner", "clamd", "--clamd", missing_socket],
                                 ["--on-scan-error", "pass"], True),
            "clamd hanging": (["--scanner", "clamd", "--clamd", "unix:" + self.silent.path]
                              + timeout, ["--on-scan-error", "notice"], False),
            "command hanging": (["--scanner", "command", "--scanner-command", hang] + timeout,
                                ["--on-scan-error", "notice"], False),
            "command hanging, pass": (["--scanner", "command", "--scanner-command", hang]
                                      + timeout, ["--on-scan-error", "pass"], True),
            "command fails": (["--scanner", "command", "--scanner-command", fail], [], False),
            "command missing": (["--scanner", "command", "--scanner-command",
                                 os.path.join(self.tmp, "no-such-scanner")], [], False),
        }

    def test_policy_holds_for_every_failure(self):
        for name, (scanner, policy, passes) in self.scanner_cases().items():
            with self.subTest(case=name):
                pid_file = os.path.join(self.tmp, "hang.pid")
                if os.path.exists(pid_file):
                    os.unlink(pid_file)
                proxy = self.start_proxy(*(scanner + policy), keep_alive_ms=500)
                c = Pop3Raw(proxy.port).login()
                started = time.monotonic()
                wire = c.retr(MESSAGE)
                elapsed = time.monotonic() - started
                c.quit()
                if passes:
                    self.assert_clean_delivery(wire, MESSAGE)
                else:
                    _, _, rest = split_keepalive(wire)
                    self.assert_notice(unstuff(rest), self.mail[MESSAGE - 1])
                verdict = proxy.wait_retrievals(1)[0]["verdict"]
                self.assertTrue(verdict.startswith("error"), verdict)
                if "hanging" in name:
                    self.assertLess(elapsed, SCAN_TIMEOUT_S + 10, "the time-out ended the scan")
                if os.path.exists(pid_file):
                    with open(pid_file) as f:
                        pid = int(f.read())
                    wait_until(lambda: gone(pid), 10, what="the hanging scanner to be killed")


if __name__ == "__main__":
    main()

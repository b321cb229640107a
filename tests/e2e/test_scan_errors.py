#!/usr/bin/env python3
"""A scanner that is down, hangs or fails: the configured policy holds (by default the
connection closes before the message ends, so the client keeps nothing and retries later; a
notice, with the original kept in the quarantine, with --on-scan-error notice; the message
itself with --on-scan-error pass), a hanging scan ends at the time-out and the scanner
program is killed then."""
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
        quarantine = ["--on-scan-error", "notice", "--quarantine", os.path.join(self.tmp, "quarantine")]
        # Each scanner fails at start too: the start-up check only warns, so that the scans fail.
        warn = ["--scanner-check", "warn"]
        # name: (scanner options, policy options, what the client gets)
        return {
            "clamd down, default policy": (["--scanner", "clamd", "--clamd", missing_socket] + warn, [],
                                           "nothing"),
            "clamd down, pass": (["--scanner", "clamd", "--clamd", missing_socket] + warn,
                                 ["--on-scan-error", "pass"], "message"),
            "clamd hanging": (["--scanner", "clamd", "--clamd", "unix:" + self.silent.path]
                              + timeout + warn, quarantine, "notice"),
            "command hanging": (["--scanner", "command", "--scanner-command", hang] + timeout,
                                quarantine, "notice"),
            "command hanging, pass": (["--scanner", "command", "--scanner-command", hang]
                                      + timeout, ["--on-scan-error", "pass"], "message"),
            "command fails": (["--scanner", "command", "--scanner-command", fail], [], "nothing"),
            "command missing": (["--scanner", "command", "--scanner-command",
                                 os.path.join(self.tmp, "no-such-scanner")] + warn,
                                quarantine, "notice"),
        }

    def test_policy_holds_for_every_failure(self):
        for name, (scanner, policy, gets) in self.scanner_cases().items():
            with self.subTest(case=name):
                pid_file = os.path.join(self.tmp, "hang.pid")
                if os.path.exists(pid_file):
                    os.unlink(pid_file)
                proxy = self.start_proxy(*(scanner + policy), keep_alive_ms=500)
                c = Pop3Raw(proxy.port).login()
                started = time.monotonic()
                if gets == "nothing":
                    # The status line, maybe keep-alive lines, then the connection closes
                    # before the terminator: the client cannot take the reply for a message.
                    c.send("RETR %d" % MESSAGE)
                    wire = c.read_to_eof()
                    self.assertTrue(wire.startswith(b"+OK"), wire[:80])
                    self.assertFalse(wire.endswith(b"\r\n.\r\n"), "the reply must not end")
                    self.assertNotIn(b"\r\n\r\n", wire, "no byte of the message itself")
                else:
                    wire = c.retr(MESSAGE)
                    c.quit()
                elapsed = time.monotonic() - started
                if gets == "message":
                    self.assert_clean_delivery(wire, MESSAGE)
                elif gets == "notice":
                    _, _, rest = split_keepalive(wire)
                    self.assert_notice(unstuff(rest), self.mail[MESSAGE - 1])
                line = proxy.wait_retrievals(1)[0]
                self.assertTrue(line["verdict"].startswith("error"), line)
                if gets == "nothing":
                    self.assertEqual(line.get("action"), "retry-later", line)
                if gets == "notice":
                    kept = os.path.join(self.tmp, "quarantine", line["quarantine"])
                    with open(kept, "rb") as f:
                        self.assertEqual(f.read(), self.mail[MESSAGE - 1], "the original is kept")
                if "hanging" in name:
                    self.assertLess(elapsed, SCAN_TIMEOUT_S + 10, "the time-out ended the scan")
                if os.path.exists(pid_file):
                    with open(pid_file) as f:
                        pid = int(f.read())
                    wait_until(lambda: gone(pid), 10, what="the hanging scanner to be killed")


if __name__ == "__main__":
    main()

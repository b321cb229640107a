#!/usr/bin/env python3
"""Runs pop3-proxy with the plug-in in front of a POP3 server, fetches the mail through it with a
real client and shows what the proxy decided for each message.

Without --upstream a throwaway Dovecot on 127.0.0.1 holds five sample messages (clean, dot lines,
20 MiB, 8-bit, EICAR); the demo then checks every clean one against the server's copy and that
the EICAR one was replaced by a notice. With --upstream the same proxy runs in front of that
server; mail is left on the server. Called by scripts/demo after the build."""
import argparse
import os
import shutil
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True   # nothing of the demo's is left in the source tree
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402


def parse_args():
    a = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    a.add_argument("--build", default=os.path.join(ROOT, "build", "native-release"),
                   help="build folder holding bin/pop3-proxy (default: build/native-release)")
    a.add_argument("--upstream", metavar="HOST:PORT", help="a real POP3 server (plain text)")
    a.add_argument("--user", help="mailbox user on the real server")
    a.add_argument("--password", help="its password")
    a.add_argument("--limit", type=int, default=10,
                   help="with --upstream, fetch at most this many messages (default 10)")
    a.add_argument("--client", choices=("fetchmail", "poplib"), default="fetchmail",
                   help="the client that fetches through the proxy (default fetchmail)")
    a.add_argument("--scanner", choices=("builtin", "command", "clamd"), default="builtin",
                   help="builtin: EICAR finder; command: clamscan; clamd: a throwaway clamd "
                        "(both with a small database of their own)")
    a.add_argument("--memory-limit", type=int, default=65536, metavar="KB",
                   help="larger messages are delivered unscanned (default 65536)")
    a.add_argument("--keep-alive", type=int, default=1000, metavar="MS",
                   help="keep-alive interval (default 1000)")
    o = a.parse_args()
    if o.upstream and not (o.user and o.password):
        a.error("--upstream needs --user and --password")
    return o


def say(text=""):
    print(text, flush=True)


def scanner_options(kind, tmp, peers):
    if kind == "builtin":
        return ["--scanner", "builtin"]
    database = harness.make_clamdb(os.path.join(tmp, "clamdb"))
    if kind == "command":
        return ["--scanner", "command", "--scanner-command", shutil.which("clamscan"),
                "--scanner-arg", "--no-summary", "--scanner-arg", "-d", "--scanner-arg", database]
    clamd = harness.Clamd(os.path.join(tmp, "clamd"), database)
    peers.append(clamd)
    say("clamd (throwaway, database %s) on %s" % (database, clamd.socket_path))
    return ["--scanner", "clamd", "--clamd", "unix:" + clamd.socket_path]


def fetch(o, port, tmp, user, password, count):
    if o.client == "fetchmail":
        return harness.fetchmail_fetch(port, tmp, 120, user, password,
                                       o.limit if o.upstream else 0)
    return harness.poplib_fetch(port, range(1, count + 1), 120, user=user, password=password)


def mailbox_size(o, host, port):
    """Number of messages in the mailbox, asked of the server directly."""
    import poplib
    p = poplib.POP3(host, port, timeout=60)
    try:
        p.user(o.user)
        p.pass_(o.password)
        return p.stat()[0]
    finally:
        p.quit()


def subject(message):
    return (harness.header_value(message, b"Subject") or b"").decode("utf-8", "replace")[:24]


def show(rows):
    say()
    say("%3s  %-24s %12s %12s %10s  %-34s %s" % ("#", "subject", "server size", "delivered",
                                                 "keep-alive", "verdict", "result"))
    for r in rows:
        say("%3d  %-24s %12s %12d %10d  %-34s %s" % r)
    say()


def main():
    o = parse_args()
    binary = os.path.join(o.build, "bin", "pop3-proxy")
    if not os.path.exists(binary):
        sys.exit("no proxy at %s: build first (scripts/demo does)" % binary)
    os.environ["KYPH_E2E_PROXY"] = binary
    for name in ("libpop3handler.so", "pop3handler.so"):
        if os.path.exists(os.path.join(o.build, "bin", name)):
            os.environ["KYPH_E2E_PLUGIN"] = os.path.join(o.build, "bin", name)

    harness.clean_up_on_signals()
    tmp = harness.make_temp_folder("pop3-proxy-demo-")
    os.chmod(tmp, 0o755)   # Dovecot's mail user reads the Maildir below it
    peers, proxy = [], None
    try:
        if o.upstream:
            host, _, port = o.upstream.rpartition(":")
            user, password = o.user, o.password
            upstream = o.upstream
            count = min(o.limit, mailbox_size(o, host, int(port)))
            mail = None
            say("real server %s: fetching at most %d messages of %s, leaving them there"
                % (upstream, count, user))
        else:
            mail = harness.messages()
            dovecot = harness.Dovecot(os.path.join(tmp, "dovecot"), mail)
            peers.append(dovecot)
            user, password, upstream, count = harness.USER, harness.PASSWORD, dovecot.port, len(mail)
            say("Dovecot (throwaway) on 127.0.0.1:%d holds %d sample messages for %s"
                % (dovecot.port, count, user))

        options = scanner_options(o.scanner, tmp, peers)
        proxy = harness.Proxy(tmp, upstream, *options, memory_limit_kb=o.memory_limit,
                              keep_alive_ms=o.keep_alive)
        say("pop3-proxy on 127.0.0.1:%d, scanner %s, memory limit %d KB, keep-alive %d ms"
            % (proxy.port, o.scanner, o.memory_limit, o.keep_alive))
        say("%s fetches the mail through the proxy ..." % o.client)
        started = time.monotonic()
        got = fetch(o, proxy.port, tmp, user, password, count)
        say("fetched %d messages in %.1f s" % (len(got), time.monotonic() - started))
        try:
            records = proxy.wait_retrievals(len(got), 15)
        except TimeoutError:
            records = proxy.retrievals()   # the table shows what is missing
        logged = {int(r["msg"]): r for r in records}
        status = proxy.stop()

        rows, bad = [], []
        for n in sorted(got):
            lines, delivered = harness.strip_leading_keepalive(got[n])
            verdict = logged.get(n, {}).get("verdict", "?")
            if mail is None:
                result = "notice" if verdict.startswith(("infected", "error")) else "delivered"
                server_size = logged.get(n, {}).get("size", "?")
            else:
                original = mail[n - 1]
                server_size = str(len(original))
                if delivered == original:
                    result = "identical to the server's copy"
                elif harness.EICAR not in delivered and b"\r\n\r\n" in delivered:
                    result = "replaced by a notice"
                else:
                    result = "DIFFERS from the server's copy"
                expected = "replaced by a notice" if harness.EICAR in original else \
                    "identical to the server's copy"
                if result != expected or verdict == "?":
                    bad.append(n)
            rows.append((n, subject(got[n] if mail is None else mail[n - 1]), server_size,
                         len(delivered), lines, verdict, result))
        show(rows)

        for n in sorted(got):
            if logged.get(n, {}).get("verdict", "").startswith(("infected", "error")):
                say("The notice the client received for message %d:" % n)
                text = harness.strip_leading_keepalive(got[n])[1].decode("utf-8", "replace")
                for line in text.splitlines()[:40]:
                    say("  | " + line)
                say()
        say("The proxy's log lines for the retrievals:")
        for line in proxy.log().splitlines():
            if " retr " in " %s " % line or line.startswith("retr "):
                say("  " + line)
        say()
        if status != 0:
            bad.append("proxy exit %s" % status)
        if proxy.spool_files():
            bad.append("spool not empty")
        if bad:
            say("demo FAILED: %s" % bad)
            return 1
        say("demo passed: %d messages fetched through the proxy" % len(got))
        return 0
    finally:
        if proxy:
            proxy.stop()
        for peer in reversed(peers):
            peer.stop()
        harness.remove_temp_folder(tmp)


if __name__ == "__main__":
    sys.exit(main())

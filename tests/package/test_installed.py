#!/usr/bin/env python3
"""The Debian package as installed (scripts/test-package.sh installs it first): its user,
folders, conffile and manual page; --check-config on the packaged file and on broken ones;
and the installed proxy run the way the unit's ExecStart= runs it, as the package's user,
in front of a throwaway Dovecot with clamd, one clean and one EICAR retrieval, its metrics
against the alerting rules, and a reload through the unit's ExecReload= lines."""
import grp
import os
import pwd
import re
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import unittest
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "host"))
import manual_page_test
from harness import (EICAR, Clamd, Dovecot, Process, free_port, main, make_clamdb, make_temp_folder,
                     messages, poplib_fetch, remove_temp_folder, wait_until)

PROXY = "/usr/sbin/pop3-proxy"
CONF = "/etc/pop3-proxy/pop3-proxy.toml"
UNIT = "/lib/systemd/system/pop3-proxy.service"
SPOOL = "/var/spool/pop3-proxy"
STATE = "/var/lib/pop3-proxy"
ACCOUNT = "pop3-proxy"
RULES = os.path.join(SOURCE, "packaging", "prometheus", "pop3-proxy.rules.yml")
# The unit's limit on descriptors (LimitNOFILE=65536), as far as this machine allows.
UNIT_NOFILE = min(65536, resource.getrlimit(resource.RLIMIT_NOFILE)[1])


def as_account(argv, nofile=UNIT_NOFILE):
    """argv run as the package's user, with the unit's descriptor limit and umask."""
    return (["prlimit", "--nofile=%d:%d" % (nofile, nofile), "setpriv", "--reuid=" + ACCOUNT,
             "--regid=" + ACCOUNT, "--init-groups", "sh", "-c", 'umask 077; exec "$@"', "sh"] + list(argv))


def unit_commands(key):
    """The command lines of the installed unit's KEY= lines, in order."""
    with open(UNIT) as f:
        return [shlex.split(line.split("=", 1)[1]) for line in f if line.startswith(key + "=")]


def check(config_args, nofile=UNIT_NOFILE):
    run = subprocess.run(as_account([PROXY, "--check-config"] + config_args, nofile), capture_output=True,
                         text=True, timeout=60)
    return run.returncode, run.stdout + run.stderr


# The line a start, and a check, of a configuration without a spool gives: which folder
# the default spool is, and why.
SPOOL_DEFAULT = re.compile(r"(?m)^\S+ notice spool-default folder=.*\n")


def without_spool_default(out):
    """out less its one spool-default line; AssertionError when there is none."""
    rest, count = SPOOL_DEFAULT.subn("", out)
    if count != 1:
        raise AssertionError("no spool-default line (the packaged file names no spool):\n" + out)
    return rest


def chown_to_account(path):
    os.chown(path, pwd.getpwnam(ACCOUNT).pw_uid, grp.getgrnam(ACCOUNT).gr_gid)


RUNTIME = "/run/pop3-proxy"
# What the unit's RuntimeDirectory= and StateDirectory= hand the proxy, which systemd would.
UNIT_FOLDERS = ["env", "RUNTIME_DIRECTORY=" + RUNTIME, "STATE_DIRECTORY=%s:%s/quarantine" % (STATE, STATE)]


def make_runtime_directory():
    """The unit's RuntimeDirectory= (RuntimeDirectoryMode=0700), which systemd would make."""
    os.makedirs(RUNTIME, exist_ok=True)
    chown_to_account(RUNTIME)
    os.chmod(RUNTIME, 0o700)


def make_state_directory():
    """The unit's StateDirectory= (the quarantine's parent), which systemd would make."""
    os.makedirs(os.path.join(STATE, "quarantine"), exist_ok=True)
    for path in (STATE, os.path.join(STATE, "quarantine")):
        chown_to_account(path)
        os.chmod(path, 0o700)


class Package(unittest.TestCase):
    """What the package put on the machine."""

    def test_user_folders_conffile_and_version(self):
        account = pwd.getpwnam(ACCOUNT)
        self.assertNotEqual(0, account.pw_uid)
        self.assertTrue(account.pw_shell.endswith("nologin"))
        info = os.lstat(SPOOL)
        self.assertEqual((account.pw_uid, 0o700), (info.st_uid, stat.S_IMODE(info.st_mode)))
        conffiles = subprocess.run(["dpkg-query", "-W", "-f=${Conffiles}", "pop3-proxy"], capture_output=True,
                                   text=True, check=True).stdout
        self.assertIn(CONF, conffiles)
        self.assertTrue(os.path.exists("/usr/lib/pop3-proxy/libpop3handler.so"))
        version = subprocess.run([PROXY, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(0, version.returncode)
        self.assertRegex(version.stdout, r"(?m)^pop3-proxy \d+\.\d+")
        self.assertRegex(version.stdout, r"(?m)^plug-in libpop3handler \d+\.\d+")
        # The package's version is the project's (debian/changelog follows CMakeLists.txt).
        packaged = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "pop3-proxy"], capture_output=True,
                                  text=True, check=True).stdout
        self.assertIn("pop3-proxy %s\n" % packaged.split("-")[0], version.stdout)

    def test_the_installed_unit_verifies(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is not installed")
        run = subprocess.run([analyze, "verify", "--man=no", UNIT], capture_output=True, text=True, timeout=60)
        self.assertEqual((0, ""), (run.returncode, (run.stdout + run.stderr).strip()))

    def test_the_manual_renders_and_names_every_setting(self):
        self.assertEqual([], manual_page_test.problems(PROXY, "/usr/share/man/man8/pop3-proxy.8.gz"))


class CheckConfig(unittest.TestCase):
    """--check-config as the package's user, as the unit's ExecReload= runs it."""

    @classmethod
    def setUpClass(cls):
        cls.folder = make_temp_folder("kyph-package-")
        os.chmod(cls.folder, 0o755)
        make_state_directory()
        cls.clamd = Clamd(os.path.join(cls.folder, "clamd"), make_clamdb(os.path.join(cls.folder, "db")))
        cls.clamd_flag = ["--clamd", "tcp:127.0.0.1:%d" % cls.clamd.tcp_port]
        with open(CONF) as f:
            cls.packaged = f.read()
        # Two key pairs: a certificate with its own key, and a key of another.
        for name in ("a", "b"):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-subj", "/CN=%s.test" % name, "-days", "2",
                            "-keyout", os.path.join(cls.folder, name + ".key"),
                            "-out", os.path.join(cls.folder, name + ".pem")], check=True, capture_output=True)
            chown_to_account(os.path.join(cls.folder, name + ".key"))
            os.chmod(os.path.join(cls.folder, name + ".key"), 0o600)
            os.chmod(os.path.join(cls.folder, name + ".pem"), 0o644)

    @classmethod
    def tearDownClass(cls):
        cls.clamd.stop()
        remove_temp_folder(cls.folder)

    def folder_of(self, name, owner_account, mode):
        path = os.path.join(self.folder, name)
        os.makedirs(path, exist_ok=True)
        if owner_account:
            chown_to_account(path)
        os.chmod(path, mode)
        return path

    def write(self, name, text):
        path = os.path.join(self.folder, name + ".toml")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        return path

    def edited(self, **keys):
        """The packaged file with keys set (None: removed); scanner.X keys in [scanner]."""
        text = self.packaged
        for key, value in keys.items():
            bare = key.split("__")[-1]
            new = "" if value is None else "%s = %s" % (bare, value)
            # The key's own line, else its commented example, else a new line.
            line = next((p for p in (re.compile(r"(?m)^%s = .*$" % re.escape(bare)),
                                     re.compile(r"(?m)^# ?%s = .*$" % re.escape(bare))) if p.search(text)), None)
            if line:
                text = line.sub(new, text, count=1)
            elif key.startswith("scanner__"):
                text = text.replace("[scanner]\n", "[scanner]\n%s\n" % new, 1)
            else:
                text = new + "\n" + text
        return text

    def test_the_packaged_file_passes_and_nothing_is_made(self):
        before = sorted(os.listdir(SPOOL))
        code, out = check(["--config", CONF] + self.clamd_flag)
        self.assertEqual((0, "configuration OK\n"), (code, without_spool_default(out)))
        self.assertEqual(before, sorted(os.listdir(SPOOL)))
        # Without a clamd to answer, the same file fails and says what to do.
        code, out = check(["--config", CONF, "--clamd", "unix:%s/none.sock" % self.folder])
        self.assertEqual(2, code, out)
        self.assertIn("start clamd", out)

    def test_a_missing_folder_it_may_make_passes_unmade(self):
        parent = self.folder_of("owned", True, 0o700)
        spool = os.path.join(parent, "spool", "deeper")
        code, out = check(["--config", self.write("missing", self.edited(spool='"%s"' % spool))] + self.clamd_flag)
        self.assertEqual((0, "configuration OK\n"), (code, out))
        self.assertFalse(os.path.exists(os.path.join(parent, "spool")))

    def test_broken_configurations_name_their_fix(self):
        roots = self.folder_of("root-only", False, 0o755)
        group_writable = self.folder_of("group-writable", True, 0o770)
        root_parent = self.folder_of("root-parent", False, 0o755)
        shared_key = os.path.join(self.folder, "shared.key")
        shutil.copy(os.path.join(self.folder, "a.key"), shared_key)
        chown_to_account(shared_key)
        os.chmod(shared_key, 0o644)
        tls = dict(listen_tls='["127.0.0.1:1995"]', tls_cert='"%s/a.pem"' % self.folder)
        cases = [
            # (what, the file's edits, the words of the fix)
            ("out of range", dict(memory_limit_kb="0"), ["must be between 1 and", "--help lists every"]),
            ("unknown key", dict(upstrem='"x:1"'), ["unknown setting 'upstrem'", "put right the setting"]),
            ("not TOML", dict(upstream='"x:1'), ["not-TOML.toml:", "Error while parsing", "put right the setting"]),
            ("notice without a quarantine", dict(quarantine='"none"', scanner__on_error='"notice"'),
             ["cannot go with --quarantine none"]),
            ("key of another certificate", dict(tls, tls_key='"%s/b.key"' % self.folder),
             ["key values mismatch", "tls_key: its own key"]),
            ("key readable by others", dict(tls, tls_key='"%s"' % shared_key), ["chmod 600 " + shared_key]),
            ("spool of another user", dict(spool='"%s"' % roots), ["chown"]),
            ("spool its group can write", dict(spool='"%s"' % group_writable), ["chmod 700 " + group_writable]),
            ("spool under a folder it cannot write", dict(spool='"%s/spool"' % root_parent), ["install -d -m 700"]),
            ("no such scanner command", dict(scanner__backend='"command"', scanner__command='"/nonexistent/scan"'),
             ["cannot be run", "set scanner.command"]),
            ("clamd not answering", dict(scanner__clamd='"unix:%s/none.sock"' % self.folder), ["start clamd"]),
            ("no such plug-in", dict(plugin='"/nonexistent/libpop3handler.so"'), ["leave plugin unset"]),
        ]
        for what, edits, fixes in cases:
            with self.subTest(what):
                flags = [] if "scanner__clamd" in edits or "scanner__backend" in edits else self.clamd_flag
                code, out = check(["--config", self.write(what.replace(" ", "-"), self.edited(**edits))] + flags)
                self.assertEqual(2, code, out)
                self.assertNotIn("configuration OK", out)
                for fix in fixes:
                    self.assertIn(fix, out)
        # The descriptor limit, and every problem reported at once.
        code, out = check(["--config", self.write("many", self.edited(max_connections="5000", spool='"%s"' % roots,
                                                                      plugin='"/nonexistent/p.so"'))]
                          + self.clamd_flag, nofile=1024)
        self.assertEqual(2, code, out)
        for fix in ("LimitNOFILE=", "chown", "leave plugin unset", "3 problems in the configuration"):
            self.assertIn(fix, out)


class Serve(unittest.TestCase):
    """The installed proxy run as the unit's ExecStart= does, as the package's user."""

    def setUp(self):
        self.folder = make_temp_folder("kyph-package-serve-")
        os.chmod(self.folder, 0o755)
        mail = messages()
        self.clean, self.infected = mail[0], mail[4]
        self.dovecot = Dovecot(os.path.join(self.folder, "dovecot"), [self.clean, self.infected])
        self.clamd = Clamd(os.path.join(self.folder, "clamd"), make_clamdb(os.path.join(self.folder, "db")))
        make_state_directory()
        make_runtime_directory()
        self.proxy = None

    def tearDown(self):
        if self.proxy:
            self.proxy.stop(20)
        self.dovecot.stop()
        self.clamd.stop()
        remove_temp_folder(self.folder)
        shutil.rmtree(RUNTIME, ignore_errors=True)

    def test_a_clean_and_an_eicar_retrieval_metrics_and_a_reload(self):
        self.port, metrics = free_port(), free_port()
        # The unit's own command line, pointed at the test's peers and ports; the log to
        # standard error (no system log here).
        overrides = ["--listen", "127.0.0.1:%d" % self.port, "--upstream", "127.0.0.1:%d" % self.dovecot.port,
                     "--clamd", "tcp:127.0.0.1:%d" % self.clamd.tcp_port, "--metrics", "127.0.0.1:%d" % metrics]
        start = [w if w != "syslog" else "stderr" for w in unit_commands("ExecStart")[0]] + overrides
        self.assertEqual([PROXY, "--config", CONF], start[:3])
        self.proxy = Process(as_account(UNIT_FOLDERS + start), os.path.join(self.folder, "proxy.log"))
        wait_until(lambda: "listening" in self.proxy.log() or not self.proxy.alive(), 30, what="the proxy's start")
        self.assertTrue(self.proxy.alive(), self.proxy.log())
        # The packaged file names no spool: the unit's runtime folder where the worst case
        # fits in it, else the state folder's spool on disk.
        self.assertRegex(self.proxy.log(), r"spool-default folder=(%s|%s/spool)/127\.0\.0\.1-%d store=" %
                         (re.escape(RUNTIME), re.escape(STATE), self.port))
        # The packaged plug-in, found without --plugin.
        self.assertRegex(self.proxy.log(), r'\bstart plugin="?/usr/lib/pop3-proxy/libpop3handler\.so\b')
        with open("/proc/%d/status" % self.proxy.pid) as f:
            status = f.read()
        # The shell and setpriv exec into the proxy: the PID is the proxy's, never root.
        self.assertRegex(status, r"(?m)^Uid:\t%d\t" % pwd.getpwnam(ACCOUNT).pw_uid)

        got = poplib_fetch(self.port, [1, 2])
        self.assertEqual(self.clean, got[1])
        self.assertNotIn(EICAR, got[2])
        self.assertIn(b"E2E.Test.EICAR", got[2])
        wait_until(lambda: len(re.findall(r"\bretr .*verdict=", self.proxy.log())) >= 2, 15, what="two retr lines")
        self.assertRegex(self.proxy.log(), r"retr .*verdict=infected:E2E\.Test\.EICAR")
        self.assertTrue(os.listdir(os.path.join(STATE, "quarantine")), "the original kept in the quarantine")

        # Every metric the alerting rules name is one the proxy serves.
        scraped = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics, timeout=10).read().decode()
        with open(RULES) as f:
            named = set(re.findall(r"\b(pop3_proxy_[a-z_]+)", f.read()))
        self.assertTrue(named)
        self.assertEqual(set(), {n for n in named if not re.search(r"(?m)^%s[{ ]" % n, scraped)})
        self.assertRegex(scraped, r'(?m)^pop3_proxy_retrievals_total\{verdict="infected"\} 1$')

        # systemctl reload: the ExecReload= lines in order, the check first.
        reload = unit_commands("ExecReload")
        self.assertEqual(2, len(reload))
        check_argv = [w if w != "syslog" else "stderr" for w in reload[0]] + overrides
        run = subprocess.run(as_account(UNIT_FOLDERS + check_argv), capture_output=True, text=True, timeout=60)
        self.assertEqual((0, "configuration OK\n"),
                         (run.returncode, without_spool_default(run.stdout + run.stderr)))
        self.assertEqual(["/bin/kill", "-HUP", "$MAINPID"], reload[1])
        self.proxy.send_signal(signal.SIGHUP)
        wait_until(lambda: "reloaded" in self.proxy.log(), 15, what="the reloaded line")
        self.assertEqual(0, self.proxy.stop(20), self.proxy.log())
        self.proxy = None


if __name__ == "__main__":
    if os.geteuid() != 0 or not os.path.exists(PROXY):
        print("needs root and the package installed (scripts/test-package.sh)")
        sys.exit(1)
    main()

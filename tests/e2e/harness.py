"""Shared pieces of the end-to-end tests.

Real peers on loopback (Dovecot, clamd), the proxy under test, POP3 clients
(a raw socket client that sees the exact bytes on the wire, poplib, curl and
fetchmail), a recording relay, and a runner that closes with
'N passed, N failed, N skipped'.

Every process is started here, on 127.0.0.1, on ports chosen at run time, and
ended by its PID; every wait is bounded; every temporary folder is removed.

The proxy comes from the environment: KYPH_E2E_PROXY (the binary), KYPH_E2E_PLUGIN (the
plug-in library) and, for the Windows build, KYPH_E2E_WRAPPER (e.g. "wine").
"""
import getpass
import os
import poplib
import random
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

USER = "alice"
PASSWORD = "secret"
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
KEEPALIVE_LINE = b"Comments:  \r\n"
SHUTDOWN_LINE = b"-ERR Server Unavailable\r\n"
IS_ROOT = os.geteuid() == 0
# Mail processes must not run as root: Dovecot refuses uid 0.
MAIL_UID = 65534 if IS_ROOT else os.getuid()
MAIL_GID = 65534 if IS_ROOT else os.getgid()


# ---- waiting and processes ---------------------------------------------------

def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate until it returns a true value (returned) or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


# What must not outlive the run, should it be cut short by a signal (see main).
LIVE_PROCESSES = set()
TEMP_FOLDERS = set()
MOUNTS = set()


def make_temp_folder(prefix):
    folder = tempfile.mkdtemp(prefix=prefix)
    TEMP_FOLDERS.add(folder)
    return folder


def remove_temp_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)
    TEMP_FOLDERS.discard(folder)


class Process:
    """A child in its own session, output in a log file, ended by its PID."""

    def __init__(self, argv, log_path, env=None, cwd=None):
        self.argv = [str(a) for a in argv]
        self.log_path = log_path
        self._log = open(log_path, "ab")
        self.popen = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=self._log,
                                      stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                      start_new_session=True)
        self.pid = self.popen.pid
        LIVE_PROCESSES.add(self)

    def alive(self):
        return self.popen.poll() is None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def send_signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def wait(self, timeout):
        """The exit status, or None when the process still runs after timeout seconds."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=15, sig=signal.SIGTERM):
        """Ends the process (SIGTERM, then SIGKILL after timeout s); returns its exit status."""
        if self.alive():
            os.kill(self.pid, sig)
            if self.wait(timeout) is None:
                os.kill(self.pid, signal.SIGKILL)
                self.popen.wait(10)
        self._log.close()
        LIVE_PROCESSES.discard(self)
        return self.popen.returncode


# ---- the sample mail ----------------------------------------------------------

def _header(n, subject, extra=b"", id_prefix=b"msg"):
    return (b"From: Bob <bob@example.test>\r\nTo: Alice <alice@example.test>\r\n"
            b"Date: Mon, 01 Jan 2024 00:00:%02d +0000\r\n" % n
            + b"Message-ID: <%s%d@example.test>\r\nSubject: %s\r\n" % (id_prefix, n, subject)
            + b"MIME-Version: 1.0\r\n" + extra)


def make_messages():
    """The five sample messages, CRLF line endings, in mailbox order (numbers 1 to 5)."""
    text = b"Content-Type: text/plain; charset=us-ascii\r\n\r\n"
    plain = _header(1, b"plain") + text + b"Hello Alice,\r\nthis is a small plain message.\r\n"
    # Lines that start with dots, a lone dot and a line that looks like the end of the message.
    dots = _header(2, b"dots") + text + b"\r\n".join([
        b"line before", b".", b"..", b"...", b".hidden", b"..double", b". space", b"", b".",
        b".\r", b"last line"]) + b"\r\n"
    # About 20 MiB of 76-character lines; every 1000th line starts with one or two dots.
    rnd = random.Random(42)
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    pool = [bytes(rnd.choice(alphabet) for _ in range(76)) for _ in range(2000)]
    lines = []
    for i in range(20 * 1024 * 1024 // 78 + 1):
        line = pool[i % 2000]
        if i % 1000 == 1:
            line = b"." + line[1:]
        elif i % 1000 == 2:
            line = b".." + line[2:]
        lines.append(line)
    large = _header(3, b"20 MiB") + text + b"\r\n".join(lines) + b"\r\n"
    # Every byte value but CR and LF, NUL included, and UTF-8 text.
    octets = bytes(b for b in range(256) if b not in (0x0a, 0x0d))
    eight_bit = (_header(4, b"8bit", b"Content-Type: application/octet-stream\r\n"
                                      b"Content-Transfer-Encoding: binary\r\n\r\n")
                 + b"\r\n".join(octets[k:k + 32] for k in range(0, len(octets), 32)) + b"\r\n"
                 + "Grüße, naïve café – UTF-8 text".encode() + b"\r\n")
    eicar = _header(5, b"eicar") + text + EICAR + b"\r\n"
    return [plain, dots, large, eight_bit, eicar]


MESSAGES = None


def messages():
    global MESSAGES
    if MESSAGES is None:
        MESSAGES = make_messages()
    return MESSAGES


CLEAN = (1, 2, 3, 4)
INFECTED = 5


def header_value(message, name):
    """The value of the first header called name (bytes), or None."""
    head = message.split(b"\r\n\r\n", 1)[0]
    m = re.search(rb"(?im)^" + re.escape(name) + rb":[ \t]*(.*?)\r?$", head)
    return m.group(1) if m else None


def make_clamdb(folder):
    """An offline ClamAV database that finds the EICAR test string anywhere in a file."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "e2e.ndb"), "w") as f:
        f.write("E2E.Test.EICAR:0:*:%s\n" % EICAR.hex())
    return folder


# ---- wire helpers -------------------------------------------------------------

def split_keepalive(wire):
    """(status line, number of keep-alive lines right after it, the rest) of a RETR reply."""
    end = wire.find(b"\r\n") + 2
    status, rest = wire[:end], wire[end:]
    count = 0
    while rest.startswith(KEEPALIVE_LINE):
        rest = rest[len(KEEPALIVE_LINE):]
        count += 1
    return status, count, rest


def strip_leading_keepalive(message):
    """(number of keep-alive header lines at the top, the message without them)."""
    count = 0
    while message.startswith(KEEPALIVE_LINE):
        message = message[len(KEEPALIVE_LINE):]
        count += 1
    return count, message


def unstuff(body_wire):
    """The message carried by a multi-line reply body (terminator included), dot-stuffing undone."""
    assert body_wire.endswith(b"\r\n.\r\n") or body_wire == b".\r\n", "reply not terminated"
    lines = body_wire[:-3].split(b"\r\n")[:-1]
    return b"".join((l[1:] if l.startswith(b".") else l) + b"\r\n" for l in lines)


# ---- clients -------------------------------------------------------------------

class Pop3Raw:
    """A POP3 client on a plain socket that keeps every byte as it came."""

    def __init__(self, port, timeout=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        l = self.file.readline(1 << 20)
        if not l:
            raise ConnectionError("connection closed by the peer")
        return l

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def command(self, text):
        self.send(text)
        return self.line()

    def ok(self, text):
        reply = self.command(text)
        if not reply.startswith(b"+OK"):
            raise AssertionError("%s -> %r" % (text, reply))
        return reply

    def login(self, user=USER, password=PASSWORD):
        self.ok("USER " + user)
        self.ok("PASS " + password)
        return self

    def multiline(self, first):
        """The whole reply whose first line is first, up to and including '.' CR LF."""
        wire = bytearray(first)
        if first.startswith(b"+OK"):
            while True:
                l = self.line()
                wire += l
                if l == b".\r\n":
                    break
        return bytes(wire)

    def retr(self, n):
        """The exact bytes of the reply to RETR n, status line and terminator included."""
        return self.multiline(self.command("RETR %d" % n))

    def read_to_eof(self, limit=64 << 20):
        data = bytearray()
        while len(data) < limit:
            chunk = self.file.read1(1 << 16)   # what the reader holds already comes first
            if not chunk:
                break
            data += chunk
        return bytes(data)

    def quit(self):
        try:
            self.command("QUIT")
        finally:
            self.close()

    def close(self):
        self.file.close()
        self.sock.close()


def poplib_fetch(port, numbers, timeout=60, host="127.0.0.1", user=USER, password=PASSWORD):
    """{n: message} as poplib gives it (lines rejoined with CR LF)."""
    return poplib_retrieve(poplib.POP3(host, port, timeout=timeout), numbers, user, password)


def poplib_retrieve(p, numbers, user=USER, password=PASSWORD):
    """Logs in on the poplib client p, retrieves the messages and quits; {n: message}."""
    try:
        p.user(user)
        p.pass_(password)
        out = {}
        for n in numbers:
            _, lines, _ = p.retr(n)
            out[n] = b"\r\n".join(lines) + b"\r\n"
        p.quit()
        return out
    finally:
        p.close()


def curl_fetch(port, n, folder, timeout=120):
    """Message n as curl writes it."""
    out = os.path.join(folder, "curl-%d-%d.eml" % (port, n))
    subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", str(timeout), "-u", "%s:%s" % (USER, PASSWORD),
                    "-o", out, "pop3://127.0.0.1:%d/%d" % (port, n)],
                   check=True, timeout=timeout + 10, stdin=subprocess.DEVNULL)
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    return data


_MDA = """#!/bin/sh
# Saves the message on standard input as DIR/N.eml, N = 1, 2, ... in arrival order.
n=1; while [ -e "$1/$n.eml" ]; do n=$((n+1)); done
exec cat > "$1/$n.eml"
"""


def fetchmail_fetch(port, folder, timeout=60, user=USER, password=PASSWORD, limit=0):
    """The messages of the mailbox (the first limit of them, or all) as fetchmail delivers them
    to its MDA: {n: message}. fetchmail keeps the mail on the server and writes it byte for
    byte (no stripcr, no rewrite)."""
    # 1: no mail; 13: the fetch limit was reached, the rest left on the server.
    return fetchmail_run(port, folder, options='fetchall sslproto "" fetchlimit %d' % limit, timeout=timeout,
                         exit_codes=(0, 1, 13) if limit else (0, 1), user=user, password=password)


# ---- Dovecot --------------------------------------------------------------------

_DOVECOT_CONF = """\
instance_name   = kyph-e2e
base_dir        = {d}/run
state_dir       = {d}/state
log_path        = {d}/dovecot.log
info_log_path   = {d}/dovecot.log
protocols       = pop3
listen          = 127.0.0.1
ssl             = no
disable_plaintext_auth = no
auth_mechanisms = plain login
first_valid_uid = 1
mail_location   = maildir:~/Maildir
pop3_uidl_format = %08Xu%08Xv
mail_max_userip_connections = 1000
passdb {{
  driver = passwd-file
  args   = scheme=PLAIN username_format=%u {d}/users
}}
userdb {{
  driver = passwd-file
  args   = username_format=%u {d}/users
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port    = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
"""

# Without root every service runs as the caller, without chroot.
_DOVECOT_ROOTLESS = """\
default_internal_user  = {user}
default_internal_group = {group}
default_login_user     = {user}
service anvil {{
  chroot =
}}
service pop3-login {{
  chroot =
}}
"""


class Dovecot:
    """A throwaway Dovecot POP3 server holding alice's mailbox of the given messages."""

    def __init__(self, folder, mail):
        self.folder = folder
        self.mail = mail
        for sub in ("run", "state", "mail"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        self.users = os.path.join(folder, "users")
        with open(self.users, "w") as f:
            f.write("%s:{PLAIN}%s:%d:%d::%s/mail/%s::\n" % (USER, PASSWORD, MAIL_UID, MAIL_GID,
                                                            folder, USER))
        os.chmod(self.users, 0o644)   # read by the auth process, which is not root
        self.reset_mailbox()
        self.process = None
        for _ in range(5):   # a port picked at random may be taken meanwhile
            self.port = free_port()
            if self._start():
                return
        raise RuntimeError("Dovecot did not start:\n" + self.log())

    def _start(self):
        conf = os.path.join(self.folder, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(_DOVECOT_CONF.format(d=self.folder, port=self.port))
            if not IS_ROOT:
                import grp
                f.write(_DOVECOT_ROOTLESS.format(user=getpass.getuser(),
                                                 group=grp.getgrgid(os.getgid()).gr_name))
        return self._launch(conf)

    def _launch(self, conf):
        """Runs Dovecot on conf; true once it listens (else it is stopped)."""
        self.process = Process(["dovecot", "-F", "-c", conf],
                               os.path.join(self.folder, "dovecot.out"))
        try:
            wait_until(lambda: port_open(self.port) or not self.process.alive(), 15,
                       what="Dovecot's listener")
        except TimeoutError:
            pass
        if port_open(self.port):
            return True
        self.process.stop(5)
        return False

    def reset_mailbox(self):
        """Alice's Maildir anew: fixed file names and a fixed uid list keep order and UIDLs."""
        home = os.path.join(self.folder, "mail", USER)
        shutil.rmtree(home, ignore_errors=True)
        maildir = os.path.join(home, "Maildir")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        uidlist = ["3 V1700000000 N%d G6b7970682d6532652d6d61696c626f78" % (len(self.mail) + 1)]
        for n, data in enumerate(self.mail, 1):
            name = "170000000%d.M%dP1.e2e,S=%d,W=%d" % (n, n, len(data), len(data))
            with open(os.path.join(maildir, "cur", name + ":2,"), "wb") as f:
                f.write(data)
            uidlist.append("%d :%s" % (n, name))
        with open(os.path.join(maildir, "dovecot-uidlist"), "w") as f:
            f.write("\n".join(uidlist) + "\n")
        for root, dirs, files in os.walk(os.path.join(self.folder, "mail")):
            for name in dirs + files:
                os.chown(os.path.join(root, name), MAIL_UID, MAIL_GID)

    def log(self):
        parts = []
        for name in ("dovecot.out", "dovecot.log"):
            try:
                with open(os.path.join(self.folder, name), "rb") as f:
                    parts.append(f.read().decode("utf-8", "replace"))
            except OSError:
                pass
        return "\n".join(parts)

    def uidl(self):
        """The mailbox's UIDL listing, fetched directly."""
        c = Pop3Raw(self.port).login()
        try:
            return c.multiline(c.command("UIDL"))
        finally:
            c.quit()

    def stop(self):
        if self.process:
            self.process.stop(15)


# ---- clamd ----------------------------------------------------------------------

class Clamd:
    """clamd with our own database, on a Unix socket and a loopback TCP port."""

    def __init__(self, folder, database):
        self.folder = folder
        os.makedirs(os.path.join(folder, "tmp"), exist_ok=True)
        self.socket_path = os.path.join(folder, "clamd.sock")
        self.tcp_port = free_port()
        conf = os.path.join(folder, "clamd.conf")
        with open(conf, "w") as f:
            f.write("Foreground yes\nLocalSocket %s\nLocalSocketMode 660\n"
                    "TCPSocket %d\nTCPAddr 127.0.0.1\nDatabaseDirectory %s\n"
                    "TemporaryDirectory %s/tmp\nLogFile %s/clamd.log\nPidFile %s/clamd.pid\n"
                    "StreamMaxLength 100M\nMaxFileSize 100M\nMaxScanSize 400M\nSelfCheck 0\n"
                    % (self.socket_path, self.tcp_port, database, folder, folder, folder))
        self.process = Process(["clamd", "-c", conf], os.path.join(folder, "clamd.out"))
        try:
            wait_until(self.ping, 60, 0.1, "clamd's PONG")
        except TimeoutError:
            self.process.stop(5)
            raise RuntimeError("clamd did not start:\n" + self.process.log())

    def ping(self):
        if not self.process.alive():
            raise RuntimeError("clamd exited:\n" + self.process.log())
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(2)
                s.connect(self.socket_path)
                s.sendall(b"zPING\0")
                return s.recv(100).rstrip(b"\0") == b"PONG"
        except OSError:
            return False

    def stop(self):
        self.process.stop(15)


# ---- a recording relay -----------------------------------------------------------

class Relay:
    """Relays loopback connections to a target port and records what each client sent."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent = []          # per connection, the bytes towards the target
        self.sockets = []
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.threads = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while not self.closing.is_set():
            if not select.select([self.listener], [], [], 0.2)[0]:
                continue
            try:
                client, _ = self.listener.accept()
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=30)
            except OSError:
                continue
            server.settimeout(None)   # a relay blocks while its reader does
            record = bytearray()
            with self.lock:
                self.sent.append(record)
                self.sockets += [client, server]
            for src, dst, rec in ((client, server, record), (server, client, None)):
                t = threading.Thread(target=self._pump, args=(src, dst, rec), daemon=True)
                t.start()
                self.threads.append(t)

    def _pump(self, src, dst, record):
        try:
            while not self.closing.is_set():
                if not select.select([src], [], [], 0.2)[0]:
                    continue
                data = src.recv(1 << 16)
                if not data:
                    break
                if record is not None:
                    with self.lock:
                        record += data
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)   # pass the end of the stream on
            except OSError:
                pass

    def records(self):
        with self.lock:
            return [bytes(r) for r in self.sent]

    def close(self):
        self.closing.set()
        self.acceptor.join(5)
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)   # wakes a pump blocked in sendall
                except OSError:
                    pass
        for t in self.threads:
            t.join(5)
        for s in self.sockets:
            s.close()
        self.listener.close()


# ---- fake scanners ------------------------------------------------------------------

def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class SilentServer:
    """A Unix-socket server that accepts and reads but never answers: a hanging clamd."""

    def __init__(self, path):
        self.path = path
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.closing = threading.Event()
        self.held = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.closing.is_set():
            try:
                conn, _ = self.listener.accept()
                conn.settimeout(0.2)
                self.held.append(conn)
            except socket.timeout:
                pass
            except OSError:
                return
            for c in self.held:
                try:
                    c.recv(1 << 16)
                except OSError:
                    pass

    def close(self):
        self.closing.set()
        self.thread.join(5)
        for c in self.held:
            c.close()
        self.listener.close()


class ScriptedServer:
    """A loopback TCP (address None) or Unix-socket server that runs handler(conn) on a thread of
    its own for every connection; handler's exceptions of the socket kind end that connection."""

    def __init__(self, handler, path=None):
        self.handler = handler
        if path:
            self.listener = socket.socket(socket.AF_UNIX)
            self.listener.bind(path)
            self.listener.listen(16)
        else:
            self.listener = socket.create_server(("127.0.0.1", 0))
            self.port = self.listener.getsockname()[1]
        self.path = path
        self.listener.settimeout(0.2)
        self.closing = threading.Event()
        self.connections = []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def _accept(self):
        while not self.closing.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(30)
            with self.lock:
                self.connections.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    def _serve(self, conn):
        try:
            self.handler(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.closing.set()
        with self.lock:
            for c in self.connections:
                try:
                    c.shutdown(socket.SHUT_RDWR)   # wakes a handler blocked in recv or sendall
                except OSError:
                    pass
        for t in self.threads:
            t.join(5)
        self.listener.close()


def read_line(conn, limit=1 << 16):
    """One line from a socket (CR LF or LF ended, at most limit bytes); b"" at the end."""
    line = bytearray()
    while len(line) < limit and not line.endswith(b"\n"):
        b = conn.recv(1)
        if not b:
            break
        line += b
    return bytes(line)


def pop3_script(answers, greeting=b"+OK scripted\r\n", received=None):
    """A handler for ScriptedServer that speaks POP3 from a table: each command's first word
    (upper case) gets answers[word], QUIT gets "+OK bye" and ends the connection, anything else
    gets "+OK". Every line it reads is appended to received, when given."""
    def handler(conn):
        conn.sendall(greeting)
        while True:
            line = read_line(conn)
            if not line:
                return
            if received is not None:
                received.append(line)
            word = line.split(b" ", 1)[0].strip().upper()
            if word == b"QUIT":
                conn.sendall(b"+OK bye\r\n")
                return
            conn.sendall(answers.get(word, b"+OK\r\n"))
    return handler


class FakePop3Server(ScriptedServer):
    """A POP3 server that accepts any login and answers RETR with reply(n): the bytes it sends,
    or a callable given the socket. After the reply, then="close" ends the connection and
    "hang" holds it silent until the peer goes. What each connection sent is kept in received."""

    def __init__(self, reply, then="serve", greeting=b"+OK fake POP3 ready\r\n"):
        self.reply = reply
        self.then = then
        self.greeting = greeting
        self.received = []
        super().__init__(self._session)

    def _session(self, conn):
        record = bytearray()
        with self.lock:
            self.received.append(record)
        conn.sendall(self.greeting)
        while not self.closing.is_set():
            line = read_line(conn)
            if not line:
                return
            record += line
            word = line.split(b" ", 1)[0].strip().upper()
            if word == b"RETR":
                answer = self.reply(int(line.split()[1]))
                if callable(answer):
                    answer(conn)
                else:
                    conn.sendall(answer)
                if self.then == "close":
                    return
                if self.then == "hang":
                    while not self.closing.is_set() and conn.recv(1 << 16):
                        pass
                    return
            elif word == b"QUIT":
                conn.sendall(b"+OK bye\r\n")
                return
            else:
                conn.sendall(b"+OK\r\n")


def mount_tmpfs(folder, size_kb, read_only=False):
    """A tmpfs of size_kb at folder (created), or None where mounting is not allowed."""
    os.makedirs(folder, exist_ok=True)
    options = "size=%dk,mode=0700%s" % (size_kb, ",ro" if read_only else "")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder],
                       stdin=subprocess.DEVNULL, capture_output=True)
    if r.returncode != 0:
        return None
    MOUNTS.add(folder)
    return folder


def unmount(folder):
    subprocess.run(["umount", "-l", folder], stdin=subprocess.DEVNULL, capture_output=True)
    MOUNTS.discard(folder)


# ---- the proxy under test ------------------------------------------------------------

def proxy_binary():
    return os.environ.get("KYPH_E2E_PROXY", "")


SANITIZER_REPORT = re.compile(r"ERROR: (Address|Thread|Leak)Sanitizer|WARNING: ThreadSanitizer|"
                              r"runtime error:")


class Proxy:
    """pop3-proxy with the plug-in, on a free loopback port, its log in a file of its own folder
    (the spool folder is beside it)."""

    def __init__(self, folder, upstream, *args, memory_limit_kb=65536, keep_alive_ms=60000,
                 log_level="info", wrapper=None, path_for_proxy=lambda p: p, start_timeout=30,
                 stop_signal=signal.SIGTERM, spool=None):
        """upstream: a loopback port, or HOST:PORT; spool: the spool folder (default: one beside
        the log)."""
        self.folder = tempfile.mkdtemp(prefix="proxy-", dir=folder)
        self.spool = spool or os.path.join(self.folder, "spool")
        binary = proxy_binary()
        plugin = os.environ.get("KYPH_E2E_PLUGIN")
        argv = shlex.split(wrapper or os.environ.get("KYPH_E2E_WRAPPER", "")) + [binary]
        if isinstance(upstream, int):
            upstream = "127.0.0.1:%d" % upstream
        argv += ["--listen", "127.0.0.1:0", "--upstream", upstream,
                 "--spool", path_for_proxy(self.spool), "--memory-limit", str(memory_limit_kb),
                 "--keep-alive", str(keep_alive_ms), "--log-level", log_level]
        if plugin:
            argv += ["--plugin", path_for_proxy(plugin)]
        argv += list(args)
        # The tests' scanner commands run as whoever runs the tests, root included.
        if IS_ROOT and "--scanner-command" in argv and not {"--user", "--scanner-as-root"} & set(argv):
            argv.append("--scanner-as-root")
        self.process = Process(argv, os.path.join(self.folder, "proxy.log"))
        try:
            m = wait_until(self._listening, start_timeout, what="the proxy's 'listening on' line")
        except (TimeoutError, RuntimeError):
            self.process.stop(5)
            raise
        self.port = int(m.group(1))
        self.stop_signal = stop_signal
        self.stopped = False
        self.exit_status = None

    def _listening(self):
        m = re.search(r"listening on [^\s]*:(\d+)", self.process.log())
        if not m and not self.process.alive():
            raise RuntimeError("the proxy exited (%s) before listening:\n%s"
                               % (self.process.popen.returncode, self.process.log()[-4000:]))
        return m

    def log(self):
        return self.process.log()

    def retrievals(self):
        """One dict per 'retr' log line (keys conn, msg, size, verdict, keepalive, ...)."""
        found = []
        for line in self.log().splitlines():
            m = re.search(r"\bretr\s+(\w+=.*)$", line)
            if m:
                found.append(dict(re.findall(r"(\w+)=(\S+)", m.group(1))))
        return found

    def wait_retrievals(self, count, timeout=30):
        """Log lines are written after the last byte went out: wait for them."""
        return wait_until(lambda: len(self.retrievals()) >= count and self.retrievals(), timeout,
                          what="%d retr log lines" % count)

    def peak_memory_kb(self):
        """The proxy's peak resident set (VmHWM) in KB, or None once it has exited."""
        try:
            with open("/proc/%d/status" % self.process.pid) as f:
                m = re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M)
            return int(m.group(1)) if m else None
        except OSError:
            return None

    def spool_files(self):
        """What the spool folder holds, its subfolders 00..0f (where sessions make their files)
        looked into rather than listed."""
        try:
            names = os.listdir(self.spool)
        except (FileNotFoundError, NotADirectoryError):
            return []
        found = []
        for name in names:
            path = os.path.join(self.spool, name)
            if re.fullmatch(r"0[0-9a-f]", name) and os.path.isdir(path) and not os.path.islink(path):
                try:
                    found += [name + "/" + inner for inner in os.listdir(path)]
                except FileNotFoundError:
                    pass
            else:
                found.append(name)
        return sorted(found)

    def stop(self, timeout=30):
        if not self.stopped:
            self.stopped = True
            self.exit_status = self.process.stop(timeout, self.stop_signal)
        return self.exit_status


# ---- the test base ---------------------------------------------------------------------

class ProxyTestCase(unittest.TestCase):
    """One Dovecot for the class, direct copies of every message, and proxies per test.

    After every test each proxy it started is stopped; it must exit 0, its log must hold no
    sanitizer report and its spool folder must be empty."""

    temp_prefix = "kyph-e2e-"

    @classmethod
    def make_mailbox(cls):
        """The messages the class's Dovecot serves."""
        return messages()

    @classmethod
    def start_dovecot(cls):
        """The class's Dovecot, its files below cls.tmp, serving cls.mail."""
        return Dovecot(os.path.join(cls.tmp, "dovecot"), cls.mail)

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(proxy_binary()):
            raise unittest.SkipTest("KYPH_E2E_PROXY does not name a built proxy")
        cls.tmp = make_temp_folder(cls.temp_prefix)
        os.chmod(cls.tmp, 0o755)   # the mail user must reach the Maildir below it
        cls.mail = cls.make_mailbox()
        try:
            cls.dovecot = cls.start_dovecot()
        except BaseException:
            remove_temp_folder(cls.tmp)
            raise
        cls.peers = [cls.dovecot]

    @classmethod
    def tearDownClass(cls):
        for peer in reversed(cls.peers):
            peer.stop()
        remove_temp_folder(cls.tmp)

    @classmethod
    def direct_wire(cls, n):
        """The exact bytes of Dovecot's reply to RETR n, fetched once without the proxy."""
        cache = cls.__dict__.get("_direct")
        if cache is None:
            cache = {}
            cls._direct = cache
        if n not in cache:
            c = Pop3Raw(cls.dovecot.port).login()
            cache[n] = c.retr(n)
            c.quit()
        return cache[n]

    def setUp(self):
        self.proxies = []

    def tearDown(self):
        problems = []
        for p in self.proxies:
            try:
                wait_until(lambda: not p.spool_files(), 5, what="an empty spool")
            except TimeoutError:
                pass
            status = p.stop()
            log = p.log()
            if status != 0:
                problems.append("the proxy exited with %s" % status)
            if SANITIZER_REPORT.search(log):
                problems.append("sanitizer report in the proxy's log")
            left = p.spool_files()
            if left:
                problems.append("left in the spool folder: %s" % left)
            if problems:
                sys.stderr.write("---- proxy log %s\n%s\n" % (p.folder, log[-6000:]))
        self.assertEqual([], problems)

    def start_proxy(self, *args, upstream=None, **options):
        p = Proxy(self.tmp, upstream or self.dovecot.port, *args, **options)
        self.proxies.append(p)
        return p

    def assert_clean_delivery(self, wire, n):
        """wire, the reply to RETR n through the proxy, is Dovecot's direct reply with only
        keep-alive lines added right after the status line. Returns their number."""
        direct_status, _, direct_rest = split_keepalive(self.direct_wire(n))
        status, count, rest = split_keepalive(wire)
        self.assertEqual(direct_status, status, "status line of RETR %d" % n)
        if rest != direct_rest:
            self.fail("RETR %d: %d bytes differ from the direct %d bytes (first difference at %d)"
                      % (n, len(rest), len(direct_rest), first_difference(rest, direct_rest)))
        return count

    def assert_notice(self, message, original):
        """message is a well-formed notice that replaced original, naming its headers."""
        self.assertFalse(EICAR in message, "the EICAR string reached the client")
        self.assertFalse(original == message, "the original message reached the client")
        self.assertIn(b"\r\n\r\n", message, "a notice has a header and a body")
        self.assertNotIn(b"\n", message.replace(b"\r\n", b""), "bare LF in the notice")
        self.assertNotIn(b"\r", message.replace(b"\r\n", b""), "bare CR in the notice")
        for name in (b"From", b"Subject", b"Date", b"Message-ID"):
            self.assertIn(header_value(original, name), message, name.decode())
        return message


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def run_threads(targets, timeout):
    """Runs each callable on its own thread; returns their results (an exception counts as one)."""
    results = [None] * len(targets)

    def run(i, f):
        try:
            results[i] = f()
        except BaseException as e:   # reported to the caller
            results[i] = e

    threads = [threading.Thread(target=run, args=(i, f), daemon=True) for i, f in enumerate(targets)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    if any(t.is_alive() for t in threads):
        raise TimeoutError("threads still running after %d s" % timeout)
    return results


# ---- the runner ----------------------------------------------------------------------------

def _cut_short(signum, _frame):
    """A run ended from outside (a time-out, Ctrl+C) still ends its servers and removes its files."""
    for p in list(LIVE_PROCESSES):
        try:
            os.kill(p.pid, signal.SIGKILL)
            p.popen.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            pass
    for folder in list(MOUNTS):
        unmount(folder)
    for folder in list(TEMP_FOLDERS):
        shutil.rmtree(folder, ignore_errors=True)
    print("\ninterrupted by signal %d" % signum, flush=True)
    os._exit(128 + signum)


def clean_up_on_signals():
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, _cut_short)


def main():
    """Runs the tests of the calling module; the last line says 'N passed, N failed, N skipped'."""
    clean_up_on_signals()
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    # A known fault still fails as expected: it is neither a pass nor a new failure.
    skipped = len(result.skipped) + len(result.expectedFailures)
    passed = result.testsRun - failed - skipped
    for test, _ in result.expectedFailures:
        print("known fault, still failing: %s" % test.id())
    for test in result.unexpectedSuccesses:
        print("known fault now passes, lift its expectedFailure mark: %s" % test.id())
    print("%d passed, %d failed, %d skipped" % (max(passed, 0), failed, skipped))
    sys.exit(0 if failed == 0 else 1)


# ---- no-bypass routes: an EICAR mailbox, a line-ending-aware client, mpop and getmail6 ---------
# (used by test_no_bypass.py)

import base64 as _base64


def _nb_header(n, subject, extra=b""):
    return _header(n, subject, extra, id_prefix=b"nb")


def _eicar_base64_forms():
    """The base64 text of EICAR at each of the three alignments, without the characters that
    also depend on its neighbours' bytes."""
    forms = []
    for k in range(3):
        text = _base64.b64encode(b"\0" * k + EICAR)
        start = 0 if k == 0 else 4
        end = 4 * ((k + len(EICAR)) // 3)
        forms.append(text[start:end])
    return forms


EICAR_BASE64_FORMS = _eicar_base64_forms()


def contains_eicar(data):
    """Whether data holds the EICAR string as plain text or base64-encoded at any alignment, line
    breaks (CR LF or LF) ignored."""
    flat = data.replace(b"\r", b"").replace(b"\n", b"")
    return EICAR in flat or any(form in flat for form in EICAR_BASE64_FORMS)


def _base64_lines(data):
    text = _base64.b64encode(data)
    return b"\r\n".join(text[i:i + 76] for i in range(0, len(text), 76)) + b"\r\n"


def make_eicar_mailbox():
    """(messages, infected numbers): clean messages beside EICAR as plain text, as a base64 body
    and as base64 attachments at the other two alignments; CR LF line endings throughout. Each
    infected message carries EICAR within its first five body lines or in a later attachment."""
    text = b"Content-Type: text/plain; charset=us-ascii\r\n\r\n"

    def multipart(n, subject, parts):
        body = b"This is a multi-part message in MIME format.\r\n"
        for head, content in parts:
            body += b"--=_b%d\r\n" % n + head + b"\r\n" + content
        body += b"--=_b%d--\r\n" % n
        mime = b'Content-Type: multipart/mixed; boundary="=_b%d"\r\n\r\n' % n
        return _nb_header(n, subject, mime) + body

    def attachment(name, data):
        return (b"Content-Type: application/octet-stream; name=\"%s\"\r\n"
                b"Content-Disposition: attachment; filename=\"%s\"\r\n"
                b"Content-Transfer-Encoding: base64\r\n" % (name, name), _base64_lines(data))

    rnd = random.Random(7)
    dot_lines = [b".", b"..", b".hidden", b"", b". space", b"...", b"plain", b".\r", b"..x", b"end"]
    big_lines = []
    for i in range(8000):   # about 600 KB; dot-started lines throughout
        line = bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz0123456789 ") for _ in range(74))
        big_lines.append(b"." + line if i % 97 == 0 else line)
    octets = bytes(b for b in range(256) if b not in (0x0a, 0x0d))
    mail = [
        _nb_header(1, b"plain") + text + b"Hello Alice,\r\nthis is a small plain message.\r\n",
        _nb_header(2, b"eicar as text") + text + b"Hello,\r\n" + EICAR + b"\r\nbye\r\n",
        _nb_header(3, b"dots") + text + b"\r\n".join(dot_lines) + b"\r\n",
        _nb_header(4, b"eicar as a base64 body", b"Content-Type: application/octet-stream\r\n"
                b"Content-Transfer-Encoding: base64\r\n\r\n") + _base64_lines(EICAR),
        multipart(5, b"clean attachment", [(text, b"See the attachment.\r\n"),
                                           attachment(b"data.bin", rnd.randbytes(3000))]),
        multipart(6, b"eicar attachment, alignment 1", [(text, b"Report attached.\r\n"),
                                                        attachment(b"a.com", b"x" + EICAR)]),
        _nb_header(7, b"600 KB") + text + b"\r\n".join(big_lines) + b"\r\n",
        multipart(8, b"eicar attachment, alignment 2",
                  [(text, b"..\r\n.\r\nnotes\r\n"), attachment(b"b.com", b"xy" + EICAR + b"z")]),
        _nb_header(9, b"8bit", b"Content-Type: application/octet-stream\r\n"
                            b"Content-Transfer-Encoding: binary\r\n\r\n")
        + b"\r\n".join(octets[k:k + 32] for k in range(0, len(octets), 32)) + b"\r\n",
        _nb_header(10, b"no body") + b"\r\n",
    ]
    infected = (2, 4, 6, 8)
    assert all(contains_eicar(mail[n - 1]) == (n in infected) for n in range(1, len(mail) + 1))
    return mail, infected


def command_is_multiline(command):
    """Whether a positive reply to command (bytes or text) carries lines up to '.' CR LF."""
    words = (command.decode() if isinstance(command, bytes) else command).split()
    verb = words[0].upper() if words else ""
    return verb in ("RETR", "TOP", "CAPA") or (verb in ("LIST", "UIDL") and len(words) == 1)


class LineClient(Pop3Raw):
    """The raw client with its command lines ending in eol (CR LF, or a bare LF)."""

    def __init__(self, port, eol=b"\r\n", timeout=30):
        self.eol = eol
        super().__init__(port, timeout)

    def send(self, text):
        self.sock.sendall((text.encode() if isinstance(text, str) else text) + self.eol)

    def reply(self, command):
        """The exact bytes of the reply to command, whose line was sent already."""
        first = self.line()
        return self.multiline(first) if command_is_multiline(command) else first

    def exchange(self, commands, together=False):
        """The reply to each command: sent one by one, or all in one segment and then read."""
        if together:
            self.sock.sendall(b"".join((c.encode() if isinstance(c, str) else c) + self.eol
                                       for c in commands))
            return [self.reply(c) for c in commands]
        replies = []
        for c in commands:
            self.send(c)
            replies.append(self.reply(c))
        return replies


class ConfiguredDovecot(Dovecot):
    """The throwaway Dovecot with more configuration lines ({d} stands for its folder), and
    with tls=True a certificate of its own and STLS offered."""

    def __init__(self, folder, mail, extra="", tls=False):
        self.extra = extra
        self.tls = tls
        super().__init__(folder, mail)

    def _start(self):
        conf = os.path.join(self.folder, "dovecot.conf")
        text = _DOVECOT_CONF.format(d=self.folder, port=self.port)
        if not IS_ROOT:
            import grp
            text += _DOVECOT_ROOTLESS.format(user=getpass.getuser(),
                                             group=grp.getgrgid(os.getgid()).gr_name)
        if self.tls:
            cert, key = (os.path.join(self.folder, n) for n in ("cert.pem", "key.pem"))
            if not os.path.exists(key):
                subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                "-keyout", key, "-out", cert, "-days", "2",
                                "-subj", "/CN=localhost",
                                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                               check=True, capture_output=True, stdin=subprocess.DEVNULL,
                               timeout=60)
                os.chmod(key, 0o644)   # read by Dovecot's unprivileged processes when rootless
            text = text.replace("ssl             = no", "ssl = yes\nssl_cert = <%s\nssl_key = <%s"
                                % (cert, key))
        text += self.extra.format(d=self.folder)
        with open(conf, "w") as f:
            f.write(text)
        return self._launch(conf)

    def stat(self):
        """(message count, octets) of the mailbox, asked directly."""
        c = Pop3Raw(self.port).login()
        try:
            words = c.ok("STAT").split()
            return int(words[1]), int(words[2])
        finally:
            c.quit()


def _saved_messages(folder):
    """{n: bytes} of the N.eml files the MDA saved in folder."""
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            out[int(name.split(".")[0])] = f.read()
    return out


def _client_home(folder, prefix):
    home = tempfile.mkdtemp(prefix=prefix, dir=folder)
    msgs = os.path.join(home, "msgs")
    os.mkdir(msgs)
    mda = write_script(os.path.join(home, "mda.sh"), _MDA)
    return home, msgs, mda


def _run_client(argv, timeout, ok_codes, env=None, what=None):
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=timeout)
    if r.returncode not in ok_codes:
        raise AssertionError("%s exited %d:\n%s" % (what or argv[0], r.returncode,
                                                    r.stdout.decode("utf-8", "replace")[-3000:]))
    return r


def fetchmail_run(port, folder, keep=True, options='sslproto ""', args=(), timeout=30,
                  exit_codes=(0, 1), user=USER, password=PASSWORD):
    """fetchmail without fetchall, delivering byte for byte to an MDA: {n: message}. It then
    retrieves with TOP n 99999999 where the server has TOP, when it deletes (keep=False, its
    default) or tracks UIDLs (args "--uidl"); else with RETR. options go into the poll entry:
    the default keeps it off TLS; with "" it sends STLS whether offered or not, and gives up
    (exit 2) when the upgrade fails. Another exit code than exit_codes fails."""
    home, msgs, mda = _client_home(folder, "fetchmail-")
    try:
        rc = os.path.join(home, "fetchmailrc")
        with open(rc, "w") as f:
            f.write('set no syslog\nset invisible\n'
                    'poll 127.0.0.1 with protocol POP3 port %d timeout %d\n'
                    '  user "%s" there with password "%s" is "%s" here\n'
                    '  %s no rewrite no stripcr %s\n'
                    '  mda "%s %s"\n' % (port, timeout, user, password, getpass.getuser(),
                                         "keep" if keep else "nokeep", options, mda, msgs))
        os.chmod(rc, 0o600)
        _run_client(["fetchmail", "-f", rc, "-i", os.path.join(home, "ids"), "--pidfile",
                     os.path.join(home, "pid"), "-v"] + list(args), timeout * 6 + 30, exit_codes,
                    env=dict(os.environ, FETCHMAILHOME=home))
        return _saved_messages(msgs)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def mpop_fetch(port, folder, pipelining="on", timeout=30):
    """Every message as mpop delivers it to an MDA, keeping the mail on the server: {n: message}.
    pipelining on: mpop sends its commands in batches whatever the server advertises."""
    home, msgs, mda = _client_home(folder, "mpop-")
    try:
        rc = os.path.join(home, "mpoprc")
        with open(rc, "w") as f:
            f.write("account e2e\nhost 127.0.0.1\nport %d\ntimeout %d\nuser %s\npassword %s\n"
                    "auth user\ntls off\npipelining %s\nkeep on\nonly_new off\n"
                    "received_header off\nuidls_file %s/uidls\ndelivery mda \"%s %s\"\n"
                    % (port, timeout, USER, PASSWORD, pipelining, home, mda, msgs))
        os.chmod(rc, 0o600)
        _run_client(["mpop", "-C", rc, "-q", "e2e"], timeout * 4 + 30, (0,),
                    env=dict(os.environ, HOME=home))
        return _saved_messages(msgs)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def getmail_fetch(port, folder, timeout=30):
    """Every message as getmail6 delivers it to an MDA (LF line endings, header white space
    rewritten), keeping the mail on the server: {n: message}."""
    home, msgs, mda = _client_home(folder, "getmail-")
    try:
        rc = os.path.join(home, "getmailrc")
        with open(rc, "w") as f:
            f.write("[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\nport = %d\n"
                    "username = %s\npassword = %s\ntimeout = %d\n\n"
                    "[destination]\ntype = MDA_external\npath = %s\narguments = (\"%s\",)\n"
                    "allow_root_commands = true\n\n"
                    "[options]\nread_all = true\ndelete = false\ndelivered_to = false\n"
                    "received = false\nverbose = 0\n" % (port, USER, PASSWORD, timeout, mda, msgs))
        _run_client(["getmail", "--getmaildir", home, "--rcfile", rc], timeout * 4 + 30, (0,))
        return _saved_messages(msgs)
    finally:
        shutil.rmtree(home, ignore_errors=True)


# ---- TLS: a throwaway CA, Dovecot with STLS and implicit TLS, TLS clients, a proxy with several
# listeners (used by test_tls.py and bench/tls)

import ssl as _ssl

OTHER_NAME = "elsewhere.test"   # the only name on TlsMaterial's wrong-name certificate


def _openssl(*args, cwd=None):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=cwd,
                   stdin=subprocess.DEVNULL, timeout=60)


class TlsMaterial:
    """Certificates made with the openssl tool in folder, valid two days:
    ca: the test CA; server_cert, server_key: its certificate for 127.0.0.1 and localhost;
    wrong_cert, wrong_key: its certificate for OTHER_NAME only;
    other_ca: a second CA, which signed nothing the servers here present.
    Key files are mode 0600; a root Dovecot reads them as root (its master process loads
    'ssl_key = <FILE'), a rootless one as the caller."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.ca = self._ca("ca", "loopback test CA")
        self.other_ca = self._ca("other-ca", "another loopback CA")
        self.server_cert, self.server_key = self._issue(
            "server", "localhost", "DNS:localhost,IP:127.0.0.1")
        self.wrong_cert, self.wrong_key = self._issue("wrong", OTHER_NAME, "DNS:" + OTHER_NAME)

    def path(self, name):
        return os.path.join(self.folder, name)

    def _ca(self, name, subject):
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.path(name + ".key"),
                 "-out", self.path(name + ".pem"), "-days", "2", "-subj", "/CN=" + subject,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign")
        os.chmod(self.path(name + ".key"), 0o600)
        return self.path(name + ".pem")

    def _issue(self, name, common_name, alt_names):
        ext = self.path(name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\n" % alt_names)
        key, csr, cert = (self.path(name + s) for s in (".key", ".csr", ".pem"))
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                 "-subj", "/CN=" + common_name)
        os.chmod(key, 0o600)
        _openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.path("ca.key"),
                 "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext)
        return cert, key


def tls_client_context(ca):
    """A client context that trusts only the CA file ca and checks the server's name."""
    return _ssl.create_default_context(cafile=ca)


class TlsDovecot(ConfiguredDovecot):
    """The throwaway Dovecot with TLS: STLS offered on port, implicit TLS on tls_port, the
    certificate of material for 127.0.0.1 and localhost; a client that sends OTHER_NAME as its
    server name gets the wrong-name certificate instead. extra: as ConfiguredDovecot's."""

    def __init__(self, folder, mail, material, extra=""):
        self.material = material
        super().__init__(folder, mail, extra)

    def _start(self):
        self.tls_port = free_port()
        m = self.material
        text = _DOVECOT_CONF.format(d=self.folder, port=self.port)
        if not IS_ROOT:
            import grp
            text += _DOVECOT_ROOTLESS.format(user=getpass.getuser(),
                                             group=grp.getgrgid(os.getgid()).gr_name)
        plain_ssl = "ssl             = no"
        pop3s = "  inet_listener pop3s {\n    port = 0\n  }"
        assert plain_ssl in text and pop3s in text
        text = text.replace(plain_ssl, "ssl = yes\nssl_cert = <%s\nssl_key = <%s"
                            % (m.server_cert, m.server_key))
        text = text.replace(pop3s, "  inet_listener pop3s {\n    address = 127.0.0.1\n"
                                   "    port = %d\n    ssl = yes\n  }" % self.tls_port)
        text += "local_name %s {\n  ssl_cert = <%s\n  ssl_key = <%s\n}\n" % (
            OTHER_NAME, m.wrong_cert, m.wrong_key)
        text += self.extra.format(d=self.folder)
        conf = os.path.join(self.folder, "dovecot.conf")
        with open(conf, "w") as f:
            f.write(text)
        self.process = Process(["dovecot", "-F", "-c", conf],
                               os.path.join(self.folder, "dovecot.out"))
        both = lambda: port_open(self.port) and port_open(self.tls_port)
        try:
            wait_until(lambda: both() or not self.process.alive(), 15, what="Dovecot's listeners")
        except TimeoutError:
            pass
        if self.process.alive() and both():
            return True
        self.process.stop(5)
        return False


class TlsRaw(Pop3Raw):
    """The raw client (every byte as it came) on a connection that is plain (mode "plain"),
    TLS from the start ("implicit") or upgraded by STLS after the greeting ("stls"). The
    server's certificate is checked against the CA file ca and server_name."""

    def __init__(self, port, mode, ca, timeout=60, server_name="127.0.0.1"):
        self.mode = mode
        self.context = tls_client_context(ca)
        self.server_name = server_name
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if mode == "implicit":
            self.sock = self.context.wrap_socket(self.sock, server_hostname=server_name)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()
        if mode == "stls":
            self.stls()

    def stls(self):
        reply = self.command("STLS")
        if not reply.startswith(b"+OK"):
            raise AssertionError("STLS -> %r" % reply)
        # Nothing follows +OK before the handshake, so the reader holds nothing more.
        self.file.close()
        self.sock = self.context.wrap_socket(self.sock, server_hostname=self.server_name)
        self.file = self.sock.makefile("rb")
        return reply


def poplib_tls_fetch(port, numbers, mode, ca, timeout=60):
    """{n: message} as poplib gives it, over POP3 (mode "plain"), POP3 with stls() ("stls")
    or POP3_SSL ("implicit")."""
    context = tls_client_context(ca)
    if mode == "implicit":
        p = poplib.POP3_SSL("127.0.0.1", port, timeout=timeout, context=context)
    else:
        p = poplib.POP3("127.0.0.1", port, timeout=timeout)
    if mode == "stls":
        try:
            p.stls(context)
        except BaseException:
            p.close()
            raise
    return poplib_retrieve(p, numbers)


def curl_tls_fetch(port, n, folder, mode, ca, timeout=120):
    """Message n as curl writes it: pop3:// ("plain"), pop3:// with --ssl-reqd ("stls") or
    pop3s:// ("implicit"), the server checked against the CA file ca."""
    out = os.path.join(folder, "curl-tls-%d-%d.eml" % (port, n))
    scheme = "pop3s" if mode == "implicit" else "pop3"
    argv = ["curl", "-sS", "--noproxy", "*", "--max-time", str(timeout), "--cacert", ca,
            "-u", "%s:%s" % (USER, PASSWORD), "-o", out, "%s://127.0.0.1:%d/%d" % (scheme, port, n)]
    if mode == "stls":
        argv.insert(1, "--ssl-reqd")
    subprocess.run(argv, check=True, timeout=timeout + 10, stdin=subprocess.DEVNULL,
                   capture_output=True)
    with open(out, "rb") as f:
        data = f.read()
    os.unlink(out)
    return data


def fetchmail_tls_fetch(port, folder, mode, ca, timeout=60):
    """Every message as fetchmail delivers it byte for byte, keeping the mail: without TLS
    ("plain"), with STLS required and the certificate checked ("stls"), or implicit TLS
    ("implicit", fetchmail's ssl option). {n: message}. fetchmail matches DNS names only, not
    the certificate's IP address: it is told to expect localhost."""
    check = 'sslproto "tls1.2+" sslcertck sslcertfile "%s" sslcommonname "localhost"' % ca
    options = {"plain": 'sslproto ""', "stls": check, "implicit": "ssl " + check}[mode]
    return fetchmail_run(port, folder, keep=True, options="fetchall " + options,
                         timeout=timeout, exit_codes=(0,))


def s_client_session(port, mode, ca, commands, timeout=60):
    """What openssl s_client prints (TLS session talk left out) for commands, sent in one go
    once the handshake is done: implicit TLS, or STLS first ("stls", -starttls pop3). The
    certificate is checked against the CA file ca and 127.0.0.1."""
    argv = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile", ca,
            "-verify_ip", "127.0.0.1", "-verify_return_error", "-quiet", "-ign_eof"]
    if mode == "stls":
        argv += ["-starttls", "pop3"]
    r = subprocess.run(argv, input=b"".join(c.encode() + b"\r\n" for c in commands),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError("s_client exited %d: %s" % (r.returncode,
                                                         r.stderr.decode("utf-8", "replace")[-2000:]))
    return r.stdout


LISTENING = re.compile(r"listening on [^\s]*:(\d+)(.*)")


class TlsProxy(Proxy):
    """The proxy with its plain listener and, after it, tls_listeners implicit-TLS ones
    (--listen-tls 127.0.0.1:0 each). ports: every listener's port from the 'listening on'
    lines in order, plain ones first (a TLS one's line says tls=yes); plain_port and tls_port
    name the first of each kind."""

    def __init__(self, folder, upstream, *args, tls_listeners=1, **options):
        self.expected_listeners = 1 + tls_listeners
        args = list(args) + ["--listen-tls", "127.0.0.1:0"] * tls_listeners
        super().__init__(folder, upstream, *args, **options)
        found = LISTENING.findall(self.log())[:self.expected_listeners]
        if any("tls=yes" in rest for _, rest in found):
            found.sort(key=lambda line: "tls=yes" in line[1])   # stable: in order within a kind
        self.ports = [int(port) for port, _ in found]
        self.plain_port = self.ports[0]
        self.tls_ports = self.ports[1:]
        self.tls_port = self.tls_ports[0] if self.tls_ports else None

    def _listening(self):
        if len(LISTENING.findall(self.process.log())) >= self.expected_listeners:
            return LISTENING.search(self.process.log())
        if not self.process.alive():
            raise RuntimeError("the proxy exited (%s) before listening:\n%s"
                               % (self.process.popen.returncode, self.process.log()[-4000:]))
        return None


# ---- limits and scale-out: clients from other loopback addresses, PROXY protocol headers,
# log events, HAProxy (used by test_limits.py and test_scale_out.py)

import ipaddress as _ipaddress
import struct as _struct


def connect_from(port, source, timeout=30):
    """A connection to 127.0.0.1:port from the loopback address source: Linux routes all of
    127/8 to lo, so each 127.0.0.x is a client address of its own."""
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


def endpoint_text(address, port):
    """ADDR:PORT as the proxy's log writes it, IPv6 in brackets."""
    return ("[%s]:%d" if ":" in address else "%s:%d") % (address, port)


class SourcedClient(Pop3Raw):
    """The raw client from the loopback address source. prefix goes first, before the greeting
    is read: bytes, or a list of pieces sent pause seconds apart (a PROXY header, say). With an
    ssl context tls, TLS starts after the prefix (the server checked as 127.0.0.1)."""

    def __init__(self, port, source="127.0.0.1", prefix=b"", pause=0.0, timeout=30, tls=None):
        self.sock = connect_from(port, source, timeout)
        self.local = endpoint_text(*self.sock.getsockname()[:2])
        pieces = list(prefix) if isinstance(prefix, (list, tuple)) else [prefix]
        for i, piece in enumerate(pieces):
            if i and pause:
                time.sleep(pause)
            if piece:
                self.sock.sendall(piece)
        if tls is not None:
            self.sock = tls.wrap_socket(self.sock, server_hostname="127.0.0.1")
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()


PROXY_V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def proxy_v1(source=None, destination=("127.0.0.1", 110)):
    """A version 1 line for source and destination (address, port) pairs, TCP4 or TCP6 by the
    address; source None: "PROXY UNKNOWN"."""
    if source is None:
        return b"PROXY UNKNOWN\r\n"
    family = "TCP6" if ":" in source[0] else "TCP4"
    return ("PROXY %s %s %s %d %d\r\n" % (family, source[0], destination[0], source[1],
                                          destination[1])).encode()


def proxy_tlv(kind, value):
    return _struct.pack("!BH", kind, len(value)) + value


def proxy_v2(source=None, destination=("127.0.0.1", 110), local=False, tlvs=b"", version=2,
             family=None, length=None):
    """A version 2 header: command PROXY, or LOCAL with local=True; TCP over IPv4 or IPv6 by the
    source address, or no address block (family UNSPEC) when source is None. family and length
    override the header's own bytes, for broken headers."""
    if source is None:
        block, fam = b"", 0x00
    else:
        v6 = ":" in source[0]
        pack = (lambda a: _ipaddress.IPv6Address(a).packed) if v6 else \
               (lambda a: _ipaddress.IPv4Address(a).packed)
        block = pack(source[0]) + pack(destination[0]) + _struct.pack("!HH", source[1],
                                                                       destination[1])
        fam = 0x21 if v6 else 0x11
    body = block + tlvs
    return (PROXY_V2_SIGNATURE + bytes([(version << 4) | (0 if local else 1),
                                        fam if family is None else family])
            + _struct.pack("!H", len(body) if length is None else length) + body)


def log_events(log, event):
    """One dict per log line of event ("open", "refused", ...): its key=value pairs, quoted
    values unquoted."""
    found = []
    for line in log.splitlines():
        words = line.split(" ", 3)
        if len(words) >= 3 and words[2] == event:
            rest = words[3] if len(words) > 3 else ""
            found.append({k: (q if q else v) for k, q, v in
                          re.findall(r'(\w+)=(?:"((?:[^"\\]|\\.)*)"|(\S*))', rest)})
    return found


def tcp_listening(port, address="127.0.0.1"):
    """Whether something listens on the IPv4 address:port, read from /proc/net/tcp (without a
    connection, which the listener would count as a client)."""
    want = "%s:%04X" % ("".join("%02X" % b for b in reversed(socket.inet_aton(address))), port)
    try:
        with open("/proc/net/tcp") as f:
            return any(l.split()[1] == want and l.split()[3] == "0A" for l in list(f)[1:])
    except OSError:
        return False


def cpu_seconds(pid):
    """User plus system CPU time of the process pid so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HAProxy:
    """HAProxy in the foreground (haproxy -f FILE -db), TCP mode, no stats: one frontend on a free
    loopback port balancing round robin over servers, a list of (name, port) on 127.0.0.1, each
    server line ending in server_options; backend_lines go into the backend before them. Its
    output (warnings, servers going up or down) is in log()."""

    def __init__(self, folder, servers, server_options="send-proxy-v2", backend_lines=()):
        self.folder = tempfile.mkdtemp(prefix="haproxy-", dir=folder)
        self.config = os.path.join(self.folder, "haproxy.cfg")
        for _ in range(5):   # a port picked at random may be taken meanwhile
            self.port = free_port()
            with open(self.config, "w") as f:
                f.write("global\n  maxconn 256\n\n"
                        "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
                        "  timeout server 60s\n\n"
                        "frontend pop3\n  bind 127.0.0.1:%d\n  default_backend proxies\n\n"
                        "backend proxies\n  balance roundrobin\n" % self.port)
                for line in backend_lines:
                    f.write("  %s\n" % line)
                for name, port in servers:
                    f.write("  server %s 127.0.0.1:%d %s\n" % (name, port, server_options))
            self.process = Process(["haproxy", "-f", self.config, "-db"],
                                   os.path.join(self.folder, "haproxy.log"))
            try:
                wait_until(lambda: tcp_listening(self.port) or not self.process.alive(), 15,
                           what="HAProxy's frontend")
            except TimeoutError:
                pass
            if self.process.alive() and tcp_listening(self.port):
                return
            self.process.stop(5)
        raise RuntimeError("HAProxy did not start:\n" + self.process.log())

    def log(self):
        return self.process.log()

    def stop(self):
        self.process.stop(10)

"""Servers the tests script on loopback: one that runs a handler per connection (TCP or a Unix
socket), a POP3 server from a table of answers, a POP3 server whose RETR replies a test writes,
one that never answers (a hanging clamd), and a relay that records what its clients sent."""
import select
import socket
import threading


def read_line(conn, limit=1 << 16):
    """One line from a socket (CR LF or LF ended, at most limit bytes); b"" at the end."""
    line = bytearray()
    while len(line) < limit and not line.endswith(b"\n"):
        b = conn.recv(1)
        if not b:
            break
        line += b
    return bytes(line)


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


class SilentServer(ScriptedServer):
    """A Unix-socket server that accepts and reads but never answers: a hanging clamd. A
    connection its peer closed stays open on this side until the server closes."""

    def __init__(self, path):
        super().__init__(self._hold, path)

    @property
    def held(self):
        return self.connections

    def _hold(self, conn):
        conn.settimeout(0.2)
        while not self.closing.is_set():
            try:
                if not conn.recv(1 << 16):
                    self.closing.wait()
            except socket.timeout:
                pass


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

    def _forwarder(self, dst, record):
        """How the bytes read go on to dst; record is None for the server's direction.
        A relay that cuts or delays them overrides this."""
        return dst.sendall

    def _pump(self, src, dst, record):
        try:
            forward = self._forwarder(dst, record)
            while not self.closing.is_set():
                if not select.select([src], [], [], 0.2)[0]:
                    continue
                data = src.recv(1 << 16)
                if not data:
                    break
                if record is not None:
                    with self.lock:
                        record += data
                forward(data)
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

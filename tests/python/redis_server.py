"""A real redis-server for tests, started and stopped by the test itself, and
what the tests need around it: a small client speaking the Redis protocol,
and a loopback proxy that breaks a connection at a chosen command.

    with RedisServer() as server:                 # a free loopback port
        url = server.url                          # redis://127.0.0.1:PORT/0
    with RedisServer(unix_socket=True) as server:  # a Unix socket
        url = server.url                          # unix:///tmp/.../redis.sock

Options: password=, and config= for further directives (e.g.
{"maxmemory": "4mb", "maxmemory-policy": "noeviction"}). Every server keeps
its files in a temporary directory, saves nothing to disk, and accepts DEBUG
(for DEBUG SLEEP). kill() stops it at once (SIGKILL), restart() brings it
back on the same port or socket, empty.

Every wait is bounded; a server that does not come up fails the test.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

REDIS_SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"


def available():
    return os.path.exists(REDIS_SERVER)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- The protocol ------------------------------------------------------------------


class ReplyError(Exception):
    """An error reply (its text)."""


def encode_command(*args):
    parts = [b"*%d\r\n" % len(args)]
    for arg in args:
        if isinstance(arg, int):
            arg = str(arg)
        if isinstance(arg, str):
            arg = arg.encode()
        parts.append(b"$%d\r\n%s\r\n" % (len(arg), arg))
    return b"".join(parts)


def command_end(buffer, start=0):
    """Where the command that starts at `start` of `buffer` ends, or None while
    it is incomplete. Clients send commands as arrays of bulk strings."""
    line_end = buffer.find(b"\r\n", start)
    if line_end < 0:
        return None
    if buffer[start:start + 1] != b"*":  # an inline command: one line
        return line_end + 2
    pos = line_end + 2
    for _ in range(int(buffer[start + 1:line_end])):
        line_end = buffer.find(b"\r\n", pos)
        if line_end < 0:
            return None
        pos = line_end + 2 + int(buffer[pos + 1:line_end]) + 2
        if pos > len(buffer):
            return None
    return pos


class Client:
    """A blocking Redis client for test set-up and inspection."""

    def __init__(self, address, password=None, timeout=10):
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(address)
        self.file = self.sock.makefile("rb")
        if password is not None:
            self.command("AUTH", password)

    def close(self):
        self.file.close()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def command(self, *args):
        self.sock.sendall(encode_command(*args))
        return self.read_reply()

    def read_reply(self):
        line = self.file.readline()
        if not line:
            raise ConnectionError("the server closed the connection")
        kind, rest = line[:1], line[1:-2]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            raise ReplyError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            data = self.file.read(n + 2)
            return data[:-2]
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.read_reply() for _ in range(n)]
        raise ConnectionError(f"unexpected reply {line!r}")

    def scan_keys(self, pattern="*"):
        keys, cursor = set(), b"0"
        while True:
            cursor, batch = self.command("SCAN", cursor, "MATCH", pattern, "COUNT", 1000)
            keys.update(batch)
            if cursor == b"0":
                return keys


# ---- The server ----------------------------------------------------------------------


class RedisServer:
    def __init__(self, unix_socket=False, password=None, config=None):
        self.dir = Path(tempfile.mkdtemp(prefix="zx-redis-"))  # short: socket paths are limited
        self.unix_socket = unix_socket
        self.password = password
        self.port = 0 if unix_socket else free_port()
        self.socket_path = str(self.dir / "redis.sock") if unix_socket else None
        self.config = dict(config or {})
        self.process = None
        self.start()

    @property
    def address(self):
        return self.socket_path if self.unix_socket else ("127.0.0.1", self.port)

    @property
    def url(self):
        auth = f":{self.password}@" if self.password else ""
        if self.unix_socket:
            return f"unix://{auth}{self.socket_path}"
        return f"redis://{auth}127.0.0.1:{self.port}/0"

    def client(self, timeout=10):
        return Client(self.address, password=self.password, timeout=timeout)

    def command(self, *args):
        with self.client() as c:
            return c.command(*args)

    def start(self):
        directives = {
            "bind": "127.0.0.1",
            "port": str(self.port),
            "dir": str(self.dir),
            "save": '""',
            "appendonly": "no",
            "daemonize": "no",
            "enable-debug-command": "yes",
            "loglevel": "warning",
            "logfile": '""',
        }
        if self.unix_socket:
            directives["unixsocket"] = self.socket_path
            directives["unixsocketperm"] = "700"
        if self.password:
            directives["requirepass"] = self.password
        directives.update(self.config)
        conf = self.dir / "redis.conf"
        conf.write_text("".join(f"{k} {v}\n" for k, v in directives.items()))
        # The server is a peer, not code under test: a sanitizer runtime the
        # test run preloads into its children stays out of it.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.endswith("SAN_OPTIONS")}
        self.process = subprocess.Popen([REDIS_SERVER, str(conf)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, env=env)
        deadline = time.monotonic() + 10
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"redis-server exited: {self.process.stderr.read().decode()}")
            try:
                if self.command("PING") == "PONG":
                    return
            except (OSError, ReplyError):
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("redis-server did not answer within 10 s")
            time.sleep(0.01)

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=10)
        if self.socket_path and os.path.exists(self.socket_path):
            os.unlink(self.socket_path)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        if self.process and self.process.stderr:
            self.process.stderr.close()

    def restart(self):
        self.kill()
        self.start()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---- A proxy that breaks a connection at a chosen command ---------------------------


class BreakingProxy:
    """Forwards loopback TCP connections to a server. Once armed with
    break_at(n), it forwards the first n commands clients send (counted over
    all connections), and at command n + 1 calls `on_break` (if given) and
    closes that connection without forwarding it. After that it forwards
    everything again. `commands` counts the commands seen."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.budget = None
        self.on_break = None
        self.commands = 0
        self.closed = False
        self.sockets = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def break_at(self, n, on_break=None):
        with self.lock:
            self.budget = n
            self.on_break = on_break
            self.commands = 0

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            with self.lock:
                self.sockets += [client, server]
            threading.Thread(target=self._to_server, args=(client, server), daemon=True).start()
            threading.Thread(target=self._to_client, args=(server, client), daemon=True).start()

    def _take(self):
        """True to forward the next command, False to break here."""
        with self.lock:
            self.commands += 1
            if self.budget is None:
                return True
            if self.budget == 0:
                self.budget = None
                on_break, self.on_break = self.on_break, None
                if on_break:
                    on_break()
                return False
            self.budget -= 1
            return True

    def _to_server(self, client, server):
        buffer = bytearray()
        try:
            while True:
                data = client.recv(1 << 16)
                if not data:
                    break
                buffer += data
                while (end := command_end(buffer)) is not None:
                    if not self._take():
                        raise ConnectionAbortedError
                    server.sendall(buffer[:end])
                    del buffer[:end]
        except (OSError, ValueError):
            pass
        for s in (client, server):
            _shut(s)

    def _to_client(self, server, client):
        try:
            while data := server.recv(1 << 16):
                client.sendall(data)
        except OSError:
            pass
        for s in (client, server):
            _shut(s)

    def close(self):
        self.closed = True
        _shut(self.listener)
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                _shut(s)
                s.close()


def _shut(s):
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass

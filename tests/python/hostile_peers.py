"""Peers that misbehave on purpose, on loopback: an upstream that answers
each request with raw bytes a test chooses, and helpers for clients that
write raw bytes to the proxy.

`ScriptedUpstream(answer)` accepts connections and reads one request at a
time (header, then a Content-Length or chunked body). For each it calls
`answer(request)`, where `request.connection` counts connections from 0 and
`request.index` counts requests on that connection from 0. The answer is:
  bytes            sent, and the connection waits for its next request
  Close(bytes)     sent (may be empty), then the connection is closed
  Late(a, b, s)    `a` sent, `b` sent `s` seconds later, then the next request
Every request read is kept in `requests`.
"""
from __future__ import annotations

import socket
import threading
import time
from dataclasses import dataclass


@dataclass
class RawRequest:
    connection: int
    index: int
    method: str
    target: str
    headers: list[tuple[str, str]]
    body: bytes

    def header_values(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]


@dataclass
class Close:
    data: bytes = b""


@dataclass
class Late:
    first: bytes
    second: bytes
    delay: float


class _Reader:
    def __init__(self, conn: socket.socket):
        self.conn = conn
        self.data = b""

    def _fill(self) -> bool:
        chunk = self.conn.recv(65536)
        if not chunk:
            return False
        self.data += chunk
        return True

    def until(self, marker: bytes) -> bytes | None:
        while marker not in self.data:
            if not self._fill():
                return None
        head, _, self.data = self.data.partition(marker)
        return head

    def exactly(self, n: int) -> bytes | None:
        while len(self.data) < n:
            if not self._fill():
                return None
        out, self.data = self.data[:n], self.data[n:]
        return out


def read_request(reader: _Reader, connection: int, index: int) -> RawRequest | None:
    head = reader.until(b"\r\n\r\n")
    if head is None:
        return None
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    request = RawRequest(connection, index, method, target, headers, b"")
    if any(v.lower() == "chunked" for v in request.header_values("transfer-encoding")):
        while True:
            size_line = reader.until(b"\r\n")
            if size_line is None:
                return None
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                if reader.until(b"\r\n\r\n" if not reader.data.startswith(b"\r\n") else b"\r\n") is None:
                    return None
                break
            request.body += reader.exactly(size) or b""
            reader.exactly(2)
    else:
        length = int((request.header_values("content-length") or ["0"])[0])
        request.body = reader.exactly(length) or b""
    return request


class ScriptedUpstream:
    def __init__(self, answer):
        self.answer = answer
        self.requests: list[RawRequest] = []
        self.connections = 0
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.stopping = False
        self.threads: list[threading.Thread] = []
        self.acceptor = threading.Thread(target=self._accept, daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}"

    def __enter__(self) -> ScriptedUpstream:
        self.acceptor.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stopping = True
        self.acceptor.join(5)
        self.listener.close()

    def _accept(self) -> None:
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            with self.lock:
                number = self.connections
                self.connections += 1
            thread = threading.Thread(target=self._serve, args=(conn, number), daemon=True)
            thread.start()
            self.threads.append(thread)

    def _serve(self, conn: socket.socket, number: int) -> None:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.settimeout(30)
        reader = _Reader(conn)
        try:
            for index in range(1000):
                request = read_request(reader, number, index)
                if request is None:
                    return
                with self.lock:
                    self.requests.append(request)
                reply = self.answer(request)
                if isinstance(reply, Close):
                    conn.sendall(reply.data)
                    return
                if isinstance(reply, Late):
                    conn.sendall(reply.first)
                    time.sleep(reply.delay)
                    conn.sendall(reply.second)
                    continue
                conn.sendall(reply)
        except OSError:
            return
        finally:
            conn.close()


def response(status: int, body: bytes = b"", extra: str = "", reason: str = "X") -> bytes:
    return (f"HTTP/1.1 {status} {reason}\r\nContent-Length: {len(body)}\r\n{extra}\r\n").encode() + body


def exchange(port: int, data: bytes | list[bytes], timeout: float = 10, pause: float = 0) -> bytes:
    """Writes `data` (or its pieces, `pause` seconds apart) on a new
    connection and returns everything the proxy sends until it closes."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as client:
        try:
            for piece in [data] if isinstance(data, bytes) else data:
                client.sendall(piece)
                if pause:
                    time.sleep(pause)
        except OSError:
            pass  # the proxy refused early and closed: its answer is still there to read
        try:
            while chunk := client.recv(65536):
                received += chunk
        except OSError:
            pass
    return received


def status_of(raw: bytes) -> int | None:
    if not raw.startswith(b"HTTP/1."):
        return None
    return int(raw.split(b" ", 2)[1])

"""A WebSocket server on loopback, by hand on a raw socket, for the proxy's
relay: it answers the opening handshake with 101, sends a greeting frame at
once (bytes that may arrive in the same read as the 101), then echoes every
frame it gets back with the payload upper-cased, until the client closes.
It records each handshake it read, to show what the proxy forwarded."""
from __future__ import annotations

import base64
import hashlib
import socket
import struct
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
GREETING = b"hello from upstream"


def accept_key(key: bytes) -> bytes:
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def frame(payload: bytes, opcode: int = 2, mask: bytes | None = None) -> bytes:
    """One final frame; clients mask theirs, servers do not."""
    head = bytes([0x80 | opcode])
    length = len(payload)
    mask_bit = 0x80 if mask else 0
    if length < 126:
        head += bytes([mask_bit | length])
    elif length < 65536:
        head += bytes([mask_bit | 126]) + struct.pack("!H", length)
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", length)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        head += mask
    return head + payload


def read_exactly(sock: socket.socket, buffer: bytearray, n: int) -> bytes:
    while len(buffer) < n:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError
        buffer += chunk
    out = bytes(buffer[:n])
    del buffer[:n]
    return out


def read_frame(sock: socket.socket, buffer: bytearray) -> tuple[int, bytes]:
    first, second = read_exactly(sock, buffer, 2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack("!H", read_exactly(sock, buffer, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", read_exactly(sock, buffer, 8))[0]
    mask = read_exactly(sock, buffer, 4) if second & 0x80 else None
    payload = read_exactly(sock, buffer, length)
    if mask:
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return first & 0x0F, payload


def read_head(sock: socket.socket, buffer: bytearray) -> bytes:
    while b"\r\n\r\n" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError
        buffer += chunk
    end = buffer.index(b"\r\n\r\n") + 4
    head = bytes(buffer[:end])
    del buffer[:end]
    return head


class WebSocketUpstream:
    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.handshakes: list[bytes] = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}"

    def __enter__(self) -> WebSocketUpstream:
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop.set()
        self.thread.join(5)
        self.listener.close()

    def _serve(self) -> None:
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn: socket.socket) -> None:
        conn.settimeout(10)
        buffer = bytearray()
        try:
            head = read_head(conn, buffer)
            self.handshakes.append(head)
            key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept_key(key) + b"\r\n\r\n" + frame(GREETING))
            while True:
                opcode, payload = read_frame(conn, buffer)
                if opcode == 8:  # close: answer it and end
                    conn.sendall(frame(payload, opcode=8))
                    return
                conn.sendall(frame(payload.upper(), opcode=opcode))
        except (OSError, EOFError, StopIteration):
            pass
        finally:
            conn.close()

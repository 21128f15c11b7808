"""A stand-in for the OpenAI and Anthropic HTTP APIs, on loopback.

It records every request it receives (method, path, headers in order, body)
and answers with canned bodies in each API's shape: JSON, or a server-sent
event stream written piece by piece with chunked transfer encoding when the
request body asks for `"stream": true`.

Request headers steer it, so tests can go through any client:
  x-fake-delay: SECONDS       wait before answering
  x-fake-events: N            number of text pieces in a stream (default 3)
  x-fake-interval: SECONDS    pause between two stream events (default 0)
  x-test-id: TEXT             echoed in the answer's text and as a header
Ends are recorded in `events`: ("stream_done", id) when every event of a
stream went out, ("client_gone", id) when the caller closed its connection
during the delay or a stream write failed because the reader left.
"""
from __future__ import annotations

import hashlib
import json
import select
import socket
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@dataclass
class Recorded:
    method: str
    path: str
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def chat_completion(text: str) -> dict:
    return {"id": "chatcmpl-fake", "object": "chat.completion", "created": 1700000000, "model": "gpt-fake",
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text, "refusal": None},
                         "logprobs": None, "finish_reason": "stop"}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 3, "total_tokens": 13}}


def chat_stream(pieces: list[str]) -> list[bytes]:
    def chunk(delta: dict, finish: str | None) -> bytes:
        body = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": 1700000000,
                "model": "gpt-fake", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
        return b"data: " + json.dumps(body).encode() + b"\n\n"
    events = [chunk({"role": "assistant", "content": ""}, None)]
    events += [chunk({"content": piece}, None) for piece in pieces]
    events += [chunk({}, "stop"), b"data: [DONE]\n\n"]
    return events


def anthropic_message(text: str) -> dict:
    return {"id": "msg_fake", "type": "message", "role": "assistant", "model": "claude-fake",
            "content": [{"type": "text", "text": text}], "stop_reason": "end_turn", "stop_sequence": None,
            "usage": {"input_tokens": 10, "output_tokens": 3}}


def anthropic_stream(pieces: list[str]) -> list[bytes]:
    def event(name: str, data: dict) -> bytes:
        return b"event: " + name.encode() + b"\ndata: " + json.dumps(data).encode() + b"\n\n"
    start = dict(anthropic_message(""), content=[], stop_reason=None)
    events = [event("message_start", {"type": "message_start", "message": start}),
              event("content_block_start", {"type": "content_block_start", "index": 0,
                                            "content_block": {"type": "text", "text": ""}})]
    events += [event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                             "delta": {"type": "text_delta", "text": piece}}) for piece in pieces]
    events += [event("content_block_stop", {"type": "content_block_stop", "index": 0}),
               event("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn",
                                                                          "stop_sequence": None},
                                       "usage": {"output_tokens": len(pieces)}}),
               event("message_stop", {"type": "message_stop"})]
    return events


def responses_result(text: str) -> dict:
    return {"id": "resp_fake", "object": "response", "created_at": 1700000000, "status": "completed",
            "model": "gpt-fake", "output": [{"type": "message", "id": "msg_fake", "status": "completed",
                                            "role": "assistant",
                                            "content": [{"type": "output_text", "text": text,
                                                         "annotations": []}]}]}


def answer_text(test_id: str) -> str:
    return f"answer for {test_id}"


def stream_pieces(test_id: str, count: int) -> list[str]:
    return [f"{test_id}:{i} " for i in range(count)]


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256  # many clients connect at once under load


class FakeUpstream:
    def __init__(self):
        self.requests: list[Recorded] = []
        self.events: list[tuple[str, str]] = []
        self.lock = threading.Lock()
        self.connections = 0
        self.server = _Server(("127.0.0.1", 0), self._handler_class())
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def __enter__(self) -> FakeUpstream:
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.server.shutdown()
        self.server.server_close()

    def clear(self) -> None:
        with self.lock:
            self.requests.clear()
            self.events.clear()

    def last(self) -> Recorded:
        with self.lock:
            return self.requests[-1]

    def wait_for_event(self, kind: str, test_id: str, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if (kind, test_id) in self.events:
                    return True
            time.sleep(0.02)
        return False

    def _handler_class(self):
        upstream = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # quiet
                pass

            def setup(self):
                super().setup()
                # Headers and body go out in separate writes: without this,
                # Nagle's algorithm holds the body back for a delayed ACK.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with upstream.lock:
                    upstream.connections += 1

            def _read_body(self) -> bytes:
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    body = b""
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            self.rfile.readline()
                            return body
                        body += self.rfile.read(size)
                        self.rfile.readline()
                return self.rfile.read(int(self.headers.get("Content-Length") or 0))

            def _handle(self):
                body = self._read_body()
                record = Recorded(self.command, self.path, list(self.headers.items()), body)
                with upstream.lock:
                    upstream.requests.append(record)
                test_id = self.headers.get("x-test-id") or "-"
                if not self._wait(float(self.headers.get("x-fake-delay") or 0)):
                    with upstream.lock:
                        upstream.events.append(("client_gone", test_id))
                    self.close_connection = True
                    return
                digest = hashlib.sha256(body).hexdigest()
                try:
                    request = json.loads(body) if body else {}
                except ValueError:
                    request = {}
                streaming = isinstance(request, dict) and request.get("stream") is True
                path = self.path.split("?")[0]
                pieces = stream_pieces(test_id, int(self.headers.get("x-fake-events") or 3))
                if path.endswith("/chat/completions"):
                    if streaming:
                        return self._stream(chat_stream(pieces), test_id, digest)
                    return self._json(chat_completion(answer_text(test_id)), test_id, digest)
                if path.endswith("/messages"):
                    if streaming:
                        return self._stream(anthropic_stream(pieces), test_id, digest)
                    return self._json(anthropic_message(answer_text(test_id)), test_id, digest)
                if path.endswith("/responses"):
                    return self._json(responses_result(answer_text(test_id)), test_id, digest)
                if path.endswith("/models"):
                    return self._json({"object": "list", "data": [{"id": "gpt-fake", "object": "model"}]},
                                      test_id, digest)
                return self._json({"error": {"message": "no such route", "type": "invalid_request_error"}},
                                  test_id, digest, status=404)

            def _wait(self, seconds: float) -> bool:
                """Sleeps; False as soon as the caller closes its connection."""
                deadline = time.monotonic() + seconds
                while (left := deadline - time.monotonic()) > 0:
                    readable, _, _ = select.select([self.connection], [], [], min(left, 0.05))
                    if readable:
                        try:
                            if self.connection.recv(1, socket.MSG_PEEK) == b"":
                                return False
                        except OSError:
                            return False
                        time.sleep(min(left, 0.05))  # more bytes: a pipelined request
                return True

            def _common_headers(self, test_id: str, digest: str):
                self.send_header("x-test-id", test_id)
                self.send_header("x-body-sha256", digest)
                self.send_header("x-upstream-custom", "kept")
                self.send_header("Keep-Alive", "timeout=5")

            def _json(self, value: dict, test_id: str, digest: str, status: int = 200):
                data = json.dumps(value).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self._common_headers(test_id, digest)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(data)

            def _stream(self, events: list[bytes], test_id: str, digest: str):
                interval = float(self.headers.get("x-fake-interval") or 0)
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self._common_headers(test_id, digest)
                self.end_headers()
                try:
                    for i, event in enumerate(events):
                        if i and interval:
                            time.sleep(interval)
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
                        self.wfile.flush()
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
                except OSError:
                    with upstream.lock:
                        upstream.events.append(("client_gone", test_id))
                    self.close_connection = True
                    return
                with upstream.lock:
                    upstream.events.append(("stream_done", test_id))

            do_POST = do_GET = do_PUT = do_DELETE = do_HEAD = _handle

        return Handler

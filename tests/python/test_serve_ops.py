"""`zanthorix serve` under a hostile or careless peer: targets that would reach
beyond the upstream's prefix, secrets in targets, a stderr nobody reads,
bodies that take long to compact, bodies with a content coding, WebSocket
upgrades and the routes of clients whose base URL leaves out /v1. Each peer
is a fake on loopback that misbehaves on purpose."""
from __future__ import annotations

import ctypes
import ctypes.util
import gzip
import http.client
import json
import os
import re
import socket
import subprocess
import threading
import time
import zlib

import pytest

import zanthorix
from fake_upstream import FakeUpstream
from serve_proxy import BIN, Proxy, require_serve, wait_until
from websocket_upstream import GREETING, WebSocketUpstream, frame, read_frame, read_head

require_serve()

SECRET = "sk-proj-7c41d0a9e2b84f5f9a1e3d6c0b2a4f68"

LISTING = json.dumps([{"id": i, "name": f"service-{i}", "region": "eu-west-1", "status": "running",
                       "owner": "team-platform", "replicas": 3 + i % 4} for i in range(60)], indent=2)
CHAT = json.dumps({"model": "gpt-fake", "messages": [
    {"role": "user", "content": "Which services run?"},
    {"role": "assistant", "content": None, "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "list_services", "arguments": "{}"}}]},
    {"role": "tool", "tool_call_id": "call_1", "content": LISTING}]}).encode()
RESPONSES = json.dumps({"model": "gpt-fake", "input": [
    {"type": "function_call", "call_id": "call_1", "name": "list_services", "arguments": "{}"},
    {"type": "function_call_output", "call_id": "call_1", "output": LISTING}]}).encode()
MESSAGES = json.dumps({"model": "claude-fake", "max_tokens": 64, "messages": [
    {"role": "user", "content": "Which services run?"},
    {"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_1", "name": "list_services", "input": {}}]},
    {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1", "content": LISTING}]}]}).encode()


@pytest.fixture(scope="module")
def upstream():
    with FakeUpstream() as fake:
        yield fake


@pytest.fixture(scope="module")
def proxy(upstream):
    with Proxy(openai=upstream.url + "/gw", anthropic=upstream.url + "/gw") as p:
        yield p


@pytest.fixture(autouse=True)
def fresh_records(upstream):
    upstream.clear()


def request(port: int, method: str, path: str, body: bytes | None = None, headers: dict | None = None,
            timeout: float = 30) -> tuple[http.client.HTTPResponse, bytes]:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response, response.read()
    finally:
        connection.close()


def raw_exchange(port: int, data: bytes, timeout: float = 10) -> bytes:
    """Sends bytes as they are and reads the answer until the proxy closes or
    one complete answer with a Content-Length is in."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        answer = b""
        while True:
            head, _, body = answer.partition(b"\r\n\r\n")
            length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
            if _ and length and len(body) >= int(length.group(1)):
                return answer
            chunk = sock.recv(65536)
            if not chunk:
                return answer
            answer += chunk


def metrics(port: int) -> dict[str, float]:
    _, data = request(port, "GET", "/metrics")
    values = {}
    for line in data.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return values


# ---- targets ---------------------------------------------------------------------------------


@pytest.mark.parametrize("target", [
    "/../admin", "/v1/../../admin", "/%2e%2e/admin", "/%2E%2e/admin", "/v1/%2e/models", "/v1/..%2fadmin",
    "/..;/admin", "/v1/models/..", "-internal/secret", "http://127.0.0.1/v1/models", "*",
])
def test_targets_that_reach_beyond_the_prefix_get_400(proxy, upstream, target):
    answer = raw_exchange(proxy.port, f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert answer.startswith(b"HTTP/1.1 400 ")
    assert json.loads(answer.partition(b"\r\n\r\n")[2])["error"]["type"] == "invalid_request_error"
    time.sleep(0.05)
    assert upstream.requests == []


@pytest.mark.parametrize("target, upstream_path", [
    ("/v1/models", "/gw/v1/models"),
    ("//v1///models", "/gw/v1/models"),
    ("/v1/models?next=/../x//y", "/gw/v1/models?next=/../x//y"),
    ("/v1/..models/.x", "/gw/v1/..models/.x"),
])
def test_paths_are_forwarded_below_the_prefix(proxy, upstream, target, upstream_path):
    request(proxy.port, "GET", target)
    assert upstream.last().path == upstream_path


def test_log_shows_the_path_alone(proxy, upstream):
    # The log's own thread writes the lines, so an earlier test's line may
    # still arrive after this test starts: the lines are counted, not placed.
    def logged(needle):
        return sum(needle in line for line in proxy.access_lines())
    refused, forwarded = '"GET /v1/models" 400 ', '"GET /v1/models/x" '
    before = logged(refused), logged(forwarded)
    raw_exchange(proxy.port, f"GET http://user:{SECRET}@127.0.0.1/v1/models HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    request(proxy.port, "GET", f"/v1/models;key={SECRET}/x;v=1?key={SECRET}")
    assert wait_until(lambda: (logged(refused), logged(forwarded)) == (before[0] + 1, before[1] + 1), 5)
    assert SECRET not in proxy.log()
    assert upstream.last().path == f"/gw/v1/models;key={SECRET}/x;v=1?key={SECRET}"


# ---- the access log --------------------------------------------------------------------------


def test_a_stderr_nobody_reads_never_stops_the_proxy(upstream):
    """With stderr a pipe nobody drains, the proxy once stopped answering
    when the pipe filled (about 545 lines); now lines are dropped and
    counted, and every request is answered."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([BIN, "serve", "--listen", "127.0.0.1:0", "--threads", "2",
                             "--openai-upstream", upstream.url], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=write_end)
    os.close(write_end)
    try:
        seen = b""
        while not (match := re.search(rb"listening on .*:(\d+)\n", seen)):
            chunk = os.read(read_end, 4096)
            assert chunk, seen
            seen += chunk
        port = int(match.group(1))
        count = 5000
        with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
            sender = threading.Thread(target=sock.sendall, args=(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n" * count,))
            sender.start()
            marker = b"HTTP/1.1 200 "
            answers, tail = 0, b""
            while answers < count:
                chunk = sock.recv(1 << 16)
                assert chunk, f"closed after {answers} answers"
                answers += (tail + chunk).count(marker)
                tail = (tail + chunk)[-(len(marker) - 1):]
            sender.join()
        assert metrics(port)["zanthorix_log_lines_dropped_total"] > 0
    finally:
        os.close(read_end)  # the log's writer gets EPIPE and the exit is not held up
        proc.terminate()
        proc.wait(15)


# ---- compaction off the event loop -----------------------------------------------------------


def big_chat_body(services: int) -> bytes:
    listing = json.dumps([{"id": i, "name": f"service-{i}", "region": f"eu-west-{i % 3}", "status": "running",
                           "owner": f"team-{i % 17}", "replicas": i % 9, "cpu": round(i * 0.37 % 8, 2)}
                          for i in range(services)], indent=2)
    return json.dumps({"model": "gpt-fake", "messages": [
        {"role": "user", "content": "Which services run?"},
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "call_1", "type": "function", "function": {"name": "list_services", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "call_1", "content": listing}]}).encode()


def test_healthz_and_a_stream_stay_responsive_while_a_large_body_is_compacted(upstream):
    """One worker thread: the large body's compaction once held up every other
    connection of the worker; now it runs on the compaction pool."""
    # Large enough that compaction takes well over a quarter of a second even
    # on a quick, idle machine.
    big = big_chat_body(100000)
    with Proxy("--threads", "1", "--compaction-threads", "1", openai=upstream.url) as p:
        stream = http.client.HTTPConnection("127.0.0.1", p.port, timeout=30)
        stream.request("POST", "/v1/chat/completions", body=json.dumps({"model": "m", "stream": True}).encode(),
                       headers={"x-fake-events": "200", "x-fake-interval": "0.05"})
        response = stream.getresponse()
        arrivals = []

        def read_stream():
            try:
                while response.read1(65536):
                    arrivals.append(time.monotonic())
            except (OSError, ValueError, AttributeError, http.client.HTTPException):
                pass  # closed below, once the large body is through
        reader = threading.Thread(target=read_stream)
        reader.start()

        big_done = threading.Event()
        big_window = []

        def send_big():
            try:
                big_window.append(time.monotonic())
                answer, _ = request(p.port, "POST", "/v1/chat/completions", big)
                big_window.append(time.monotonic())
                assert answer.getheader("x-zanthorix-tokens-after")
            finally:
                big_done.set()
        sender = threading.Thread(target=send_big)
        sender.start()

        probes = []
        health = http.client.HTTPConnection("127.0.0.1", p.port, timeout=30)
        while not big_done.is_set():
            started = time.monotonic()
            health.request("GET", "/healthz")
            assert health.getresponse().read() == b'{"status":"ok"}'
            probes.append((started, time.monotonic() - started))
            time.sleep(0.01)
        sender.join()
        health.close()
        stream.sock.shutdown(socket.SHUT_RDWR)
        reader.join()
        stream.close()
    assert len(big_window) == 2
    compaction_start, compaction_end = big_window
    assert compaction_end - compaction_start > 0.25, "the body compacted too fast to show anything"
    during = [latency for started, latency in probes if compaction_start < started < compaction_end - 0.1]
    assert len(during) >= 3
    assert max(during) < 0.1, during
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:]) if compaction_start < b < compaction_end]
    assert gaps and max(gaps) < 0.2, gaps


def test_past_the_compaction_queue_bodies_go_upstream_uncompacted(upstream):
    big, small = big_chat_body(12000), big_chat_body(300)
    with Proxy("--compaction-threads", "1", "--compaction-queue-bytes", "1", openai=upstream.url) as p:
        results = {}

        def send(name, body):
            answer, _ = request(p.port, "POST", "/v1/chat/completions", body, {"x-test-id": name})
            results[name] = answer.getheader("x-zanthorix-tokens-after")
        running = threading.Thread(target=send, args=("running", big))
        running.start()
        assert wait_until(lambda: metrics(p.port)["zanthorix_compactions_running"] == 1, 10)
        waiting = threading.Thread(target=send, args=("waiting", big))
        waiting.start()
        assert wait_until(lambda: metrics(p.port)["zanthorix_compaction_waiting_bytes"] == len(big), 10)
        send("refused", small)
        running.join()
        waiting.join()
        bodies = {r.header("x-test-id"): r.body for r in upstream.requests}
        assert results["running"] and results["waiting"] and results["refused"] is None
        assert bodies["refused"] == small
        assert metrics(p.port)['zanthorix_compaction_skipped_total{reason="busy"}'] == 1
        assert any("compaction=busy" in line for line in p.access_lines())


# ---- encoded bodies --------------------------------------------------------------------------


def zstd_compress(data: bytes) -> bytes:
    lib = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
    lib.ZSTD_compressBound.restype = ctypes.c_size_t
    lib.ZSTD_compress.restype = ctypes.c_size_t
    lib.ZSTD_isError.restype = ctypes.c_uint
    bound = lib.ZSTD_compressBound(ctypes.c_size_t(len(data)))
    out = ctypes.create_string_buffer(bound)
    size = lib.ZSTD_compress(out, ctypes.c_size_t(bound), data, ctypes.c_size_t(len(data)), 3)
    assert not lib.ZSTD_isError(ctypes.c_size_t(size))
    return out.raw[:size]


CODINGS = {
    "gzip": (gzip.compress, gzip.decompress),
    "deflate": (zlib.compress, zlib.decompress),
    "zstd": (zstd_compress, None),
}


@pytest.mark.parametrize("coding", ["gzip", "deflate", "zstd", "GZip"])
def test_encoded_bodies_are_compacted_and_encoded_again(proxy, upstream, coding):
    encode, decode = CODINGS[coding.lower()]
    response, _ = request(proxy.port, "POST", "/v1/chat/completions", encode(CHAT), {"Content-Encoding": coding})
    assert response.status == 200
    received = upstream.last()
    assert received.header("content-encoding") == coding
    if decode is None:
        lib = ctypes.CDLL(ctypes.util.find_library("zstd") or "libzstd.so.1")
        lib.ZSTD_decompress.restype = ctypes.c_size_t
        out = ctypes.create_string_buffer(len(CHAT))
        size = lib.ZSTD_decompress(out, ctypes.c_size_t(len(CHAT)), received.body, ctypes.c_size_t(len(received.body)))
        plain = out.raw[:size]
    else:
        plain = decode(received.body)
    assert plain == zanthorix.compress_request(CHAT, api="openai_chat").payload != CHAT
    assert int(response.getheader("x-zanthorix-tokens-after")) < int(response.getheader("x-zanthorix-tokens-before"))


@pytest.mark.parametrize("name, coding, body", [
    ("plain body labelled gzip", "gzip", CHAT),
    ("gzip cut short", "gzip", gzip.compress(CHAT)[:-9]),
    ("gzip with bytes after it", "gzip", gzip.compress(CHAT) + b"tail"),
    ("zlib labelled zstd", "zstd", zlib.compress(CHAT)),
    ("a coding it does not know", "br", CHAT),
    ("two codings", "gzip, gzip", gzip.compress(gzip.compress(CHAT))),
])
def test_bodies_it_cannot_decode_pass_through_untouched(proxy, upstream, name, coding, body):
    before = metrics(proxy.port)
    response, _ = request(proxy.port, "POST", "/v1/chat/completions", body, {"Content-Encoding": coding})
    assert response.status == 200 and response.getheader("x-zanthorix-tokens-before") is None
    assert upstream.last().body == body
    after = metrics(proxy.port)
    assert after['zanthorix_compaction_skipped_total{reason="encoded"}'] == \
        before['zanthorix_compaction_skipped_total{reason="encoded"}'] + 1
    assert after["zanthorix_compaction_failures_total"] == before["zanthorix_compaction_failures_total"]


def test_a_decompression_bomb_is_not_decoded_past_the_body_limit(upstream):
    """64 MB of JSON in 64 KB of gzip: decoding stops at --max-body-bytes."""
    compressor = zlib.compressobj(6, zlib.DEFLATED, 31)
    parts = [compressor.compress(b'{"model":"m","messages":[{"role":"tool","content":"')]
    block = b" " * (1 << 20)
    parts += [compressor.compress(block) for _ in range(64)]
    parts.append(compressor.compress(b'"}]}') + compressor.flush())
    bomb = b"".join(parts)
    with Proxy("--max-body-bytes", "1000000", openai=upstream.url) as p:
        rss_before = p.rss_kib()
        response, _ = request(p.port, "POST", "/v1/chat/completions", bomb, {"Content-Encoding": "gzip"})
        assert response.status == 200
        assert upstream.last().body == bomb
        assert p.rss_kib() - rss_before < 30 * 1024
        assert wait_until(lambda: any("compaction=encoded" in line for line in p.access_lines()), 5)


# ---- agent frameworks ------------------------------------------------------------------------


def test_websocket_upgrade_is_relayed_both_ways():
    with WebSocketUpstream() as ws, Proxy(openai=ws.url + "/gw") as p:
        with socket.create_connection(("127.0.0.1", p.port), timeout=10) as sock:
            sock.sendall(b"GET /v1/responses HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                         b"Authorization: Bearer " + SECRET.encode() + b"\r\n\r\n")
            buffer = bytearray()
            head = read_head(sock, buffer)
            assert head.startswith(b"HTTP/1.1 101 ")
            assert b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head and re.search(rb"(?i)upgrade: websocket", head)
            assert read_frame(sock, buffer) == (2, GREETING)
            for size in (5, 300, 70000):
                payload = bytes(range(97, 123)) * (size // 26 + 1)
                sock.sendall(frame(payload[:size], mask=b"\x01\x02\x03\x04"))
                assert read_frame(sock, buffer) == (2, payload[:size].upper())
            sock.sendall(frame(b"\x03\xe8", opcode=8, mask=b"abcd"))
            assert read_frame(sock, buffer) == (8, b"\x03\xe8")
            sock.settimeout(5)
            assert sock.recv(1) == b""  # the upstream closed, so does the proxy
        handshake = ws.handshakes[0].decode()
        assert handshake.startswith("GET /gw/v1/responses HTTP/1.1\r\n")
        assert re.search(r"(?im)^upgrade: websocket\r$", handshake)
        assert re.search(r"(?im)^connection: upgrade\r$", handshake)
        assert "Bearer " + SECRET in handshake
        assert wait_until(lambda: any('"GET /v1/responses" 101 ' in line for line in p.access_lines()), 5)


@pytest.mark.parametrize("path, body, api, upstream_path", [
    ("/chat/completions", CHAT, "openai_chat", "/gw/chat/completions"),
    ("//v1/chat/completions", CHAT, "openai_chat", "/gw/v1/chat/completions"),
    ("/responses", RESPONSES, "openai_responses", "/gw/responses"),
    ("/messages", MESSAGES, "anthropic", "/gw/messages"),
    ("/v1/messages/count_tokens", MESSAGES, "anthropic", "/gw/v1/messages/count_tokens"),
    ("/messages/count_tokens", MESSAGES, "anthropic", "/gw/messages/count_tokens"),
])
def test_routes_of_every_base_url_are_compacted(proxy, upstream, path, body, api, upstream_path):
    response, _ = request(proxy.port, "POST", path, body, {"anthropic-version": "2023-06-01"})
    assert response.getheader("x-zanthorix-tokens-after")
    received = upstream.last()
    assert received.path == upstream_path
    assert received.body == zanthorix.compress_request(body, api=api).payload != body


def test_unknown_post_routes_are_counted(proxy, upstream):
    before = metrics(proxy.port).get("zanthorix_unknown_post_routes_total", 0)
    request(proxy.port, "POST", "/v1/chat/completion", CHAT)
    request(proxy.port, "GET", "/v1/models")
    assert upstream.requests[0].body == CHAT
    assert metrics(proxy.port)["zanthorix_unknown_post_routes_total"] == before + 1

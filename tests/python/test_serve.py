"""`zanthorix serve`, end to end on loopback: the official OpenAI and Anthropic
clients talk to the proxy, the proxy talks to a fake upstream that records
what arrives.

The load run is marked `load`; `pytest -m "not load"` skips it locally.
"""
from __future__ import annotations

import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import threading
import time

import pytest

try:  # the clients' HTTP library: httpx2 in their newer releases, httpx before
    import httpx2 as httpx
except ImportError:
    import httpx

import peers
import zanthorix
from fake_upstream import FakeUpstream, answer_text, stream_pieces
from serve_proxy import BIN, Proxy, require_serve, wait_until

require_serve()

OPENAI_KEY = "sk-test-9f3c1a7e5b2d4c6e8a0b1c2d3e4f5a6b"
ANTHROPIC_KEY = "sk-ant-test-0a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d"

# Tool results of the kind agents re-send on every turn: an API listing and a log.
LISTING = json.dumps([{"id": i, "name": f"service-{i}", "region": "eu-west-1", "status": "running",
                       "owner": "team-platform", "replicas": 3 + i % 4,
                       "created": f"2026-01-{i % 28 + 1:02d}T10:00:00Z"} for i in range(40)], indent=2)
LOG = "\n".join(f"2026-12-13T09:{i % 60:02d}:{i % 7:02d}Z INFO worker-{i % 3} processed batch {i} "
                f"of queue orders in {10 + i % 7}ms" for i in range(80))
TOOL_RESULTS = [LISTING, LOG]

OPENAI_MESSAGES = [
    {"role": "system", "content": "You are an operations agent."},
    {"role": "user", "content": "Which services run in eu-west-1, and what does the worker log say?"},
    {"role": "assistant", "content": None, "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "list_services", "arguments": "{}"}},
        {"id": "call_2", "type": "function", "function": {"name": "read_log", "arguments": "{\"n\": 80}"}}]},
    {"role": "tool", "tool_call_id": "call_1", "content": LISTING},
    {"role": "tool", "tool_call_id": "call_2", "content": LOG},
]

ANTHROPIC_MESSAGES = [
    {"role": "user", "content": "Which services run in eu-west-1, and what does the worker log say?"},
    {"role": "assistant", "content": [
        {"type": "tool_use", "id": "toolu_1", "name": "list_services", "input": {}},
        {"type": "tool_use", "id": "toolu_2", "name": "read_log", "input": {"n": 80}}]},
    {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "toolu_1", "content": LISTING},
        {"type": "tool_result", "tool_use_id": "toolu_2", "content": [{"type": "text", "text": LOG}]}]},
]

HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
              "trailer", "transfer-encoding", "upgrade"}


@pytest.fixture(scope="module")
def upstream():
    with FakeUpstream() as fake:
        yield fake


@pytest.fixture(scope="module")
def proxy(upstream):
    with Proxy(openai=upstream.url, anthropic=upstream.url) as p:
        yield p


@pytest.fixture(autouse=True)
def fresh_records(upstream):
    upstream.clear()


# ---- helpers ---------------------------------------------------------------------------------

STRING_LITERAL = re.compile(r'("(?:[^"\\]|\\.)*")', re.S)


def decodes_to(compacted: str, original: str) -> bool:
    decoded = zanthorix.decode(compacted.encode())
    try:
        value = json.loads(original)
    except ValueError:
        return decoded == original.encode()
    return isinstance(value, (dict, list)) and json.loads(decoded) == value


def check_spliced(sent: bytes, received: bytes) -> int:
    """The upstream got the client's body byte for byte, except for string
    literals that held a tool result and now hold a form of it that decodes
    back to it. Returns how many were replaced."""
    before = STRING_LITERAL.split(sent.decode())
    after = STRING_LITERAL.split(received.decode())
    assert len(before) == len(after), "the body's structure changed"
    replaced = 0
    for index, (old, new) in enumerate(zip(before, after)):
        if old == new:
            continue
        assert index % 2 == 1, f"bytes outside string literals changed: {old[:80]!r} -> {new[:80]!r}"
        original, compacted = json.loads(old), json.loads(new)
        assert original in TOOL_RESULTS, f"a string that is no tool result changed: {original[:80]!r}"
        assert decodes_to(compacted, original)
        replaced += 1
    return replaced


def check_as_compress_request(sent: bytes, received: bytes, api: str) -> None:
    """The proxy forwards exactly what compress_request makes of the body."""
    assert received == zanthorix.compress_request(sent, api=api).payload


def check_headers_forwarded(sent: httpx.Request, received) -> None:
    """Every end-to-end header the client sent arrived unchanged and in order,
    API keys included; Host names the upstream."""
    def end_to_end(pairs):
        return [(k.lower(), v) for k, v in pairs if k.lower() not in HOP_BY_HOP | {"host", "content-length"}]
    assert end_to_end(received.headers) == end_to_end(sent.headers.multi_items())


def capture_client() -> tuple[httpx.Client, list[httpx.Request]]:
    sent: list[httpx.Request] = []
    return httpx.Client(event_hooks={"request": [sent.append]}, timeout=30), sent


def request(proxy: Proxy, method: str, path: str, body: bytes | None = None, headers: dict | None = None,
            timeout: float = 30) -> tuple[http.client.HTTPResponse, bytes]:
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response, response.read()
    finally:
        connection.close()


def chat_body(**extra) -> bytes:
    return json.dumps({"model": "gpt-fake", "messages": OPENAI_MESSAGES, **extra}).encode()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the official clients --------------------------------------------------------------------


def test_openai_client_through_the_proxy(proxy, upstream):
    import openai

    http_client, sent = capture_client()
    client = openai.OpenAI(api_key=OPENAI_KEY, base_url=proxy.url + "/v1", max_retries=0, http_client=http_client)

    raw = client.chat.completions.with_raw_response.create(
        model="gpt-fake", messages=OPENAI_MESSAGES, extra_headers={"x-test-id": "openai-plain"})
    completion = raw.parse()
    assert completion.choices[0].message.content == answer_text("openai-plain")
    before, after = int(raw.headers["x-zanthorix-tokens-before"]), int(raw.headers["x-zanthorix-tokens-after"])
    assert after < before
    received = upstream.last()
    assert received.path == "/v1/chat/completions"
    assert check_spliced(sent[-1].content, received.body) == 1  # the JSON; the readable profile sends the log as it is
    check_as_compress_request(sent[-1].content, received.body, "openai_chat")
    check_headers_forwarded(sent[-1], received)
    assert received.header("authorization") == f"Bearer {OPENAI_KEY}"
    o200k = peers.o200k_reference()
    assert (before, after) == (len(o200k.encode(sent[-1].content.decode(), allowed_special="all")),
                               len(o200k.encode(received.body.decode(), allowed_special="all")))

    stream = client.chat.completions.create(model="gpt-fake", messages=OPENAI_MESSAGES, stream=True,
                                            extra_headers={"x-test-id": "openai-stream", "x-fake-events": "6"})
    pieces = [chunk.choices[0].delta.content for chunk in stream
              if chunk.choices and chunk.choices[0].delta.content]
    assert pieces == stream_pieces("openai-stream", 6)
    received = upstream.last()
    assert check_spliced(sent[-1].content, received.body) == 1  # the JSON; the readable profile sends the log as it is
    check_headers_forwarded(sent[-1], received)


def test_anthropic_client_through_the_proxy(proxy, upstream):
    import anthropic

    http_client, sent = capture_client()
    client = anthropic.Anthropic(api_key=ANTHROPIC_KEY, base_url=proxy.url, max_retries=0,
                                 http_client=http_client)

    raw = client.messages.with_raw_response.create(
        model="claude-fake", max_tokens=64, messages=ANTHROPIC_MESSAGES,
        extra_headers={"x-test-id": "anthropic-plain"})
    message = raw.parse()
    assert message.content[0].text == answer_text("anthropic-plain")
    assert int(raw.headers["x-zanthorix-tokens-after"]) < int(raw.headers["x-zanthorix-tokens-before"])
    received = upstream.last()
    assert received.path == "/v1/messages"
    assert check_spliced(sent[-1].content, received.body) == 1  # the JSON; the readable profile sends the log as it is
    check_as_compress_request(sent[-1].content, received.body, "anthropic")
    check_headers_forwarded(sent[-1], received)
    # Its releases send the key as x-api-key or as a bearer token; either arrives as sent.
    assert any(ANTHROPIC_KEY in value for _, value in received.headers)

    events = list(client.messages.create(model="claude-fake", max_tokens=64, messages=ANTHROPIC_MESSAGES,
                                         stream=True,
                                         extra_headers={"x-test-id": "anthropic-stream", "x-fake-events": "5"}))
    assert [e.type for e in events] == (["message_start", "content_block_start"] + ["content_block_delta"] * 5
                                        + ["content_block_stop", "message_delta", "message_stop"])
    assert [e.delta.text for e in events if e.type == "content_block_delta"] == stream_pieces(
        "anthropic-stream", 5)
    received = upstream.last()
    assert check_spliced(sent[-1].content, received.body) == 1  # the JSON; the readable profile sends the log as it is
    check_headers_forwarded(sent[-1], received)


def test_responses_route_is_compacted(proxy, upstream):
    body = json.dumps({"model": "gpt-fake", "input": [
        {"role": "user", "content": "list them"},
        {"type": "function_call", "call_id": "call_1", "name": "list_services", "arguments": "{}"},
        {"type": "function_call_output", "call_id": "call_1", "output": LISTING}]}).encode()
    response, data = request(proxy, "POST", "/v1/responses", body, {"Content-Type": "application/json"})
    assert response.status == 200
    assert json.loads(data)["status"] == "completed"
    assert check_spliced(body, upstream.last().body) == 1
    check_as_compress_request(body, upstream.last().body, "openai_responses")


# ---- headers, routes and connections ------------------------------------------------------------


def test_headers_pass_through_both_ways(proxy, upstream):
    response, _ = request(proxy, "POST", "/v1/chat/completions?api-version=1", chat_body(), {
        "Authorization": f"Bearer {OPENAI_KEY}", "x-api-key": ANTHROPIC_KEY, "X-Custom": "a, b",
        "Connection": "keep-alive, X-Hop",
        "X-Hop": "one hop only", "Keep-Alive": "timeout=5", "TE": "trailers", "x-test-id": "hdr"})
    received = upstream.last()
    assert received.path == "/v1/chat/completions?api-version=1"
    assert received.header("x-custom") == "a, b"
    assert received.header("authorization") == f"Bearer {OPENAI_KEY}"
    assert received.header("x-api-key") == ANTHROPIC_KEY
    for hop in ("x-hop", "keep-alive", "te"):
        assert received.header(hop) is None
    assert received.header("host") == upstream.url.removeprefix("http://")
    assert int(received.header("content-length")) == len(received.body)
    # Back to the client: the upstream's own headers arrive, its hop-by-hop ones do not.
    assert response.getheader("x-upstream-custom") == "kept"
    assert response.getheader("x-test-id") == "hdr"
    assert response.getheader("keep-alive") is None
    assert response.getheader("x-zanthorix-tokens-before") is not None
    assert OPENAI_KEY not in str(response.headers) and ANTHROPIC_KEY not in str(response.headers)


@pytest.mark.parametrize("method, path, headers, upstream_path", [
    ("GET", "/v1/models", {}, "/v1/models"),
    ("GET", "/v1/models?limit=2", {"anthropic-version": "2023-06-01"}, "/v1/models?limit=2"),
    ("DELETE", "/v1/files/f1", {}, "/v1/files/f1"),
    ("POST", "/v1/embeddings", {"Content-Type": "application/json"}, "/v1/embeddings"),
])
def test_other_routes_pass_through_unchanged(upstream, method, path, headers, upstream_path):
    # Two upstreams, so that the choice between them shows.
    with FakeUpstream() as anthropic_side, Proxy(openai=upstream.url, anthropic=anthropic_side.url) as p:
        body = b'{"input": "unchanged  text", "n": 1.50}' if method == "POST" else None
        response, _ = request(p, method, path, body, headers)
        chosen = anthropic_side if "anthropic-version" in headers else upstream
        received = chosen.last()
        assert (received.method, received.path) == (method, upstream_path)
        assert received.body == (body or b"")
        assert response.getheader("x-zanthorix-tokens-before") is None


def test_upstream_connections_are_kept_alive(upstream):
    with Proxy("--threads", "1", openai=upstream.url, anthropic=upstream.url) as p:
        before = upstream.connections
        for i in range(5):
            response, _ = request(p, "POST", "/v1/chat/completions", chat_body(), {"x-test-id": f"ka{i}"})
            assert response.status == 200
        assert upstream.connections - before == 1


def test_upstream_url_prefix_is_kept(upstream):
    with Proxy(openai=upstream.url + "/gateway/openai/", anthropic=upstream.url) as p:
        request(p, "GET", "/v1/models")
        assert upstream.last().path == "/gateway/openai/v1/models"


def test_stream_reaches_client_piece_by_piece(proxy):
    """The first event arrives while the upstream is still writing the rest."""
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
    connection.request("POST", "/v1/chat/completions", body=chat_body(stream=True),
                       headers={"x-test-id": "pieces", "x-fake-events": "6", "x-fake-interval": "0.4"})
    started = time.monotonic()
    response = connection.getresponse()
    first = response.read1(65536)
    first_at = time.monotonic() - started
    rest = response.read()
    total = time.monotonic() - started
    connection.close()
    assert b"data: " in first
    assert first_at < 1.0 < total
    assert (first + rest).endswith(b"data: [DONE]\n\n")


def test_head_request_gets_headers_only(proxy, upstream):
    response, data = request(proxy, "HEAD", "/v1/models")
    assert response.status == 200 and data == b""
    assert int(response.getheader("content-length")) > 0
    assert upstream.last().method == "HEAD"


def test_http10_client_gets_stream_until_close(proxy):
    """An HTTP/1.0 client knows no chunked encoding: the streamed answer comes
    as plain bytes and the connection's end marks its end."""
    body = chat_body(stream=True)
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as client:
        client.sendall(b"POST /v1/chat/completions HTTP/1.0\r\nContent-Type: application/json\r\n"
                       b"x-test-id: old\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        received = b""
        while chunk := client.recv(65536):
            received += chunk
    head, _, payload = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200")
    assert b"transfer-encoding" not in head.lower()
    events = [e for e in payload.split(b"\n\n") if e]
    assert events[0].startswith(b"data: {") and events[-1] == b"data: [DONE]"


# ---- failures -------------------------------------------------------------------------------


@pytest.mark.parametrize("path, body", [
    ("/v1/chat/completions", b'{"model": "gpt-fake", "messages": [oops'),
    ("/v1/chat/completions", b'{"model": "gpt-fake", "prompt": "no messages here"}'),
    ("/v1/messages", b"\xff\xfe not even text"),
    ("/v1/responses", b""),
])
def test_bodies_compaction_rejects_go_upstream_unchanged(proxy, upstream, path, body):
    def failures():
        _, text = request(proxy, "GET", "/metrics")
        return int(re.search(rb"^zanthorix_compaction_failures_total (\d+)$", text, re.M).group(1))

    before = failures()
    # A line is logged once its response is sent, so the line of a metrics
    # request may still follow; only this request's POST line is looked at.
    lines = proxy.settled_access_lines()
    response, _ = request(proxy, "POST", path, body, {"x-test-id": "bad"})
    assert response.status == 200
    assert upstream.last().body == body

    def posted():
        return [line for line in proxy.access_lines()[lines:] if f'"POST {path}"' in line]

    assert wait_until(lambda: posted(), 5)
    assert "compaction=failed" in posted()[0]
    assert failures() == before + 1


@pytest.mark.parametrize("path, shape", [("/v1/chat/completions", "openai"), ("/v1/messages", "anthropic")])
def test_oversize_body_gets_413(upstream, path, shape):
    with Proxy("--max-body-bytes", "4096", openai=upstream.url, anthropic=upstream.url) as p:
        response, data = request(p, "POST", path, b"x" * 4096, {"x-test-id": "fits"})
        assert response.status == 200
        for body in (b"x" * 4097, b"y" * 3_000_000):
            response, data = request(p, "POST", path, body)
            assert response.status == 413
            check_error_shape(data, shape)
        # Chunked bodies carry no length up front: the limit applies as they arrive.
        connection = http.client.HTTPConnection("127.0.0.1", p.port, timeout=30)
        connection.request("POST", path, body=iter([b"z" * 3000] * 3), encode_chunked=True)
        response = connection.getresponse()
        assert response.status == 413
        check_error_shape(response.read(), shape)
        connection.close()
        assert len([r for r in upstream.requests if r.path == path]) == 1


def check_error_shape(data: bytes, shape: str) -> None:
    error = json.loads(data)
    if shape == "openai":
        assert set(error) == {"error"}
        assert set(error["error"]) == {"message", "type", "param", "code"}
    else:
        assert error["type"] == "error"
        assert set(error["error"]) == {"type", "message"}


@pytest.mark.parametrize("path, shape", [("/v1/chat/completions", "openai"), ("/v1/messages", "anthropic")])
def test_unreachable_upstream_gets_502(path, shape):
    down = f"http://127.0.0.1:{free_port()}"
    with Proxy(openai=down, anthropic=down) as p:
        response, data = request(p, "POST", path, chat_body())
        assert response.status == 502
        check_error_shape(data, shape)


@pytest.mark.parametrize("path, shape", [("/v1/chat/completions", "openai"), ("/v1/messages", "anthropic")])
def test_silent_upstream_gets_504(upstream, path, shape):
    with Proxy("--upstream-timeout", "0.5", openai=upstream.url, anthropic=upstream.url) as p:
        started = time.monotonic()
        response, data = request(p, "POST", path, chat_body(), {"x-fake-delay": "3"})
        assert response.status == 504
        assert time.monotonic() - started < 2.5
        check_error_shape(data, shape)
        # The connection the silent upstream held is not reused for the next request.
        response, _ = request(p, "POST", path, chat_body(), {"x-test-id": "after"})
        assert response.status == 200


def test_client_gone_mid_stream_closes_upstream(proxy, upstream):
    body = chat_body(stream=True)
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as client:
        client.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                       b"x-test-id: gone\r\nx-fake-events: 400\r\nx-fake-interval: 0.02\r\n"
                       b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
        received = b""
        while b"data: " not in received:
            received += client.recv(65536)
    assert upstream.wait_for_event("client_gone", "gone", timeout=5)
    assert ("stream_done", "gone") not in upstream.events


def test_client_gone_before_the_answer_closes_upstream(proxy, upstream):
    body = chat_body()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as client:
        client.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nx-test-id: left\r\n"
                       b"x-fake-delay: 10\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        assert wait_until(lambda: any(r.header("x-test-id") == "left" for r in upstream.requests), 10)
    assert upstream.wait_for_event("client_gone", "left", timeout=3)
    assert wait_until(lambda: '"POST /v1/chat/completions" 499' in proxy.log(), 5)


def test_sigterm_lets_requests_in_flight_finish(upstream):
    p = Proxy(openai=upstream.url, anthropic=upstream.url)
    results: dict[str, tuple[int, bytes]] = {}

    def call(test_id: str, body: bytes, headers: dict):
        response, data = request(p, "POST", "/v1/chat/completions", body, {"x-test-id": test_id, **headers})
        results[test_id] = (response.status, data)

    calls = [threading.Thread(target=call, args=(f"slow{i}", chat_body(), {"x-fake-delay": "1"}))
             for i in range(3)]
    calls.append(threading.Thread(target=call, args=("stream", chat_body(stream=True),
                                                     {"x-fake-events": "10", "x-fake-interval": "0.1"})))
    for t in calls:
        t.start()
    assert wait_until(lambda: len(upstream.requests) == 4, 10)
    p.proc.send_signal(signal.SIGTERM)
    for t in calls:
        t.join(30)
    assert p.proc.wait(30) == 0
    for i in range(3):
        status, data = results[f"slow{i}"]
        assert status == 200 and json.loads(data)["choices"][0]["message"]["content"] == answer_text(f"slow{i}")
    status, data = results["stream"]
    assert status == 200 and data.endswith(b"data: [DONE]\n\n")
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", p.port), timeout=2).close()
    p.__exit__(None, None, None)


def test_sigterm_closes_idle_connections_at_once(upstream):
    with Proxy(openai=upstream.url, anthropic=upstream.url) as p:
        idle = socket.create_connection(("127.0.0.1", p.port), timeout=10)
        request(p, "GET", "/healthz")
        started = time.monotonic()
        assert p.terminate() == 0
        assert time.monotonic() - started < 5
        assert idle.recv(1) == b""
        idle.close()


# ---- operations -----------------------------------------------------------------------------


def test_healthz_and_metrics(proxy):
    response, data = request(proxy, "GET", "/healthz")
    assert response.status == 200 and json.loads(data) == {"status": "ok"}
    response, _ = request(proxy, "POST", "/v1/chat/completions", chat_body(), {"x-test-id": "m"})
    assert response.status == 200
    response, data = request(proxy, "GET", "/metrics")
    assert response.status == 200 and response.getheader("content-type").startswith("text/plain")
    text = data.decode()
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    assert values['zanthorix_requests_total{route="chat_completions",status="200"}'] >= 1
    assert values['zanthorix_requests_total{route="healthz",status="200"}'] >= 1
    assert values["zanthorix_tokens_after_total"] < values["zanthorix_tokens_before_total"]
    assert "zanthorix_compaction_failures_total" in values
    buckets = [v for k, v in values.items() if k.startswith("zanthorix_added_latency_seconds_bucket")]
    assert buckets == sorted(buckets) and buckets[-1] == values["zanthorix_added_latency_seconds_count"] >= 1


def test_access_log_has_one_line_per_request_and_no_secrets(proxy):
    start = proxy.settled_access_lines()
    marker = "tool-result-body-marker-7d1f"
    body = json.dumps({"model": "gpt-fake", "messages": [{"role": "user", "content": marker}]}).encode()
    request(proxy, "POST", "/v1/chat/completions?key=" + OPENAI_KEY, body,
            {"Authorization": f"Bearer {OPENAI_KEY}", "x-api-key": ANTHROPIC_KEY})
    request(proxy, "GET", "/healthz")

    # An earlier test's last line may still be on its way: only the lines of
    # these two requests are looked at.
    def mine():
        return [line for line in proxy.access_lines()[start:]
                if '"POST /v1/chat/completions"' in line or '"GET /healthz"' in line]

    assert wait_until(lambda: len(mine()) == 2, 5)
    # The two requests ran on different workers: either line may come first.
    post, health = sorted(mine(), key=lambda line: '"GET /healthz"' in line)
    assert '"POST /v1/chat/completions"' in post and " 200 " in post
    assert '"GET /healthz"' in health
    log = proxy.log()
    for secret in (OPENAI_KEY, ANTHROPIC_KEY, marker, "Bearer"):
        assert secret not in log


def test_bad_options_are_usage_errors():
    bad_urls = ["ftp://x", "http://", "http://h:0", "http://h:99999", "http://user@h", "http://h/p?q=1",
                "https://[::1", "api.openai.com"]
    for args in ([["--listen", "nowhere"], ["--listen", "127.0.0.1:70000"], ["--threads", "0"],
                  ["--preset", "fastest"], ["--upstream-timeout", "-1"], ["--max-body-bytes", "0"],
                  ["--min-tokens", "many"], ["--profile", "compact"], ["--bogus"], ["extra"]]
                 + [["--openai-upstream", url] for url in bad_urls]
                 + [["--anthropic-upstream", url] for url in bad_urls]):
        done = subprocess.run([BIN, "serve", *args], capture_output=True, timeout=30)
        assert done.returncode == 2, args
        assert done.stderr.startswith(b"zanthorix: ")


def test_listen_address_in_use_fails():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        done = subprocess.run([BIN, "serve", "--listen", f"127.0.0.1:{taken.getsockname()[1]}"],
                              capture_output=True, timeout=30)
        assert done.returncode == 1 and b"cannot listen" in done.stderr


# ---- TLS upstreams ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl command not found")
    folder = tmp_path_factory.mktemp("tls")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=zanthorix test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=localhost")
    (folder / "ext.cnf").write_text("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return folder


@pytest.fixture
def tls_upstream(certificates):
    with FakeUpstream() as fake:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificates / "server.pem", certificates / "server.key")
        fake.server.socket = context.wrap_socket(fake.server.socket, server_side=True)
        yield fake


def test_tls_upstream_is_verified(tls_upstream, certificates):
    port = tls_upstream.server.server_address[1]
    # Trusted through the trust store OpenSSL is pointed at: the request goes through.
    with Proxy(openai=f"https://localhost:{port}", anthropic=tls_upstream.url,
               env={"SSL_CERT_FILE": str(certificates / "ca.pem")}) as p:
        response, data = request(p, "POST", "/v1/chat/completions", chat_body(), {"x-test-id": "tls"})
        assert response.status == 200 and json.loads(data)["choices"][0]["message"]["content"] == answer_text("tls")
        assert tls_upstream.last().header("host") == f"localhost:{port}"
    # The same certificate under a name it does not carry, or not trusted at all: refused.
    for host, env in ((f"127.0.0.1:{port}", {"SSL_CERT_FILE": str(certificates / "ca.pem")}),
                      (f"localhost:{port}", {"SSL_CERT_FILE": os.devnull})):
        with Proxy(openai=f"https://{host}", anthropic=tls_upstream.url, env=env) as p:
            response, data = request(p, "POST", "/v1/chat/completions", chat_body())
            assert response.status == 502
            check_error_shape(data, "openai")


# ---- load -----------------------------------------------------------------------------------


@pytest.mark.load
def test_load_many_clients_stay_correct_and_memory_flat(upstream):
    clients = 16
    seconds = float(os.environ.get("ZX_LOAD_SECONDS", "20"))
    # A few distinct transcripts, as agents re-send theirs turn after turn.
    bodies = [json.dumps({"model": "gpt-fake", "messages": OPENAI_MESSAGES[:3] + [
        {"role": "tool", "tool_call_id": "call_1", "content": LISTING.replace("eu-west-1", f"region-{k}")},
        {"role": "tool", "tool_call_id": "call_2", "content": LOG.replace("orders", f"queue{k}")}]}).encode()
        for k in range(8)]
    with Proxy("--threads", "2", openai=upstream.url, anthropic=upstream.url) as p:
        errors: list[str] = []
        done = [0] * clients
        stop = time.monotonic() + seconds

        def client(index: int):
            connection = http.client.HTTPConnection("127.0.0.1", p.port, timeout=30)
            n = 0
            while time.monotonic() < stop and not errors:
                test_id = f"c{index}-{n}"
                body = bodies[(index + n) % len(bodies)]
                streaming = n % 4 == 3
                if streaming:
                    body = body[:-1] + b', "stream": true}'
                try:
                    connection.request("POST", "/v1/chat/completions", body=body, headers={"x-test-id": test_id})
                    response = connection.getresponse()
                    data = response.read()
                except OSError as e:
                    errors.append(f"{test_id}: {e!r}")
                    return
                if response.status != 200 or response.getheader("x-test-id") != test_id:
                    errors.append(f"{test_id}: status {response.status} id {response.getheader('x-test-id')}")
                elif streaming and data.count(test_id.encode() + b":") != 3:
                    errors.append(f"{test_id}: stream mixed up")
                elif not streaming and json.loads(data)["choices"][0]["message"]["content"] != answer_text(test_id):
                    errors.append(f"{test_id}: answer mixed up")
                n += 1
                done[index] = n
            connection.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        samples = []
        while time.monotonic() < stop:
            time.sleep(0.5)
            samples.append(p.rss_kib())
        for t in threads:
            t.join(60)
        assert not errors, errors[:5]
        assert all(n > 0 for n in done)
        served = len([r for r in upstream.requests if r.path == "/v1/chat/completions"])
        assert served == sum(done)
        # Memory: after the first quarter (caches and pools warm) it stays flat.
        warm = samples[len(samples) // 4:]
        assert max(warm) - warm[0] < max(16 * 1024, warm[0] // 4), samples

"""`zanthorix serve` against clients and upstreams that misbehave on purpose:
malformed and oversized requests, slow and vanishing clients, upstreams that
send more (or less) than they announce. Each case is one the proxy once got
wrong: it died, mixed up answers between clients, sent a request twice,
buffered without bound, or closed without a word.
"""
from __future__ import annotations

import json
import re
import resource
import socket
import subprocess
import time

import pytest

from fake_upstream import FakeUpstream
from hostile_peers import Close, Late, ScriptedUpstream, exchange, response, status_of
from serve_proxy import BIN, Proxy, require_serve, wait_until

require_serve()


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


def get(port: int, target: str, method: str = "GET", body: bytes = b"", extra: str = "") -> bytes:
    return (f"{method} {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: {len(body)}\r\n"
            f"{extra}\r\n").encode() + body


def healthy(p: Proxy) -> bool:
    return p.proc.poll() is None and status_of(exchange(p.port, get(p.port, "/healthz"))) == 200


def logged(p: Proxy, pattern: str, timeout: float = 5) -> bool:
    return wait_until(lambda: re.search(pattern, p.log()) is not None, timeout)


def body_of(raw: bytes) -> bytes:
    return raw.partition(b"\r\n\r\n")[2]


# ---- no input ends the process ----------------------------------------------------------------


def test_huge_request_trailer_is_refused_and_the_proxy_lives(proxy, upstream):
    request = (b"POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"2\r\n{}\r\n0\r\nX-Big: " + b"a" * 70_000 + b"\r\n\r\n")
    assert status_of(exchange(proxy.port, request)) == 400
    assert healthy(proxy)
    assert upstream.requests == []


def test_huge_response_trailer_breaks_off_the_answer_and_the_proxy_lives():
    trailer = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Big: " + b"a" * 70_000
    with ScriptedUpstream(lambda r: Close(trailer + b"\r\n\r\n")) as up, Proxy(openai=up.url) as p:
        raw = exchange(p.port, get(p.port, "/v1/models"))
        assert not raw.endswith(b"0\r\n\r\n")  # the client can tell the answer is incomplete
        assert healthy(p)
        assert logged(p, r'"GET /v1/models" 502 ')


# ---- one client's answer never reaches another ----------------------------------------------

FORGED = response(200, b"forged")


@pytest.mark.parametrize("case", ["early_hints", "continue", "extra_after_body", "extra_after_body_late",
                                  "body_for_head"])
def test_leftover_upstream_bytes_never_answer_the_next_request(case):
    """Request A's answer comes with more bytes than it frames (an interim
    answer first, or a whole forged answer behind it); B and C, sent later on
    other client connections, must each get their own answer."""
    def answer(request):
        ident = request.target.split("id=")[1].encode()
        if ident != b"A":
            return response(200, ident)
        if case == "early_hints":
            return response(103, extra="Link: </style.css>; rel=preload\r\n") + response(200, b"A")
        if case == "continue":
            return b"HTTP/1.1 100 Continue\r\n\r\n" + response(200, b"A")
        if case == "extra_after_body":
            return response(200, b"A") + FORGED
        if case == "extra_after_body_late":
            return Late(response(200, b"A"), FORGED, 0.05)
        # HEAD: the header says how long the body of a GET would be, and a body follows anyway.
        return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(FORGED) + FORGED

    with ScriptedUpstream(answer) as up, Proxy("--threads", "1", openai=up.url) as p:
        method = "HEAD" if case == "body_for_head" else "GET"
        first = exchange(p.port, get(p.port, "/v1/models?id=A", method=method))
        assert status_of(first) == 200
        assert body_of(first) == (b"" if method == "HEAD" else b"A")
        time.sleep(0.3)  # a late extra has arrived by now
        for ident in ("B", "C"):
            raw = exchange(p.port, get(p.port, f"/v1/models?id={ident}"))
            assert (status_of(raw), body_of(raw)) == (200, ident.encode())
        if case not in ("early_hints", "continue"):
            assert logged(p, "upstream sent more data than specified")


# ---- bounded buffers ------------------------------------------------------------------------


def test_huge_chunk_extension_is_refused_with_memory_flat(proxy, upstream):
    exchange(proxy.port, get(proxy.port, "/healthz"))
    before = proxy.rss_kib()
    extension = b";" + b"e" * (16 << 20)
    request = (b"POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7" + extension +
               b"\r\n{\"a\":1}\r\n0\r\n\r\n")
    raw = exchange(proxy.port, [request[i:i + (1 << 20)] for i in range(0, len(request), 1 << 20)])
    assert status_of(raw) == 400
    assert proxy.rss_kib() - before < 6 * 1024
    assert upstream.requests == []
    assert healthy(proxy)


# ---- a request goes upstream once -----------------------------------------------------------


def test_request_the_upstream_may_have_read_is_never_sent_again():
    def answer(request):
        if request.index == 0:
            return response(200, b"first")
        return Close()  # reads the second request, then hangs up without a word

    with ScriptedUpstream(answer) as up, Proxy("--threads", "1", openai=up.url) as p:
        assert body_of(exchange(p.port, get(p.port, "/v1/embeddings", "POST", b'{"n":1}'))) == b"first"
        raw = exchange(p.port, get(p.port, "/v1/embeddings", "POST", b'{"n":2}'))
        assert status_of(raw) == 502
        assert json.loads(body_of(raw))["error"]["code"] == "upstream_unreachable"
        time.sleep(0.2)
        assert [r.body for r in up.requests] == [b'{"n":1}', b'{"n":2}']


def test_kept_connection_closed_while_idle_is_not_used():
    with ScriptedUpstream(lambda r: Close(response(200, b"ok"))) as up, \
            Proxy("--threads", "1", openai=up.url) as p:
        for n in range(3):
            raw = exchange(p.port, get(p.port, "/v1/embeddings", "POST", b'{"n":%d}' % n))
            assert (status_of(raw), body_of(raw)) == (200, b"ok")
            time.sleep(0.1)  # the upstream's close reaches the proxy before the next request
        assert [r.body for r in up.requests] == [b'{"n":%d}' % n for n in range(3)]


# ---- headers and trailers -------------------------------------------------------------------


def test_request_trailers_are_dropped(proxy, upstream):
    request = (b"POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer real\r\n"
               b"Transfer-Encoding: chunked\r\nx-test-id: trailer\r\nConnection: close\r\n\r\n"
               b"2\r\n{}\r\n0\r\nAuthorization: Bearer from-trailer\r\nX-From-Trailer: 1\r\n\r\n")
    assert status_of(exchange(proxy.port, request)) == 404  # the fake's answer to an unknown route
    received = upstream.last()
    assert [v for k, v in received.headers if k.lower() == "authorization"] == ["Bearer real"]
    assert received.header("x-from-trailer") is None
    assert received.body == b"{}"


def test_header_fields_are_capped_and_forwarded_in_linear_time():
    with ScriptedUpstream(lambda r: response(200, b"ok")) as up, Proxy(openai=up.url) as p:
        # With Host, Connection and Content-Length: 1,000 fields, the most a request may have.
        fields = "".join(f"x-f{i}: v\r\n" for i in range(997))
        assert status_of(exchange(p.port, get(p.port, "/v1/models", extra=fields))) == 200
        assert up.requests[-1].header_values("x-f996") == ["v"]
        raw = exchange(p.port, get(p.port, "/v1/models", extra=fields + "x-one-more: v\r\n"))
        assert status_of(raw) == 431
        assert len(up.requests) == 1

        # A Connection list of 24,000 names beside 900 fields: each field was
        # once looked up in the whole list.
        def timed(extra: str) -> float:
            best = 1e9
            for _ in range(3):
                started = time.monotonic()
                assert status_of(exchange(p.port, get(p.port, "/v1/models", extra=extra))) == 200
                best = min(best, time.monotonic() - started)
            return best

        few = "".join(f"x-f{i}: v\r\n" for i in range(900))
        plain = timed(few)
        listed = timed(few + "Connection: " + "x-gone," * 4000 + "," * 20_000 + "\r\n")
        assert listed < 3 * plain + 0.05, (listed, plain)


# ---- malformed requests get an answer -------------------------------------------------------

SMUGGLED = b"GET /admin HTTP/1.1\r\nHost: x\r\nX-Hidden: yes\r\n\r\n"
MALFORMED = [
    ("content_length_and_chunked", b"POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                   b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    ("differing_lengths", b"POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                          b"Content-Length: 6\r\n\r\nhello!", 400),
    ("bad_chunk_size", b"POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"zz\r\nhello\r\n0\r\n\r\n", 400),
    ("bad_header_name", b"GET /v1/models HTTP/1.1\r\nHost: x\r\nBad Name: x\r\n\r\n", 400),
    ("long_request_line", b"GET /" + b"a" * 70_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
    ("long_header", b"GET /v1/models HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 70_000 + b"\r\n\r\n", 431),
    ("http_1_2", b"GET /v1/models HTTP/1.2\r\nHost: x\r\n\r\n", 505),
    ("http_2_preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505),
    ("xchunked_smuggling", b"POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"
                           b"Content-Length: %d\r\n\r\n%s" % (len(SMUGGLED), SMUGGLED), 400),
    ("gzip_coding", b"POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400),
    ("chunked_then_gzip", b"POST /v1/embeddings HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n"
                          b"Content-Length: 3\r\n\r\nabc", 400),
]


@pytest.mark.parametrize("name, request_bytes, status", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_requests_are_answered_logged_and_not_forwarded(proxy, upstream, name, request_bytes, status):
    start = len(proxy.log())
    raw = exchange(proxy.port, request_bytes)
    assert status_of(raw) == status, raw[:200]
    assert json.loads(body_of(raw))["error"]["message"]
    assert wait_until(lambda: f"refused a request from 127.0.0.1:" in proxy.log()[start:] and
                      re.search(rf'" {status} route=', proxy.log()[start:]), 5)
    assert upstream.requests == []
    assert healthy(proxy)


# ---- slow, idle and too many clients --------------------------------------------------------


def test_slow_clients_time_out_and_are_logged(upstream):
    with Proxy("--header-timeout", "0.5", "--body-timeout", "0.5", openai=upstream.url) as p:
        started = time.monotonic()
        silent = exchange(p.port, b"")  # connects and sends nothing
        half_header = exchange(p.port, b"GET /v1/models HTTP/1.1\r\nHost: x\r\n")
        half_body = exchange(p.port, get(p.port, "/v1/embeddings", "POST", b"0123456789")[:-5])
        assert time.monotonic() - started < 6
        assert silent == half_header == half_body == b""
        assert wait_until(lambda: len(re.findall(r'" 408 route=', p.log())) == 3, 5), p.log()
        # A header sent a few bytes at a time, each in time: the header as a
        # whole is not.
        header = get(p.port, "/healthz")
        started = time.monotonic()
        trickled = exchange(p.port, [header[i:i + 4] for i in range(0, len(header), 4)], pause=0.15)
        assert trickled == b"" and time.monotonic() - started < 0.15 * len(header) / 4
        assert wait_until(lambda: len(re.findall(r'" 408 route=', p.log())) == 4, 5), p.log()
        assert '"POST /v1/embeddings" 408' in p.log()
        # A slow but steady body is not cut off: the timeout is between reads.
        body = b"x" * 8
        raw = exchange(p.port, [get(p.port, "/v1/embeddings", "POST", body)[:-8]] + [b"x"] * 8, pause=0.2)
        assert status_of(raw) == 404
        assert upstream.last().body == body


def test_connections_over_the_cap_get_503(upstream):
    with Proxy("--max-connections", "2", openai=upstream.url) as p:
        held = [socket.create_connection(("127.0.0.1", p.port), timeout=10) for _ in range(2)]
        time.sleep(0.2)
        raw = exchange(p.port, b"")
        assert status_of(raw) == 503
        assert logged(p, "--max-connections 2 reached")
        held.pop().close()
        assert wait_until(lambda: healthy(p), 5)
        for s in held:
            s.close()


def test_soft_descriptor_limit_is_raised_to_the_hard_one(upstream):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard <= 256:
        pytest.skip("the hard limit leaves nothing to raise")

    def lower_soft_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))

    with Proxy(openai=upstream.url, preexec_fn=lower_soft_limit) as p:
        with open(f"/proc/{p.proc.pid}/limits") as f:
            line = next(line for line in f if line.startswith("Max open files"))
        assert line.split()[3] == line.split()[4] == ("unlimited" if hard == resource.RLIM_INFINITY else str(hard))


# ---- what the log says ----------------------------------------------------------------------


def test_client_gone_mid_stream_is_logged_499(proxy, upstream):
    body = json.dumps({"model": "m", "stream": True, "messages": [{"role": "user", "content": "hi"}]}).encode()
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as client:
        client.sendall(get(proxy.port, "/v1/chat/completions", "POST", body,
                           "x-test-id: gone499\r\nx-fake-events: 400\r\nx-fake-interval: 0.02\r\n"))
        received = b""
        while b"data: " not in received:
            received += client.recv(65536)
    assert upstream.wait_for_event("client_gone", "gone499", timeout=5)
    assert logged(proxy, r'"POST /v1/chat/completions" 499 ')


def test_upstream_silent_after_its_header_gets_504():
    silent = b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"
    with ScriptedUpstream(lambda r: silent) as up, \
            Proxy("--upstream-timeout", "0.5", openai=up.url) as p:
        raw = exchange(p.port, get(p.port, "/v1/models"))
        assert status_of(raw) == 504
        assert logged(p, r'"GET /v1/models" 504 ')


def test_client_gone_mid_body_is_logged(proxy, upstream):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as client:
        client.sendall(get(proxy.port, "/v1/embeddings", "POST", b"0123456789")[:-4])
    assert logged(proxy, r'"POST /v1/embeddings" 499 ')
    assert upstream.requests == []


def test_bad_limits_are_usage_errors():
    for args in (["--max-connections", "0"], ["--max-connections", "many"], ["--header-timeout", "0"],
                 ["--body-timeout", "-1"]):
        done = subprocess.run([BIN, "serve", *args], capture_output=True, timeout=30)
        assert done.returncode == 2, args
        assert done.stderr.startswith(b"zanthorix: ")

"""`zanthorix serve` against its peer, the fake upstream called directly.

Added latency: the same request sent one at a time over a kept-alive
connection, alternately straight to the upstream and through the proxy; the
difference of the p50 and p99 times is what the proxy adds. Every request
carries tool results no earlier request had, so the proxy compacts each one
afresh (its memo never hits); the proxy's own time per request, compaction
included, is read from its /metrics.

Throughput: requests per second with 1 to 64 concurrent clients, each on its
own kept-alive connection, direct and through the proxy.

The upstream runs in a process of its own; clients are threads of this one.
Both are Python, so absolute rates are theirs; the ratios are the proxy's.
"""
from __future__ import annotations

import http.client
import json
import multiprocessing
import re
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from fake_upstream import FakeUpstream  # noqa: E402
from serve_proxy import Proxy, serve_available  # noqa: E402


def run_upstream(port_out, stop) -> None:
    with FakeUpstream() as fake:
        port_out.put(fake.server.server_address[1])
        stop.wait()


def body_of(size: int, unique: int) -> bytes:
    """A chat request of about `size` bytes: an API listing and a log as tool results."""
    rows = max(4, size // 260)
    listing = json.dumps([{"id": i, "name": f"service-{unique}-{i}", "region": "eu-west-1", "status": "running",
                           "owner": "team-platform", "replicas": 3 + i % 4} for i in range(rows)], indent=2)
    log = "\n".join(f"2026-12-13T09:{i % 60:02d}:00Z INFO worker-{i % 3} batch {unique}/{i} done in {i % 9}ms"
                    for i in range(rows))
    return json.dumps({"model": "gpt-fake", "messages": [
        {"role": "user", "content": "status?"},
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "list", "arguments": "{}"}},
            {"id": "c2", "type": "function", "function": {"name": "log", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "c1", "content": listing},
        {"role": "tool", "tool_call_id": "c2", "content": log}]}).encode()


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def proxy_seconds(proxy: Proxy) -> tuple[float, int]:
    connection = http.client.HTTPConnection("127.0.0.1", proxy.port)
    connection.request("GET", "/metrics")
    text = connection.getresponse().read().decode()
    connection.close()
    total = float(re.search(r"^zanthorix_added_latency_seconds_sum (\S+)$", text, re.M).group(1))
    count = int(re.search(r"^zanthorix_added_latency_seconds_count (\S+)$", text, re.M).group(1))
    return total, count


def latency(upstream_port: int, proxy: Proxy, size: int, rounds: int) -> None:
    direct = http.client.HTTPConnection("127.0.0.1", upstream_port)
    through = http.client.HTTPConnection("127.0.0.1", proxy.port)
    times = {"direct": [], "proxy": []}
    bodies = [body_of(size, n) for n in range(rounds + 5)]
    sum_before, count_before = proxy_seconds(proxy)
    for n, body in enumerate(bodies):
        for name, connection in (("direct", direct), ("proxy", through)):
            started = time.perf_counter()
            connection.request("POST", "/v1/chat/completions", body=body)
            response = connection.getresponse()
            response.read()
            elapsed = time.perf_counter() - started
            assert response.status == 200, response.status
            if n >= 5:  # the first few warm connections and caches
                times[name].append(elapsed)
    sum_after, count_after = proxy_seconds(proxy)
    own = (sum_after - sum_before) / (count_after - count_before)
    p50 = percentile(times["proxy"], 0.5) - percentile(times["direct"], 0.5)
    p99 = percentile(times["proxy"], 0.99) - percentile(times["direct"], 0.99)
    print(f"{len(bodies[0]) / 1024:8.0f} KiB body: direct p50 {percentile(times['direct'], 0.5) * 1e3:7.3f} ms"
          f"  proxy p50 {percentile(times['proxy'], 0.5) * 1e3:7.3f} ms  added p50 {p50 * 1e3:7.3f} ms"
          f"  added p99 {p99 * 1e3:7.3f} ms  proxy's own time (compaction included) {own * 1e3:7.3f} ms"
          f"  -> added p50 minus own {max(0.0, p50 - own) * 1e3:.3f} ms (bar < 1 ms)")
    direct.close()
    through.close()


def throughput(port: int, clients: int, seconds: float, body: bytes) -> float:
    stop = time.monotonic() + seconds
    counts = [0] * clients
    failures = []

    def client(i: int) -> None:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        while time.monotonic() < stop:
            connection.request("POST", "/v1/chat/completions", body=body)
            response = connection.getresponse()
            response.read()
            if response.status != 200:
                failures.append(response.status)
                return
            counts[i] += 1
        connection.close()

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[:5]
    return sum(counts) / (time.monotonic() - started)


def main() -> int:
    if not serve_available():
        print("zanthorix serve is not built; skipped")
        return 0
    context = multiprocessing.get_context("spawn")
    port_out, stop = context.Queue(), context.Event()
    upstream = context.Process(target=run_upstream, args=(port_out, stop), daemon=True)
    upstream.start()
    port = port_out.get(timeout=30)
    url = f"http://127.0.0.1:{port}"
    try:
        with Proxy("--threads", "2", openai=url, anthropic=url) as proxy:
            print("added latency, sequential requests (peer: the same request sent to the fake upstream directly)")
            latency(port, proxy, 10 * 1024, rounds=300)
            latency(port, proxy, 1024 * 1024, rounds=40)
            print("requests per second, 10 KiB bodies (the same body each time: the memo hits, as on re-sent "
                  "transcripts)")
            body = body_of(10 * 1024, 0)
            for clients in (1, 4, 16, 32, 64):
                direct = throughput(port, clients, 4.0, body)
                proxied = throughput(proxy.port, clients, 4.0, body)
                print(f"  {clients:3d} clients: direct {direct:8.0f}/s  proxy {proxied:8.0f}/s  "
                      f"ratio {proxied / direct:5.2f}")
    finally:
        stop.set()
        upstream.join(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())

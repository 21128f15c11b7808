"""`zanthorix serve` beside nginx as a plain reverse proxy, against one fast
upstream: nginx serving a static file. The load generator is wrk.

Three paths to the same upstream, measured in one run: direct, through
nginx (proxy_pass with kept-alive upstream connections) and through
`zanthorix serve`. Reported:

- added latency, p50 and p99: one client, one request at a time, for 1 KB,
  10 KB (with a tool result to compress) and 1 MB bodies; the proxy's time
  minus the direct time, and the same for nginx. Each request carries a tool
  result no earlier one had (wrk's request() numbers them), so compaction
  runs afresh every time;
- requests per second at 1, 16, 64 and 256 concurrent clients with 10 KB
  bodies, as ratios to nginx.

Usage: python bench/serve_nginx_bench.py [SECONDS_PER_RUN]
"""
from __future__ import annotations

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from serve_proxy import BIN, serve_available  # noqa: E402

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
WRK = shutil.which("wrk")
SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
MARK = "@@N@@"  # where wrk's script puts the request's number


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def body_template(size: int) -> str:
    """A chat request of about `size` bytes. From 10 KB on, most of it is one
    tool result (a listing) that compacts; 1 KB is a plain conversation."""
    if size < 4096:
        text = f"request {MARK}: " + "please summarise the deployment state. " * (size // 40)
        return json.dumps({"model": "gpt-fake", "messages": [{"role": "user", "content": text}]})
    rows = max(4, size // 150)
    listing = json.dumps([{"id": i, "name": f"service-{MARK}-{i}", "region": "eu-west-1", "status": "running",
                           "replicas": 3 + i % 4} for i in range(rows)], indent=2)
    return json.dumps({"model": "gpt-fake", "messages": [
        {"role": "user", "content": "status?"},
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "list", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "c1", "content": listing}]})


def wrk_script(directory: Path, template: str) -> Path:
    parts = template.split(MARK)
    lua = directory / f"body{len(template)}.lua"
    pieces = ", ".join("[==[" + p + "]==]" for p in parts)
    lua.write_text(f"""
local parts = {{{pieces}}}
local n = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  n = n + 1
  local id = tostring(n) .. "-" .. tostring(math.random(1, 1000000000))
  return wrk.format(nil, "/v1/chat/completions", nil, table.concat(parts, id))
end
""")
    return lua


def run_wrk(port: int, script: Path, clients: int, seconds: int) -> dict:
    threads = min(clients, 2)
    out = subprocess.run([WRK, "-t", str(threads), "-c", str(clients), "-d", f"{seconds}s", "--latency",
                          "-s", str(script), f"http://127.0.0.1:{port}"], capture_output=True, text=True,
                         timeout=seconds + 60).stdout

    def millis(label: str) -> float:
        match = re.search(rf"^\s+{label}%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        value, unit = float(match.group(1)), match.group(2)
        return value * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors or "Socket errors" in out:
        print(f"(port {port}, {clients} clients: {out.strip().splitlines()[-3:]})", file=sys.stderr)
    return {"p50": millis("50"), "p99": millis("99"), "rate": rate, "non2xx": int(errors.group(1)) if errors else 0}


def wait_for(port: int) -> None:
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def nginx_conf(directory: Path, upstream_port: int, proxy_port: int) -> Path:
    (directory / "www" / "v1" / "chat").mkdir(parents=True)
    (directory / "www" / "v1" / "chat" / "completions").write_text(json.dumps(
        {"id": "chatcmpl-1", "object": "chat.completion", "choices": [
            {"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}]}))
    conf = directory / "nginx.conf"
    conf.write_text(f"""
daemon off;
master_process on;
worker_processes 2;
pid {directory}/nginx.pid;
error_log {directory}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {directory}/body;
  proxy_temp_path {directory}/proxy;
  client_max_body_size 64m;
  client_body_buffer_size 2m;
  default_type application/json;
  # The upstream: a static file. POST to a static file is 405; answering
  # that with the file itself makes the file the answer to any POST.
  server {{
    listen 127.0.0.1:{upstream_port};
    root {directory}/www;
    keepalive_requests 1000000;
    error_page 405 =200 $uri;
  }}
  upstream backend {{ server 127.0.0.1:{upstream_port}; keepalive 512; }}
  # nginx as a plain reverse proxy.
  server {{
    listen 127.0.0.1:{proxy_port};
    keepalive_requests 1000000;
    location / {{
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_request_buffering on;
    }}
  }}
}}
""")
    return conf


def main() -> None:
    if not (WRK and os.path.exists(NGINX) and BIN and serve_available()):
        sys.exit("needs wrk, nginx and a zanthorix built with serve")
    with tempfile.TemporaryDirectory() as tmp:
        directory = Path(tmp)
        directory.chmod(0o755)  # nginx's workers drop root and must read the file
        upstream_port, nginx_port, serve_port = free_port(), free_port(), free_port()
        conf = nginx_conf(directory, upstream_port, nginx_port)
        nginx = subprocess.Popen([NGINX, "-c", str(conf), "-p", str(directory)], stderr=subprocess.DEVNULL)
        serve = subprocess.Popen([BIN, "serve", "--listen", f"127.0.0.1:{serve_port}", "--threads", "2",
                                  "--openai-upstream", f"http://127.0.0.1:{upstream_port}"],
                                 stderr=subprocess.DEVNULL)
        try:
            for port in (upstream_port, nginx_port, serve_port):
                wait_for(port)
            targets = {"direct": upstream_port, "nginx": nginx_port, "zanthorix": serve_port}
            print(f"wrk {subprocess.run([WRK, '-v'], capture_output=True, text=True).stdout.split()[1]}, "
                  f"{SECONDS} s per run; upstream: nginx serving a static file\n")
            print("| body | nginx added p50 / p99 (ms) | zanthorix added p50 / p99 (ms) | "
                  "zanthorix compaction p50 (ms) |")
            print("| --- | --- | --- | --- |")
            for label, size in (("1 KB", 1024), ("10 KB, tool result", 10 * 1024), ("1 MB, tool result", 1 << 20)):
                script = wrk_script(directory, body_template(size))
                runs = {name: run_wrk(port, script, 1, SECONDS) for name, port in targets.items()}
                compaction = compaction_p50(serve_port)
                base = runs["direct"]
                print(f"| {label} | {runs['nginx']['p50'] - base['p50']:.3f} / {runs['nginx']['p99'] - base['p99']:.3f} | "
                      f"{runs['zanthorix']['p50'] - base['p50']:.3f} / {runs['zanthorix']['p99'] - base['p99']:.3f} | "
                      f"{compaction} |")
            print("\n| clients | direct req/s | nginx req/s | zanthorix req/s | zanthorix / nginx |")
            print("| --- | --- | --- | --- | --- |")
            script = wrk_script(directory, body_template(10 * 1024))
            for clients in (1, 16, 64, 256):
                runs = {name: run_wrk(port, script, clients, SECONDS) for name, port in targets.items()}
                bad = sum(r["non2xx"] for r in runs.values())
                print(f"| {clients} | {runs['direct']['rate']:.0f} | {runs['nginx']['rate']:.0f} | "
                      f"{runs['zanthorix']['rate']:.0f} | {runs['zanthorix']['rate'] / runs['nginx']['rate']:.2f}x |"
                      + (f" ({bad} non-2xx)" if bad else ""))
        finally:
            serve.terminate()
            nginx.terminate()
            serve.wait(30)
            nginx.wait(30)


_last_histogram: dict[str, float] = {}


def compaction_p50(port: int) -> str:
    """The median of the proxy's own added time since the last call, from the
    buckets of /metrics: the bucket's upper bound where half the requests lie."""
    global _last_histogram
    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics").read().decode()
    buckets = {m.group(1): float(m.group(2)) for m in
               re.finditer(r'zanthorix_added_latency_seconds_bucket\{le="([^"]+)"\} (\S+)', text)}
    delta = {le: count - _last_histogram.get(le, 0) for le, count in buckets.items()}
    _last_histogram = buckets
    total = delta.get("+Inf", 0)
    for le, count in delta.items():
        if total and count >= total / 2:
            return f"<= {float(le) * 1000:g}" if le != "+Inf" else "> 1000"
    return "-"


if __name__ == "__main__":
    main()

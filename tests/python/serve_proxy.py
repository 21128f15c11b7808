"""Runs `zanthorix serve` as a child process on a free loopback port and keeps
what it writes on stderr (its access log)."""
from __future__ import annotations

import os
import re
import signal
import subprocess
import threading
import time

import peers

BIN = peers.cli()


def serve_available() -> bool:
    """Whether the command was built with the proxy in it."""
    if BIN is None:
        return False
    probe = subprocess.run([BIN, "serve", "--listen", "127.0.0.1:x"], capture_output=True, timeout=30)
    return b"not part of this build" not in probe.stderr


def require_serve() -> None:
    """Skips the calling test or module when the command has no proxy; under CI
    it fails instead (see peers.missing_part)."""
    if BIN is None:
        peers.missing_part("the zanthorix command is not built")
    elif not serve_available():
        peers.missing_part("zanthorix serve is not part of this build (it needs Boost.Beast 1.81 and OpenSSL)")


class Proxy:
    def __init__(self, *args: str, openai: str | None = None, anthropic: str | None = None,
                 env: dict | None = None, preexec_fn=None):
        command = [BIN, "serve", "--listen", "127.0.0.1:0", "--threads", "2"]
        if openai:
            command += ["--openai-upstream", openai]
        if anthropic:
            command += ["--anthropic-upstream", anthropic]
        command += list(args)
        self.lines: list[str] = []
        self.lock = threading.Lock()
        self.listening = threading.Event()
        self.port = 0
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env={**os.environ, **(env or {})},
                                     preexec_fn=preexec_fn)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.listening.wait(30):
            self.proc.kill()
            raise RuntimeError("proxy did not start: " + "".join(self.lines))

    def _read(self) -> None:
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace")
            with self.lock:
                self.lines.append(line)
            match = re.search(r"listening on .*:(\d+)$", line.strip())
            if match:
                self.port = int(match.group(1))
                self.listening.set()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def log(self) -> str:
        with self.lock:
            return "".join(self.lines)

    def access_lines(self) -> list[str]:
        with self.lock:
            return [line for line in self.lines if not line.startswith("zanthorix serve:")]

    def settled_access_lines(self) -> int:
        """The number of access-log lines once no line has come for 0.1 s (2 s
        at most): the log has its own writer thread, so the line of a request
        just answered may still be on its way."""
        count, deadline = len(self.access_lines()), time.monotonic() + 2
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now = len(self.access_lines())
            if now == count:
                break
            count = now
        return count

    def rss_kib(self) -> int:
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def terminate(self, timeout: float = 30) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout)
        self.reader.join(5)
        return code

    def __enter__(self) -> Proxy:
        return self

    def __exit__(self, *exc) -> None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def wait_until(predicate, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()

"""Realistic JSON documents for the TOON interoperability tests and the TOON
benchmark (bench/toon_bench.py), and a client of `zx_toon serve`.

Every document is built from a seeded generator, so runs are repeatable. No
document holds a float with an integral value: TOON writes those as integers,
and the module's encoder refuses them.
"""

from __future__ import annotations

import random

import peers

FIRST = ["Ann", "Bo", "Chen", "Dana", "Émile", "Farid", "Grace", "Hiro", "Ines", "José", "Kai", "Lena"]
LAST = ["Lee", "Okafor", "Schmidt", "Tanaka", "García", "Novak", "O'Brien", "Ivanova", "Singh", "Dubois"]
CITIES = ["Berlin", "São Paulo", "Tokyo", "New York", "Zürich", "Lagos", "Mumbai", "Seoul"]
WORDS = ("error timeout retry cache user request payload upstream service latency queue token "
         "disk memory worker shard replica leader follower commit rollback").split()


def nonintegral(x: float) -> float:
    return x if x != int(x) else x + 0.5


def price(rng: random.Random) -> float:
    """A price with cents that are never zero."""
    return round(rng.randint(1, 500) + rng.choice([0.01, 0.25, 0.5, 0.75, 0.99, 0.05]), 2)


def sentence(rng: random.Random, n: int) -> str:
    return " ".join(rng.choice(WORDS) for _ in range(n)).capitalize()


def users(rng: random.Random, n: int = 80) -> dict:
    rows = []
    for i in range(n):
        first, last = rng.choice(FIRST), rng.choice(LAST)
        rows.append({
            "id": 1000 + i,
            "name": f"{first} {last}",
            "email": f"{first.lower()}.{last.lower().replace(chr(39), '')}{i}@example.com",
            "active": rng.random() < 0.8,
            "score": nonintegral(round(rng.uniform(0, 100), 3)),
            "city": rng.choice(CITIES),
            "role": rng.choice(["admin", "editor", "viewer"]),
            "last_login": f"2024-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}T0{rng.randint(0, 9)}:15:00Z",
            "manager_id": None if i % 7 == 0 else 1000 + rng.randint(0, n - 1),
        })
    return {"total": n, "page": 1, "users": rows}


def orders(rng: random.Random, n: int = 25) -> list:
    out = []
    for i in range(n):
        items = [{"sku": f"SKU-{rng.randint(100, 999)}", "qty": rng.randint(1, 5), "price": price(rng)}
                 for _ in range(rng.randint(1, 4))]
        out.append({
            "order_id": f"ord_{i:05d}",
            "customer": {"id": rng.randint(1, 500), "name": f"{rng.choice(FIRST)} {rng.choice(LAST)}",
                         "address": {"city": rng.choice(CITIES), "zip": f"{rng.randint(10000, 99999)}"}},
            "items": items,
            "total": nonintegral(round(sum(it["qty"] * it["price"] for it in items), 2)),
            "status": rng.choice(["paid", "shipped", "refunded", "pending review"]),
            "notes": rng.choice(["", "Leave at door", "Gift: wrap it", "Call before delivery, please"]),
            "tags": rng.sample(["priority", "gift", "bulk", "international", "fragile"], rng.randint(0, 3)),
        })
    return out


def config(rng: random.Random) -> dict:
    containers = []
    for name in ("api", "worker", "sidecar-proxy"):
        containers.append({
            "name": name,
            "image": f"registry.example.com/team/{name}:1.{rng.randint(0, 30)}.{rng.randint(0, 9)}",
            "args": ["--port", str(8000 + rng.randint(0, 99)), "--log-level=info"],
            "ports": [{"containerPort": 8080, "protocol": "TCP"}, {"containerPort": 9090, "protocol": "TCP"}],
            "env": [{"name": "RUST_LOG", "value": "info"}, {"name": "DATABASE_URL", "value": "postgres://db:5432/app"},
                    {"name": "FEATURE_FLAGS", "value": "a,b,c"}],
            "resources": {"limits": {"cpu": "500m", "memory": "512Mi"}, "requests": {"cpu": "250m", "memory": "256Mi"}},
            "readinessProbe": {"httpGet": {"path": "/healthz", "port": 8080}, "periodSeconds": 10},
        })
    return {
        "apiVersion": "apps/v1",
        "kind": "Deployment",
        "metadata": {"name": "checkout", "namespace": "shop",
                     "labels": {"app": "checkout", "tier": "backend", "app.kubernetes.io/version": "2.3.1"},
                     "annotations": {}},
        "deploy": {"replicas": 3, "selector": {"matchLabels": {"app": "checkout"}},
                 "strategy": {"type": "RollingUpdate", "rollingUpdate": {"maxSurge": "25%", "maxUnavailable": 0}},
                 "template": {"metadata": {"labels": {"app": "checkout"}},
                              "pod": {"containers": containers, "volumes": [], "nodeSelector": {}}}},
        "settings": {"timeouts": {"read": 2.5, "write": 7.25}, "retry": {"max": 5, "backoff": 0.75},
                     "true": True, "null": None, "sample_rate": 0.1},
    }


def mixed(rng: random.Random, n: int = 40) -> dict:
    results = []
    for i in range(n):
        kind = rng.randrange(5)
        if kind == 0:
            results.append({"type": "doc", "id": i, "title": sentence(rng, 5), "score": rng.random() + 1e-9})
        elif kind == 1:
            results.append([rng.randint(-50, 50), rng.randint(0, 9), sentence(rng, 2)])
        elif kind == 2:
            results.append(sentence(rng, rng.randint(1, 6)))
        elif kind == 3:
            results.append({"type": "image", "url": f"https://cdn.example.com/{i}.png", "size": [640, 480],
                            "meta": {"alt": sentence(rng, 3)}})
        else:
            results.append(rng.choice([None, True, False, -i, i * 1000003]))
    return {"query": "latency: p99 > 250ms", "took_ms": rng.randint(1, 90), "results": results}


def issues(rng: random.Random, n: int = 20) -> list:
    out = []
    for i in range(n):
        out.append({
            "number": 4000 + i,
            "title": rng.choice(["Crash on start-up", "Timeout: upstream [503]", 'Docs say "use v2"',
                                 "Support {braces} in names", "Slow query #" + str(i)]),
            "user": {"login": rng.choice(["octo", "dev_42", "ci-bot"]), "id": rng.randint(1, 10**9)},
            "labels": [{"name": lab, "color": col} for lab, col in
                       rng.sample([("bug", "d73a4a"), ("p1", "b60205"), ("docs", "0075ca"), ("good first issue", "7057ff")],
                                  rng.randint(0, 3))],
            "state": rng.choice(["open", "closed"]),
            "comments": rng.randint(0, 40),
            "body": "Steps:\n1. run `make`\n2. see error: \"E42\"\n\n\tTab-indented line\\n literal",
        })
    return out


def metrics(rng: random.Random) -> dict:
    series = []
    for metric in ("cpu", "mem", "disk_io"):
        series.append({"metric": metric, "unit": "%" if metric != "disk_io" else "MB/s",
                       "points": [[1717000000 + 60 * k, nonintegral(round(rng.uniform(0, 100), 2))] for k in range(30)]})
    return {"host": "web-01", "series": series}


def logs(rng: random.Random, n: int = 60) -> list:
    return [{"ts": f"2024-06-11T12:{i // 60:02d}:{i % 60:02d}.{rng.randint(0, 999):03d}Z",
             "level": rng.choice(["INFO", "WARN", "ERROR", "DEBUG"]),
             "msg": rng.choice(["request done", "retrying: attempt 2/5", "cache miss for key=user:42",
                                "slow query took 1.25s", "connection reset by peer"]),
             "latency_ms": rng.randint(1, 900), "ok": rng.random() < 0.9}
            for i in range(n)]


def unicode_doc(rng: random.Random) -> dict:
    return {"名前": "山田 太郎", "città": "Zürich", "emoji": "🚀 launch", "नाम": "अनु",
            "greetings": ["Grüß Gott", "こんにちは", "Привет", "مرحبا"],
            "rows": [{"lang": "ja", "text": "東京"}, {"lang": "el", "text": "Αθήνα"}]}


def edge_doc(rng: random.Random) -> dict:
    return {
        "": "empty key", "a b": 1, "1st": True, "user-name": "x", "true": "t", "false": {}, "null": [],
        "numbers": [0, -1, 18446744073709551615, -9223372036854775808, 0.5, 1e-7, 5e-324, 123456.789],
        "lookalikes": ["true", "null", "42", "1.5", "1e5", "007", "-3", "", " padded ", "a,b", "x:y", "-"],
        "items": [{"a": 1}, "x y", [1, 2], [], {}, [[]], None],
        "empties": [{}, {}], "empty_keys": [{"": 1}, {"": 2}],
        "escapes": ["line\nfeed", "tab\there", 'quote " inside', "back\\slash", "cr\rhere"],
    }


def documents() -> dict[str, object]:
    """The corpus: name -> value."""
    rng = random.Random(20240611)
    return {
        "users": users(rng), "orders": orders(rng), "config": config(rng), "mixed": mixed(rng),
        "issues": issues(rng), "metrics": metrics(rng), "logs": logs(rng), "unicode": unicode_doc(rng),
        "edge": edge_doc(rng),
    }


# ---- zx_toon ----------------------------------------------------------------------


class ZxToon(peers.Server):
    """One `zx_toon serve` process: call(cmd, text) -> (ok, text)."""

    def call(self, cmd: str, payload: str | bytes) -> tuple[bool, str]:
        data = payload.encode() if isinstance(payload, str) else payload
        self.proc.stdin.write(f"{cmd} {len(data)}\n".encode() + data)
        self.proc.stdin.flush()
        status, length = self.proc.stdout.readline().split()
        body = self.proc.stdout.read(int(length))
        return status == b"ok", body.decode()

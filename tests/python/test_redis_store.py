"""The Redis retrieval store against a real redis-server (started by the
fixtures of conftest.py, on loopback or a Unix socket).

The first part runs the file store's behaviour table against both backends;
the rest covers what only a server can do: several processes and machines
sharing it, a server that goes away, refuses the password, runs out of
memory or answers too slowly, Redis's own expiry, hostile keys, and a
connection broken at each command of a batch in turn.
"""

import hashlib
import json
import os
import random
import socket
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import peers
import redis_server

zanthorix = pytest.importorskip("zanthorix")


def built_with_redis():
    try:
        zanthorix.retrieve("0" * 64, retrieval_store="unix:///nonexistent/redis.sock")
    except zanthorix.ConfigError:
        return False  # libhiredis was missing when the package was built
    except zanthorix.RetrievalError:
        return True
    return True


if not built_with_redis():
    peers.missing_part("built without the Redis store (no libhiredis)")
CLI = peers.cli()
ZX_STORE = peers.tool("zx_store")
needs_cli = pytest.mark.skipif(CLI is None, reason="zanthorix command not built")
needs_tool = pytest.mark.skipif(not ZX_STORE.exists(), reason=peers.not_built("zx_store"))

PREFIX = b"zanthorix:retrieve:"


def digest(data):
    return hashlib.sha256(data).hexdigest()


WORDS = ["request", "handled", "after", "retry", "cache", "shard", "replica", "tenant", "quota", "stream"]


def listing(n=30, tag="row"):
    """A JSON listing whose elements differ enough that pruning beats every
    lossless transform."""
    rng = random.Random(f"{tag}{n}")
    return json.dumps([{"id": i, "tag": tag, "text": " ".join(rng.choice(WORDS) for _ in range(60))}
                       for i in range(n)], indent=2)


def hex_lines(items):
    return "".join(item.hex() + "\n" for item in items).encode()


def zx_store(*args, stdin=b"", env=None):
    return subprocess.run([str(ZX_STORE), *map(str, args)], input=stdin, capture_output=True, timeout=60, env=env)


def batch(location, ns, items, ttl="none"):
    result = zx_store("batch", location, ns, ttl, stdin=hex_lines(items))
    assert result.returncode == 0, result.stderr.decode()
    return result.stdout.decode().split()


def lookup(location, ns, hash_):
    """(exit status, bytes): 0 found, 2 not found, 3 expired, 4 store failed."""
    result = zx_store("retrieve", location, ns, hash_)
    return result.returncode, result.stdout


def compress_with_pruning(location, payload=None, ns="default"):
    policy = zanthorix.PruningPolicy(keep_ratio=0.3, retrieval_store=location, retrieval_namespace=ns)
    return zanthorix.compress(payload or listing(), format="json", pruning=policy)


# ---- Both backends: the behaviour table ------------------------------------------------


class FileBackend:
    def __init__(self, root):
        self.location = str(root)

    def replace_payload(self, ns, hash_, data):
        (Path(self.location) / ns / f"{hash_}.bin").write_bytes(data)

    def stored_at(self, ns, hash_):
        return json.loads((Path(self.location) / ns / f"{hash_}.meta.json").read_text())["stored_at_unix"]

    def backdate(self, ns, hash_):
        meta_path = Path(self.location) / ns / f"{hash_}.meta.json"
        meta = json.loads(meta_path.read_text())
        meta["stored_at_unix"] -= 100
        meta_path.write_text(json.dumps(meta))

    def entries(self):
        root = Path(self.location)
        if not root.exists():
            return set()
        return {(d.name, f.name[:-4]) for d in root.iterdir() if d.is_dir() for f in d.glob("*.bin")}


class RedisBackend:
    def __init__(self, server):
        self.server = server
        self.location = server.url

    @staticmethod
    def key(ns, hash_):
        return PREFIX + ns.encode() + b":" + hash_.encode()

    def value(self, ns, hash_):
        return self.server.command("GET", self.key(ns, hash_))

    def replace_payload(self, ns, hash_, data):
        head = self.value(ns, hash_).split(b"\n", 1)[0]
        self.server.command("SET", self.key(ns, hash_), head + b"\n" + data)

    def stored_at(self, ns, hash_):
        return json.loads(self.value(ns, hash_).split(b"\n", 1)[0])["stored_at_unix"]

    def backdate(self, ns, hash_):
        head, payload = self.value(ns, hash_).split(b"\n", 1)
        meta = json.loads(head)
        meta["stored_at_unix"] -= 100
        self.server.command("SET", self.key(ns, hash_), json.dumps(meta).encode() + b"\n" + payload)

    def entries(self):
        with self.server.client() as c:
            keys = c.scan_keys()
        out = set()
        for key in keys:
            assert key.startswith(PREFIX), key  # nothing outside the prefix
            ns, _, hash_ = key[len(PREFIX):].rpartition(b":")
            out.add((ns.decode(), hash_.decode()))
        return out


@pytest.fixture(params=["filesystem", "redis"])
def backend(request, tmp_path):
    if request.param == "filesystem":
        return FileBackend(tmp_path / "store")
    request.getfixturevalue("redis_url")
    return RedisBackend(request.getfixturevalue("redis_session"))


@needs_tool
def test_entries_round_trip_and_storing_again_refreshes_them(backend):
    items = [b'{"a":1}', b"", "\u00e9t\u00e9 \u2603".encode(), bytes(range(256)) * 40]
    hashes = batch(backend.location, "ns", items, ttl=3600)
    assert hashes == [digest(i) for i in items]
    assert [lookup(backend.location, "ns", h) for h in hashes] == [(0, i) for i in items]
    assert backend.entries() == {("ns", h) for h in hashes}

    backend.backdate("ns", hashes[0])
    before = backend.stored_at("ns", hashes[0])
    assert batch(backend.location, "ns", items[:1]) == hashes[:1]
    assert backend.stored_at("ns", hashes[0]) >= before + 100  # refreshed, one entry still
    assert len(backend.entries()) == len(items)
    assert lookup(backend.location, "other", hashes[0]) == (2, b"")  # namespaces are apart


@needs_tool
def test_a_batch_with_a_secret_third_item_stores_nothing(backend):
    items = [b'{"a":1}', b'{"b":2}', b'{"key":"AKIAIOSFODNN7EXAMPLE"}']
    result = zx_store("batch", backend.location, "ns", "none", stdin=hex_lines(items))
    assert result.returncode == 4 and b"secret" in result.stderr
    assert backend.entries() == set()


@needs_tool
def test_expiry(backend):
    once, never = b'{"once":1}', b'{"never":1}'
    [h_once] = batch(backend.location, "ns", [once], ttl=0)
    [h_never] = batch(backend.location, "ns", [never])
    assert lookup(backend.location, "ns", h_once) == (3, b"")
    assert lookup(backend.location, "ns", h_never) == (0, never)


@needs_tool
def test_damaged_payloads_read_as_missing_and_the_next_store_repairs_them(backend):
    data = listing().encode()
    [h] = batch(backend.location, "ns", [data])
    for damaged in (data[:40], b"", b"x" * len(data), data + b"\n"):
        backend.replace_payload("ns", h, damaged)
        assert lookup(backend.location, "ns", h) == (2, b"")
    batch(backend.location, "ns", [data])
    assert lookup(backend.location, "ns", h) == (0, data)


@needs_tool
@pytest.mark.parametrize("ns,hash_", [
    ("..", "0" * 64), (".", "0" * 64), ("a/b", "0" * 64), ("a\\b", "0" * 64), ("ns", "../x"),
    ("ns", "*"), ("ns", "0" * 63), ("ns", "A" * 64), ("ns", "0" * 64 + ":x"),
])
def test_hostile_lookups_find_nothing(backend, ns, hash_):
    batch(backend.location, "ns", [b'{"a":1}'])
    assert lookup(backend.location, ns, hash_) == (2, b"")


@needs_tool
def test_a_large_batch_stores_every_item(backend):
    # Redis: more than one pipelined chunk (512 commands).
    n = 520 if isinstance(backend, RedisBackend) else 150
    items = [json.dumps({"n": i, "body": "z" * (i * 13)}).encode() for i in range(n)]
    hashes = batch(backend.location, "big", items)
    assert len(set(hashes)) == n
    verify = zx_store("verify", backend.location, "big", stdin=hex_lines(items))
    assert verify.stdout.decode().split() == ["found"] * n


@needs_tool
def test_concurrent_processes_never_lose_or_tear_entries(backend):
    procs = [subprocess.Popen([str(ZX_STORE), "hammer", backend.location, "shared", str(seed), "8"],
                              stderr=subprocess.PIPE) for seed in range(3)]
    for p in procs:
        _, err = p.communicate(timeout=120)
        assert p.returncode == 0, err.decode()


def markers_in(value):
    if isinstance(value, dict):
        if "$zx_ref" in value:
            yield value
        else:
            for v in value.values():
                yield from markers_in(v)
    elif isinstance(value, list):
        for v in value:
            yield from markers_in(v)


def test_compress_then_retrieve_every_marker(backend):
    doc = json.loads(listing(60))
    result = compress_with_pruning(backend.location, json.dumps(doc), ns="e2e")
    originals = {json.dumps(row, separators=(",", ":")).encode() for row in doc}
    refs = list(markers_in(json.loads(zanthorix.decode(result.payload))))
    assert len(refs) > 10
    fetched = {zanthorix.retrieve(ref, retrieval_store=backend.location) for ref in refs}
    assert len(fetched) == len(refs) and fetched <= originals
    raw = result.report.raw["retrieval"]
    assert raw["marker_count"] == len(refs) + 1 and raw["skipped_original_bytes"] == 0


# ---- Sharing: processes, machines, the environment ---------------------------------------


def run_python(code, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, timeout=60,
                          env=env)


def test_one_process_stores_and_another_retrieves(redis_url):
    stored = run_python(f"""
        import json, zanthorix
        payload = {listing(40)!r}
        policy = zanthorix.PruningPolicy(keep_ratio=0.2, retrieval_store={redis_url!r})
        out = json.loads(zanthorix.compress(payload, format="json", pruning=policy).payload)
        print(json.dumps([x for x in out if "$zx_ref" in x]))
    """)
    assert stored.returncode == 0, stored.stderr.decode()
    refs = json.loads(stored.stdout)
    assert len(refs) > 10
    fetched = run_python(f"""
        import json, zanthorix
        for ref in json.loads({json.dumps(refs)!r}):
            print(json.loads(zanthorix.retrieve(ref, retrieval_store={redis_url!r}))["id"])
    """)
    assert fetched.returncode == 0, fetched.stderr.decode()
    assert len(fetched.stdout.split()) == len(refs)


@needs_tool
def test_threads_share_one_store_and_its_connections(redis_url, redis_session):
    # Eight threads store and read back through one store object, each
    # lookup checked: a connection handed to two threads at once would mix
    # their replies.
    result = zx_store("bench", redis_url, 2048, 8, 40)
    assert result.returncode == 0, result.stderr.decode()
    assert redis_session.command("DBSIZE") == 320


def test_a_unix_socket_and_a_database_number(redis_factory):
    server = redis_factory(unix_socket=True)
    url = server.url + "?db=3"
    result = compress_with_pruning(url)
    assert result.report.raw["retrieval"]["marker_count"] > 1
    with server.client() as c:
        assert c.command("DBSIZE") == 0
        c.command("SELECT", 3)
        assert c.command("DBSIZE") == result.report.raw["retrieval"]["marker_count"]
    payload = listing().encode()
    assert zanthorix.retrieve(digest(payload), retrieval_store=url) == payload


@needs_cli
def test_the_command_and_the_environment_variable_name_the_store(redis_url, tmp_path):
    env = dict(os.environ, ZANTHORIX_STORE=redis_url)
    src = tmp_path / "in.json"
    src.write_text(listing())
    out = subprocess.run([CLI, "compress", str(src), "--format", "json", "--keep-ratio", "0.3"],
                         capture_output=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr.decode()
    doc = json.loads(listing())
    original, ref = next((o, x) for o, x in zip(doc, json.loads(out.stdout)) if "$zx_ref" in x)
    got = subprocess.run([CLI, "retrieve", json.dumps(ref)], capture_output=True, timeout=60, env=env)
    assert got.returncode == 0, got.stderr.decode()
    assert json.loads(got.stdout) == original
    # The same through --store, and the module through the variable.
    got = subprocess.run([CLI, "retrieve", json.dumps(ref), "--store", redis_url], capture_output=True, timeout=60)
    assert got.returncode == 0, got.stderr.decode()
    fetched = run_python(f"import zanthorix; print(zanthorix.retrieve({json.dumps(ref)!r}).decode())", env=env)
    assert fetched.returncode == 0, fetched.stderr.decode()
    assert json.loads(fetched.stdout) == original


# ---- Failure: a failed store, never a hang or a crash ----------------------------------------


def assert_put_back(result, payload):
    retrieval = result.report.raw["retrieval"]
    assert retrieval["marker_count"] == 0
    assert retrieval["skipped_original_bytes"] > len(payload)  # the original and the dropped elements
    assert "$zx_ref" not in result.payload.decode()


def test_a_server_that_goes_away_and_comes_back(redis_factory):
    server = redis_factory()
    payload = listing()
    first = compress_with_pruning(server.url, payload)
    assert first.report.raw["retrieval"]["marker_count"] > 1
    h = digest(payload.encode())
    assert zanthorix.retrieve(h, retrieval_store=server.url) == payload.encode()

    server.kill()
    started = time.monotonic()
    assert_put_back(compress_with_pruning(server.url, payload), payload)
    with pytest.raises(zanthorix.RetrievalError, match=r"cannot look up hash .*Connection refused"):
        zanthorix.retrieve(h, retrieval_store=server.url)
    assert time.monotonic() - started < 5

    server.start()  # empty again: nothing was saved
    with pytest.raises(zanthorix.RetrievalError, match="no stored original found"):
        zanthorix.retrieve(h, retrieval_store=server.url)
    assert compress_with_pruning(server.url, payload).report.raw["retrieval"]["marker_count"] > 1
    assert zanthorix.retrieve(h, retrieval_store=server.url) == payload.encode()


@needs_tool
def test_a_peer_that_hangs_up_mid_write_is_a_failed_store_not_a_signal():
    # zx_store, like the command, leaves SIGPIPE at its default (death): a
    # write to a connection the peer closed must end in an error instead.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(0.05)
    done = threading.Event()

    def hang_up():
        while not done.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            conn.close()  # unread data makes the kernel answer the client's next bytes with a reset

    thread = threading.Thread(target=hang_up, daemon=True)
    thread.start()
    url = f"redis://127.0.0.1:{listener.getsockname()[1]}/0"
    try:
        result = zx_store("batch", url, "ns", "none", stdin=hex_lines([b"x" * (8 << 20)]))
    finally:
        done.set()
        thread.join(timeout=5)
        listener.close()
    assert result.returncode == 4, (result.returncode, result.stderr)
    assert b"Redis store redis://127.0.0.1:" in result.stderr


@needs_cli
def test_a_wrong_password_is_a_failed_store_and_never_shown(redis_factory):
    server = redis_factory(password="s3cret-pass")
    payload = listing()
    h = digest(payload.encode())
    right = server.url
    for url in (right.replace("s3cret-pass", "wrong-pass"), right.replace(":s3cret-pass@", "")):
        assert_put_back(compress_with_pruning(url, payload), payload)
        with pytest.raises(zanthorix.RetrievalError) as caught:
            zanthorix.retrieve(h, retrieval_store=url)
        assert "s3cret" not in str(caught.value) and "wrong-pass" not in str(caught.value), str(caught.value)
        assert "WRONGPASS" in str(caught.value) or "NOAUTH" in str(caught.value)
        cli = subprocess.run([CLI, "retrieve", h, "--store", url], capture_output=True, timeout=30)
        assert cli.returncode == 1 and b"s3cret" not in cli.stderr and b"wrong-pass" not in cli.stderr
        stats = subprocess.run([CLI, "store", "stats", "--store", url], capture_output=True, timeout=30)
        assert stats.returncode == 1 and b"s3cret" not in stats.stderr and b"wrong-pass" not in stats.stderr
    assert compress_with_pruning(right, payload).report.raw["retrieval"]["marker_count"] > 1
    assert zanthorix.retrieve(h, retrieval_store=right) == payload.encode()


def test_a_slow_server_times_out(redis_url, redis_session):
    payload = listing()
    compress_with_pruning(redis_url, payload)
    h = digest(payload.encode())
    url = redis_url + "?read_timeout=0.2&connect_timeout=0.5"
    assert zanthorix.retrieve(h, retrieval_store=url) == payload.encode()  # leaves a pooled connection
    sleeper = threading.Thread(target=redis_session.command, args=("DEBUG", "SLEEP", "1.2"))
    sleeper.start()
    try:
        time.sleep(0.05)
        started = time.monotonic()
        with pytest.raises(zanthorix.RetrievalError, match="no answer within the read timeout of 0.2 s"):
            zanthorix.retrieve(h, retrieval_store=url)
        assert time.monotonic() - started < 0.9
        other = listing(tag="other")
        assert_put_back(compress_with_pruning(url, other), other)
    finally:
        sleeper.join(timeout=10)


@needs_tool
def test_out_of_memory_under_noeviction_rolls_the_batch_back(redis_factory):
    server = redis_factory(config={"maxmemory": "3mb", "maxmemory-policy": "noeviction"})
    items = [json.dumps({"id": i, "blob": f"{i:05d}" * 40_000}).encode() for i in range(20)]  # 4 MB
    result = zx_store("batch", server.url, "ns", "none", stdin=hex_lines(items))
    assert result.returncode == 4 and b"OOM command not allowed" in result.stderr
    assert server.command("DBSIZE") == 0  # the keys stored before memory ran out are gone again

    server.command("CONFIG", "SET", "maxmemory", "1")  # memory full from the start
    payload = listing()
    assert_put_back(compress_with_pruning(server.url, payload), payload)
    server.command("CONFIG", "SET", "maxmemory", "3mb")
    assert compress_with_pruning(server.url, payload).report.raw["retrieval"]["marker_count"] > 1


def test_redis_expires_entries_itself(redis_url, redis_session):
    payload = listing()
    compress_with_pruning(redis_url, payload)
    with redis_session.client() as c:
        key = PREFIX + b"default:" + digest(payload.encode()).encode()
        assert 604790 < c.command("TTL", key) <= 604800  # the lossy step's default time to live
        c.command("PEXPIRE", key, 20)
        time.sleep(0.1)
        assert c.command("EXISTS", key) == 0
    with pytest.raises(zanthorix.RetrievalError, match="no stored original found"):
        zanthorix.retrieve(digest(payload.encode()), retrieval_store=redis_url)


# ---- Hostile namespaces, keys and URLs ------------------------------------------------------


@needs_cli
def test_hostile_namespaces_stay_in_their_keys_and_stats_count_them(redis_url, redis_session):
    names = ["a", "a:b", "a*", "[x]", "?", "\u00e9t\u00e9", "ab"]
    with redis_session.client() as c:
        c.command("SET", "outside", "untouched")
        c.command("SET", PREFIX + b"a:" + b"0" * 64, "not an entry")
        c.command("HSET", PREFIX + b"a:" + b"1" * 64, "field", "wrong type")
    hashes, markers = {}, {}
    for i, ns in enumerate(names):
        payload = listing(10 + i, tag=ns)
        markers[ns] = compress_with_pruning(redis_url, payload, ns=ns).report.raw["retrieval"]["marker_count"]
        hashes[ns] = digest(payload.encode())
    for ns, h in hashes.items():
        assert zanthorix.retrieve(h, retrieval_store=redis_url, namespace=ns).startswith(b"[")
        others = [n for n in names if n != ns]
        for other in others:
            with pytest.raises(zanthorix.RetrievalError):
                zanthorix.retrieve(h, retrieval_store=redis_url, namespace=other)
    for planted in ("0" * 64, "1" * 64):
        with pytest.raises(zanthorix.RetrievalError, match="no stored original found"):
            zanthorix.retrieve(planted, retrieval_store=redis_url, namespace="a")

    def stats(*extra):
        out = subprocess.run([CLI, "store", "stats", "--store", redis_url, *extra], capture_output=True, timeout=30)
        assert out.returncode == 0, out.stderr.decode()
        return out.stdout.decode().split("\n")[1:-1]

    rows = {line.split("\t")[0]: line.split("\t")[1:] for line in stats()}
    assert sorted(rows) == sorted(names)
    for ns in names:
        assert rows[ns][0] == str(markers[ns])
        assert rows[ns][2:4] == (["0", "2"] if ns == "a" else ["0", "0"])  # the planted keys are debris
        assert stats("--namespace", ns) == [ns + "\t" + "\t".join(rows[ns])]
    assert redis_session.command("GET", "outside") == b"untouched"
    gc = subprocess.run([CLI, "store", "gc", "--store", redis_url], capture_output=True, timeout=30)
    assert gc.returncode == 0 and b"Redis removes expired entries" in gc.stdout


@pytest.mark.parametrize("url,message", [
    ("redis://user:hunter2@127.0.0.1:notaport/0", "the port must be"),
    ("redis://:hunter2@127.0.0.1:6379/zero", "database number"),
    ("redis://:hunter2@127.0.0.1/0?timeout=1", "unknown option"),
    ("redis://:hunter2@127.0.0.1/0?read_timeout=0", "read_timeout must be"),
    ("redis://:hunter2%zz@127.0.0.1/0", "percent escape"),
    ("rediss://:hunter2@127.0.0.1/0", "TLS"),
    ("unix://:hunter2@relative.sock", "absolute socket path"),
])
def test_bad_urls_are_config_errors_that_never_show_the_password(url, message):
    with pytest.raises(zanthorix.ConfigError, match=message) as caught:
        zanthorix.retrieve("0" * 64, retrieval_store=url)
    assert "hunter2" not in str(caught.value)
    result = compress_with_pruning(url)  # the lossy step cannot open it: everything is put back
    assert result.report.raw["retrieval"]["marker_count"] == 0


# ---- A connection broken at each command of a batch ----------------------------------------


@needs_tool
@pytest.mark.parametrize("kill_server", [False, True])
def test_a_batch_broken_at_each_command_keeps_entries_whole(redis_factory, kill_server):
    server = redis_factory()
    proxy = redis_server.BreakingProxy(server.port)
    try:
        old = [json.dumps({"old": i}).encode() for i in range(3)]
        new = [json.dumps({"new": i, "pad": "p" * 3000}).encode() for i in range(4)]
        items = [new[0], old[0], new[1], old[1], new[2], new[3], old[2]]
        commands = len(items) + len(old)  # SET NX each, then a refresh of each old one
        for n in range(commands):
            server.command("FLUSHALL")
            batch(server.url, "ns", old)
            before = RedisBackend(server).entries()
            proxy.break_at(n, on_break=server.kill if kill_server else None)
            result = zx_store("batch", proxy.url, "ns", "none", stdin=hex_lines(items))
            assert result.returncode == 4, (n, result.stdout, result.stderr)
            assert b"Redis store redis://127.0.0.1:" in result.stderr
            if kill_server:
                server.start()
                continue  # nothing was saved: the server is empty
            assert RedisBackend(server).entries() == before, n  # no key of this call remains
            verify = zx_store("verify", server.url, "ns", stdin=hex_lines(old))
            assert verify.stdout.decode().split() == ["found"] * 3
        server.command("FLUSHALL")
        batch(server.url, "ns", old)
        proxy.break_at(None)
        assert batch(proxy.url, "ns", items) == [digest(i) for i in items]
        assert proxy.commands == commands
    finally:
        proxy.close()

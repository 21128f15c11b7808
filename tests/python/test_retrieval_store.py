"""The retrieval store from outside: SHA-256 against hashlib, several
processes on one root, processes killed in the middle of a batch, and the
round trip from a pruned payload back to every dropped element.

The store is driven through tools/zx_store, a test-only program (found at
build/release/tools/zx_store, or wherever ZX_STORE_BIN points).
"""

import hashlib
import json
import os
import pathlib
import random
import signal
import subprocess

import pytest
from hypothesis import given, settings, strategies as st

import peers

ZX_STORE = peers.tool("zx_store")

needs_tool = pytest.mark.skipif(not ZX_STORE.exists(), reason=peers.not_built("zx_store"))


def zx_store(*args, stdin=b"", check=True):
    result = subprocess.run([str(ZX_STORE), *map(str, args)], input=stdin, capture_output=True, timeout=120)
    if check and result.returncode != 0:
        raise AssertionError(f"zx_store {args} exited {result.returncode}: {result.stderr.decode()}")
    return result


def hex_lines(items):
    return "".join(item.hex() + "\n" for item in items).encode()


def batch(root, ns, items, ttl="none"):
    return zx_store("batch", root, ns, ttl, stdin=hex_lines(items)).stdout.decode().split()


def lookup(root, ns, digest):
    """(status, bytes): status 0 found, 2 not found, 3 expired."""
    result = zx_store("retrieve", root, ns, digest, check=False)
    assert result.returncode in (0, 2, 3), result.stderr
    return result.returncode, result.stdout


# ---- SHA-256 ---------------------------------------------------------------------


@needs_tool
@settings(max_examples=40, deadline=None)
@given(st.lists(st.binary(max_size=300), min_size=1, max_size=40))
def test_sha256_matches_hashlib(inputs):
    digests = zx_store("sha256", stdin=hex_lines(inputs)).stdout.decode().split()
    assert digests == [hashlib.sha256(b).hexdigest() for b in inputs]


@needs_tool
def test_sha256_matches_hashlib_on_block_boundaries_and_large_inputs():
    rng = random.Random(3)
    inputs = [bytes(rng.randrange(256) for _ in range(n)) for n in (*range(50, 140), 4096, 100_003)]
    digests = zx_store("sha256", stdin=hex_lines(inputs)).stdout.decode().split()
    assert digests == [hashlib.sha256(b).hexdigest() for b in inputs]


# ---- Several processes on one root ------------------------------------------------


def entries_are_whole(root):
    """Every .bin on disk holds the bytes its name promises, every metadata
    file is well formed, and no staging or backup file is left over."""
    count = 0
    for ns_dir in pathlib.Path(root).iterdir():
        if not ns_dir.is_dir():
            continue
        names = sorted(p.name for p in ns_dir.iterdir())
        assert not [n for n in names if n.startswith(".")], names
        for name in names:
            if name.endswith(".bin"):
                digest = name[: -len(".bin")]
                assert hashlib.sha256((ns_dir / name).read_bytes()).hexdigest() == digest
                meta = json.loads((ns_dir / f"{digest}.meta.json").read_text())
                assert meta["bytes"] == (ns_dir / name).stat().st_size
                count += 1
    return count


@needs_tool
def test_concurrent_processes_never_lose_or_tear_entries(tmp_path):
    root = tmp_path / "store"
    procs = [
        subprocess.Popen([str(ZX_STORE), "hammer", str(root), "shared", str(seed), "25"], stderr=subprocess.PIPE)
        for seed in range(5)
    ]
    for p in procs:
        _, err = p.communicate(timeout=300)
        assert p.returncode == 0, err.decode()
    assert entries_are_whole(root) > 10
    assert (root / ".zanthorix.lock").stat().st_size == 0


# ---- A process killed mid-batch ----------------------------------------------------


def killed_batch(root, ns, items, after_renames):
    """Runs a batch that dies by SIGKILL right after its n-th rename."""
    env = dict(os.environ, ZX_STORE_DIE_AFTER_RENAMES=str(after_renames))
    result = subprocess.run([str(ZX_STORE), "batch", str(root), ns, "none"], input=hex_lines(items),
                            capture_output=True, env=env, timeout=120)
    return result.returncode == -signal.SIGKILL


def verify(root, ns, items):
    return zx_store("verify", root, ns, stdin=hex_lines(items)).stdout.decode().split()


@needs_tool
@pytest.mark.parametrize("count", [12, 150])  # a small and a large batch
def test_a_killed_batch_leaves_no_half_entry_and_the_next_store_heals(tmp_path, count):
    root = tmp_path / "store"
    items = [json.dumps({"n": i, "body": "z" * (40 + i)}).encode() for i in range(count)]
    half = items[: count // 2]
    # A first batch of half the items, so the later ones replace existing
    # entries as well as create new ones; every file is published by one
    # rename onto its name.
    batch(root, "ns", half)
    renames = 2 * count
    for after in sorted({1, 2, 3, 4, 5, renames // 3, renames // 2, renames - 3, renames - 1}):
        assert killed_batch(root, "ns", items, after)
        states = verify(root, "ns", items)
        assert "different" not in states and "expired" not in states
        assert states[: len(half)] == ["found"] * len(half)  # finished entries never go missing
        assert "missing" in states  # the kill did land before the end

    assert batch(root, "ns", items) == [hashlib.sha256(i).hexdigest() for i in items]
    assert verify(root, "ns", items) == ["found"] * count


@needs_tool
def test_half_entries_left_behind_read_as_missing_until_stored_again(tmp_path):
    root = tmp_path / "store"
    a, b, c = b'{"a":1}', b'{"b":2}', b'{"c":3}'
    da, db, dc = batch(root, "ns", [a, b, c], ttl=3600)
    (root / "ns" / f"{da}.bin").unlink()
    (root / "ns" / f"{db}.meta.json").unlink()
    (root / "ns" / f"{dc}.meta.json").write_text('{"stored_at_unix": 1')
    for digest in (da, db, dc):
        assert lookup(root, "ns", digest) == (2, b"")
    assert batch(root, "ns", [a, b, c]) == [da, db, dc]
    assert [lookup(root, "ns", d) for d in (da, db, dc)] == [(0, a), (0, b), (0, c)]


@needs_tool
def test_lookups_on_a_missing_root_create_nothing_and_bad_components_find_nothing(tmp_path):
    root = tmp_path / "missing"
    assert lookup(root, "ns", "0" * 64) == (2, b"")
    assert not root.exists()
    (tmp_path / "x.bin").write_bytes(b"x")
    (tmp_path / "x.meta.json").write_text('{"stored_at_unix":1,"ttl_seconds":null,"bytes":1}')
    root.mkdir()
    assert lookup(root, "..", "x") == (2, b"")
    assert lookup(root, ".", "../x") == (2, b"")
    assert list(root.iterdir()) == []  # refused before touching the file system
    assert lookup(root, "ns", "x") == (2, b"")
    assert sorted(p.name for p in root.iterdir()) == [".zanthorix.lock"]


# ---- From a pruned payload back to every dropped element ---------------------------


def zanthorix_with_pruning():
    zanthorix = pytest.importorskip("zanthorix")
    if not hasattr(zanthorix, "compress") or not hasattr(zanthorix, "PruningPolicy"):
        pytest.skip("the zanthorix module is not built with compress")
    return zanthorix


def listing(n):
    rng = random.Random(9)
    return {
        "page": 1,
        "items": [
            {
                "id": i,
                "service": rng.choice(["billing", "search", "auth"]),
                "status": 503 if i % 13 == 4 else 200,
                "message": " ".join(rng.choice(["request", "handled", "after", "retry", "cache", "shard",
                                                "replica", "tenant", "quota", "stream"]) for _ in range(120)),
            }
            for i in range(n)
        ],
    }


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def test_compress_with_pruning_then_retrieve_every_marker(tmp_path):
    zanthorix = zanthorix_with_pruning()
    doc = listing(80)
    payload = json.dumps(doc, indent=2)
    store = tmp_path / "store"
    policy = zanthorix.PruningPolicy(keep_ratio=0.3, retrieval_store=str(store), retrieval_namespace="e2e")
    result = zanthorix.compress(payload, format="json", target_tokens=len(payload) // 8, pruning=policy)

    out = json.loads(result.payload)
    markers = 0
    for original, item in zip(doc["items"], out["items"]):
        if "$zx_ref" in item:
            markers += 1
            assert item["$zx_ref"]["namespace"] == "e2e"
            assert zanthorix.retrieve(item, retrieval_store=str(store)) == compact(original)
            assert zanthorix.retrieve(item["$zx_ref"]["hash"], retrieval_store=str(store), namespace="e2e") == \
                compact(original)
        else:
            assert item == original
    assert markers > 10
    raw = result.report.raw
    assert raw["pruning"]["pruned_items"] == markers
    assert raw["retrieval"]["marker_count"] == markers + 1  # and the original payload itself
    assert zanthorix.retrieve(hashlib.sha256(payload.encode()).hexdigest(), retrieval_store=str(store),
                              namespace="e2e") == payload.encode()


def test_unwritable_store_puts_every_element_back(tmp_path):
    zanthorix = zanthorix_with_pruning()
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    payload = compact(listing(40)).decode()
    policy = zanthorix.PruningPolicy(keep_ratio=0.3, retrieval_store=str(blocker / "store"))
    result = zanthorix.compress(payload, format="json", pruning=policy)
    raw = result.report.raw
    assert "$zx_ref" not in result.payload.decode()
    assert raw["retrieval"]["marker_count"] == 0
    assert raw["retrieval"]["skipped_original_bytes"] > len(payload)  # the payload and the dropped elements
    json_prune = next(t for t in raw["transforms"] if t["id"] == "json_prune")
    assert json_prune["status"] == "no_op"

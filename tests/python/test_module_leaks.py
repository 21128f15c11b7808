"""Many calls through every success and error path leave memory and object counts flat."""

import ctypes
import gc
import json
import os
import sys

import pytest

import zanthorix as Z

DOC = json.dumps({"rows": [{"id": i, "label": "same label"} for i in range(6)]}, indent=2)
CHAT = json.dumps({"messages": [{"role": "user", "content": "hello world " * 20}]})
PAYLOAD = DOC.encode()
POLICY = Z.PruningPolicy(keep_ratio=0.5, preserve_paths=["rows.x"])
EVENTS = json.dumps({"events": [{"id": i, "msg": "the quick brown fox jumps over the lazy dog " * 6} for i in range(6)]})


def expect(error, function, *args, **kwargs):
    try:
        function(*args, **kwargs)
    except error as caught:
        assert type(caught) is error or isinstance(caught, error)
        return caught
    raise AssertionError(f"{error.__name__} not raised")


def growing_dict():
    holder = {}

    class Grow:
        def __float__(self):
            holder["more"] = 1
            return 1.0

    holder["x"] = Grow()
    return holder


def self_referencing_report():
    report = Z.inspect(b"x")
    report.raw["me"] = report
    return report


def make_calls(store, digest):
    toon = Z.compress(DOC, format="json", encoding="toon").payload
    log = "".join(f"line {i} of the job\n" for i in range(400))
    cut = Z.compress_request({"model": "m", "messages": [{"role": "tool", "tool_call_id": "c", "content": log}]},
                             max_result_tokens=100, retrieval_store=store)
    recall_id = cut.report["tool_results"][0]["reduction"]["recall_ids"][0]
    return [
        lambda: Z.compress(PAYLOAD, format="json").report.raw,
        lambda: Z.compress("caf\u00e9", preset=Z.Preset.AGGRESSIVE).text,
        lambda: Z.inspect(CHAT, format="openai_json", target_tokens=5).warnings,
        lambda: Z.compress(DOC, format="json", encoding="TOON").saved_pct(),
        lambda: Z.inspect(EVENTS, format="json", pruning=POLICY).raw["pruning"],
        lambda: Z.decode(toon),
        lambda: Z.retrieve(digest, retrieval_store=store),
        lambda: Z.retrieve({"$zx_ref": {"hash": digest, "alg": "sha256", "namespace": "default"}},
                           retrieval_store=store, namespace="default"),
        lambda: Z.PruningPolicy(0.25, ("a", "b"), store, "ns").preserve_paths,
        self_referencing_report,
        lambda: expect(TypeError, Z.compress, 12),
        lambda: expect(TypeError, Z.compress, "\ud800"),
        lambda: expect(TypeError, Z.compress, [1, 300]),
        lambda: expect(TypeError, Z.compress, PAYLOAD, format=Z.Preset.BALANCED),
        lambda: expect(TypeError, Z.compress, PAYLOAD, require_target=None),
        lambda: expect(TypeError, Z.compress, PAYLOAD, pruning={}),
        lambda: expect(TypeError, Z.compress, PAYLOAD, bogus=1),
        lambda: expect(OverflowError, Z.inspect, PAYLOAD, target_tokens=-1),
        lambda: expect(Z.ConfigError, Z.compress, PAYLOAD, preset="fast"),
        lambda: expect(Z.ConfigError, Z.compress, PAYLOAD, format="json", encoding="yaml"),
        lambda: expect(Z.ConfigError, Z.compress, PAYLOAD, require_target=True),
        lambda: expect(Z.ConfigError, Z.compress, PAYLOAD, pruning=Z.PruningPolicy()),
        lambda: expect(Z.InvalidInputError, Z.compress, b"{nope", format="json"),
        lambda: expect(Z.InvalidInputError, Z.compress, b"text", format="plain_text", encoding="toon"),
        lambda: expect(Z.BudgetUnmetError, Z.inspect, CHAT, format="openai_json", target_tokens=1,
                       require_target=True).receipt.raw,
        lambda: expect(Z.ConfigError, Z.decode, b"{}", from_format="yaml"),
        lambda: expect(TypeError, Z.decode, b"{}", from_format=1),
        lambda: expect(Z.InvalidInputError, Z.retrieve, ""),
        lambda: expect(Z.InvalidInputError, Z.retrieve, [(1,)]),
        lambda: expect(TypeError, Z.retrieve, {1: 2}),
        lambda: expect(RuntimeError, Z.retrieve, [growing_dict()]),
        lambda: expect(Z.RetrievalError, Z.retrieve, "0" * 64, retrieval_store=store),
        lambda: expect(TypeError, Z.retrieve, "x", namespace=5),
        lambda: Z.recall(recall_id, pattern="line 20", retrieval_store=store),
        lambda: Z.recall(recall_id, lines=[30, 31], retrieval_store=store),
        lambda: Z.recall_tool(api="anthropic"),
        lambda: expect(Z.RetrievalError, Z.recall, "0123456789ab", retrieval_store=store),
        lambda: expect(Z.InvalidInputError, Z.recall, "nope"),
        lambda: expect(TypeError, Z.recall, recall_id, lines=5),
        lambda: expect(TypeError, Z.recall, recall_id, lines=("a", 2)),
        lambda: expect(Z.ConfigError, Z.recall_tool, api="auto"),
        lambda: expect(Z.ConfigError, Z.PruningPolicy, 2.0),
        lambda: expect(TypeError, Z.PruningPolicy, None, "path"),
        lambda: expect(TypeError, Z.Status),
    ]


def heap_bytes():
    """Bytes in use from the C heap (glibc), or None elsewhere."""
    try:
        libc = ctypes.CDLL("libc.so.6")

        class MallInfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in
                        ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                         "fordblks", "keepcost")]

        libc.mallinfo2.restype = MallInfo2
        return libc.mallinfo2().uordblks
    except (OSError, AttributeError):
        return None


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def snapshot(watched):
    gc.collect()
    return {
        "objects": len(gc.get_objects()),
        "blocks": sys.getallocatedblocks(),
        "heap": heap_bytes(),
        "rss": resident_bytes(),
        "refcounts": [sys.getrefcount(obj) for obj in watched],
    }


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_twenty_thousand_calls_leave_memory_flat(tmp_path):
    import hashlib
    data = b'{"kept": true}'
    digest = hashlib.sha256(data).hexdigest()
    (tmp_path / "default").mkdir()
    (tmp_path / "default" / f"{digest}.bin").write_bytes(data)
    (tmp_path / "default" / f"{digest}.meta.json").write_text(
        '{\n  "stored_at_unix": 1,\n  "ttl_seconds": null,\n  "bytes": 14\n}')
    store = str(tmp_path)
    calls = make_calls(store, digest)
    watched = [PAYLOAD, POLICY, Z.Status.COMPRESSED, Z.Status.PASSTHROUGH, Z.Preset.AGGRESSIVE, Z.CompressionReport,
               Z.CompressionResult, Z.EstimatorInfo, Z.BudgetUnmetError, Z.ConfigError]

    def run(count):
        for i in range(count):
            calls[i % len(calls)]()

    run(20_000)  # warms caches: tokenizer, regexes, interned names, free lists
    before = snapshot(watched)
    run(20_000)
    after = snapshot(watched)
    # A bounded cache may still settle after the warm-up; a leak keeps growing.
    # So the heap is judged by the smaller growth of two further rounds.
    run(20_000)
    later = snapshot(watched)

    assert after["refcounts"] == before["refcounts"]
    # One object leaked by one kind of call would add about 550.
    assert after["objects"] - before["objects"] < 100
    assert after["blocks"] - before["blocks"] < 300
    if before["heap"] is not None:
        assert min(after["heap"] - before["heap"], later["heap"] - after["heap"]) < 32 * 1024
    assert after["rss"] - before["rss"] < 2 * 1024 * 1024

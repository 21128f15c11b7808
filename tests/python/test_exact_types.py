"""Every entry point hands back exact bytes and str, whatever subclass of bytes
or str the caller gave it: a result never carries the caller's type, nor the
caller's object."""

import json
import re

import pytest

import zanthorix as Z


class MyBytes(bytes):
    """A subclass with state of its own, which must not travel into a result."""

    tag = "caller's"


class MyStr(str):
    tag = "caller's"


def retrieve_reference(store):
    """A marker (its JSON text) of an element that a pruned compress put in `store`."""
    doc = json.dumps({"events": [{"id": i, "msg": f"event {i} at node {i * 7}: " + "the quick brown fox " * 12}
                                 for i in range(30)]})
    policy = Z.PruningPolicy(keep_ratio=0.2, retrieval_store=store)
    payload = Z.compress(doc, format="json", pruning=policy).payload
    return re.findall(rb'\{"\$zx_ref":\{[^}]*\}\}', payload)[0].decode()


REQUEST = json.dumps({"model": "m", "messages": [
    {"role": "user", "content": "list"},
    {"role": "tool", "tool_call_id": "c1", "content": json.dumps([{"id": i, "name": "same"} for i in range(40)],
                                                                  indent=2)},
]})

# (entry point, how to call it with a wrapped argument, the results it hands back)
CASES = [
    ("compress unchanged", lambda wrap, _: Z.compress(wrap(b"nothing to do here\n" * 100)),
     lambda r: [(r.payload, bytes), (r.text, str)]),
    ("compress changed", lambda wrap, _: Z.compress(wrap(b'{ "a": 1 }'), format=MyStr("json")),
     lambda r: [(r.payload, bytes), (r.text, str), (r.report.format, str), (r.report.preset, str)]),
    ("inspect", lambda wrap, _: Z.inspect(wrap(b'{ "a": 1 }'), format=MyStr("json"), preset=MyStr("balanced")),
     lambda r: [(r.format, str), (r.preset, str), (r.schema_version, str)]),
    ("decode", lambda wrap, _: Z.decode(wrap(b'{"a":1}'), from_format=MyStr("auto")),
     lambda r: [(r, bytes)]),
    ("retrieve", lambda wrap, store: Z.retrieve(MyStr(retrieve_reference(store)), retrieval_store=MyStr(store)),
     lambda r: [(r, bytes)]),
    ("compress_request", lambda wrap, _: Z.compress_request(wrap(REQUEST.encode()), api=MyStr("openai_chat")),
     lambda r: [(r.payload, bytes), (r.text, str), (r.report_json, str)]),
]


@pytest.mark.parametrize("wrap", [MyBytes, lambda b: MyStr(b.decode())], ids=["bytes subclass", "str subclass"])
@pytest.mark.parametrize("name,call,results", CASES, ids=[c[0] for c in CASES])
def test_results_are_exact_bytes_and_str(name, call, results, wrap, tmp_path):
    result = call(wrap, str(tmp_path))
    for value, expected in results(result):
        assert type(value) is expected, (name, type(value))


def test_an_exact_bytes_payload_is_still_handed_back_when_unchanged():
    payload = b"nothing to do here\n" * 100
    assert Z.compress(payload).payload is payload
    subclassed = MyBytes(payload)
    result = Z.compress(subclassed).payload
    assert result == payload and result is not subclassed and type(result) is bytes

"""Report and result objects, and the conversions between Python and JSON."""

import json
import math
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import zanthorix as Z

REPORT_KEYS = [
    "schema_version", "original_tokens", "compressed_tokens", "saved_tokens", "savings_ratio", "savings_pct",
    "estimator", "status", "preset", "format", "output_encoding", "task_scope", "request_id", "pipeline",
    "quality", "budget", "encoding", "pruning", "cache", "retrieval", "output_savings", "bypass", "command",
    "ledger", "transforms", "warnings",
]
PROMOTED = [
    "schema_version", "original_tokens", "compressed_tokens", "saved_tokens", "savings_ratio", "savings_pct",
    "estimator", "status", "preset", "format", "task_scope", "warnings", "raw",
]
DOC = json.dumps({"rows": [{"id": i, "label": "same label"} for i in range(8)]}, indent=2)


def public(cls):
    return [name for name in vars(cls) if not name.startswith("_")]


def test_attribute_order():
    assert public(Z.CompressionReport) == PROMOTED
    assert public(Z.EstimatorInfo) == ["backend", "model", "is_exact"]
    assert sorted(public(Z.CompressionResult)) == ["payload", "report", "saved_pct", "text"]
    assert public(Z.PruningPolicy) == ["keep_ratio", "preserve_paths"]


def test_raw_docstring_has_four_lines():
    doc = Z.CompressionReport.raw.__doc__
    assert len(doc.split("\n")) == 4
    assert "plain Python dict" in doc and "transforms" in doc


def test_report_mirrors_its_raw_dict():
    result = Z.compress(DOC, format="json")
    report = result.report
    raw = report.raw
    assert list(raw) == REPORT_KEYS
    for name in ["schema_version", "original_tokens", "compressed_tokens", "saved_tokens", "savings_ratio",
                 "savings_pct", "preset", "format", "task_scope"]:
        assert getattr(report, name) == raw[name] and type(getattr(report, name)) is type(raw[name]), name
    assert report.schema_version == "2.0"
    assert report.status is Z.Status.COMPRESSED and raw["status"] == "compressed"
    estimator = report.estimator
    assert type(estimator) is Z.EstimatorInfo
    assert [estimator.backend, estimator.model, estimator.is_exact] == list(raw["estimator"].values())
    assert list(raw["estimator"]) == ["backend", "model", "is_exact"]
    assert report.warnings == [w["message"] for w in raw["warnings"]]
    assert list(raw["budget"]) == ["status", "target_tokens", "protected_floor", "achieved_tokens"]
    assert list(raw["transforms"][0]) == [
        "id", "version", "tokens_before", "tokens_after", "saved_tokens", "savings_ratio", "elapsed_micros",
        "status", "skipped_reason", "warnings",
    ]
    assert list(raw["warnings"][0]) == ["code", "severity", "transform", "message"]
    assert raw["request_id"] is None and raw["transforms"][0]["elapsed_micros"] is None


def test_same_objects_on_every_access_except_lists():
    result = Z.compress(DOC, format="json")
    report = result.report
    assert result.payload is result.payload and type(result.payload) is bytes
    assert result.report is result.report
    assert report.estimator is report.estimator
    assert report.raw is report.raw
    assert report.warnings == report.warnings and report.warnings is not report.warnings
    report.warnings.append("changed")
    assert "changed" not in report.warnings
    report.raw["budget"] = "edited by the caller"
    report.raw["extra"] = 1
    assert report.raw["budget"] == "edited by the caller" and report.raw["extra"] == 1
    assert result.text == result.payload.decode() and result.text is not result.text
    assert result.saved_pct() == report.savings_pct and type(result.saved_pct()) is float


def test_passthrough_status_is_the_singleton():
    report = Z.inspect(b"nothing to do here")
    assert report.status is Z.Status.PASSTHROUGH and report.raw["status"] == "passthrough"


def test_an_unchanged_payload_is_handed_back_not_copied():
    # bytes are immutable: the result may hold the very object it was given.
    payload = b"nothing to do here\n" * 1000
    result = Z.compress(payload)
    assert result.report.status is Z.Status.PASSTHROUGH and result.payload is payload
    # Anything else gives bytes of its own: a bytearray, a str, a changed payload.
    buffer = bytearray(payload)
    assert Z.compress(buffer).payload == payload and type(Z.compress(buffer).payload) is bytes
    changed = Z.compress(b'{ "a": 1 }', format="json")
    assert changed.payload == b'{"a":1}'


def test_two_conversions_keep_the_key_order():
    first = Z.inspect(DOC, format="json", encoding="toon").raw
    second = Z.inspect(DOC, format="json", encoding="toon").raw
    assert json.dumps(first) == json.dumps(second)
    assert list(first["encoding"]) == [
        "codec", "version", "roundtrip_verified", "tokens_before", "tokens_after", "token_delta", "warnings",
    ]


# Elements large enough to be worth more tokens than their markers.
EVENTS = json.dumps({"events": [
    {"id": i, "msg": f"event {i} at node {i * 7}: " + "the quick brown fox jumps over the lazy dog " * 8}
    for i in range(30)
]})


def test_sections_of_a_pruned_call(tmp_path):
    doc = EVENTS
    policy = Z.PruningPolicy(keep_ratio=0.3, preserve_paths=["meta"], retrieval_store=str(tmp_path))
    raw = Z.inspect(doc, format="json", pruning=policy).raw
    assert list(raw["pruning"]) == [
        "requested", "applied", "preview", "candidate_items", "retained_items", "pruned_items", "evidence_refs",
        "preserve_paths",
    ]
    assert raw["pruning"]["requested"] is True and raw["pruning"]["preview"] is True
    assert raw["pruning"]["preserve_paths"] == ["meta"]
    assert list(tmp_path.iterdir()) == []  # inspect never writes to the store


def test_pruned_compress_can_be_retrieved(tmp_path):
    doc = EVENTS
    policy = Z.PruningPolicy(keep_ratio=0.2, retrieval_store=str(tmp_path), retrieval_namespace="runs")
    result = Z.compress(doc, format="json", pruning=policy)
    assert result.report.raw["pruning"]["applied"] is True
    markers = re.findall(rb'\{"\$zx_ref":\{[^}]*\}\}', result.payload)
    assert markers
    marker = json.loads(markers[0])
    assert marker["$zx_ref"]["namespace"] == "runs"
    original = Z.retrieve(marker, retrieval_store=tmp_path)
    assert json.loads(original) in json.loads(doc)["events"]


# ---- Python to JSON, observed through retrieve's reference parsing ---------------------------

def compact_json_of(value, tmp_path):
    """The compact JSON the module makes of a list, read back from the error message that quotes it."""
    with pytest.raises(Z.InvalidInputError) as info:
        Z.retrieve(value, retrieval_store=tmp_path)
    message = info.value.args[0]
    suffix = " is not a valid SHA-256 hex hash"
    assert message.startswith('"') and message.endswith('"' + suffix)
    return re.sub(r"\\(.)", r"\1", message[1:-len(suffix) - 1])


@pytest.mark.parametrize(
    "value, text",
    [
        ([None, True, False], "[null,true,false]"),
        ([1, -1, 0, -(2**63), 2**63 - 1], f"[1,-1,0,{-(2**63)},{2**63 - 1}]"),
        # Ints beyond 64 bits keep every digit.
        ([2**63, 2**64 - 1, 2**64, -(2**63) - 1], f"[{2**63},{2**64 - 1},{2**64},{-(2**63) - 1}]"),
        ([1.0, 0.5, -0.0, 1e-7, 1e16], "[1.0,0.5,-0.0,1e-7,1e+16]"),
        ([math.nan, math.inf, -math.inf], "[null,null,null]"),
        ([type("I", (), {"__index__": lambda self: 7})()], "[7]"),
        ([type("F", (), {"__float__": lambda self: 2.5})()], "[2.5]"),
        ([type("L", (list,), {})([1])], "[[1]]"),
        ([{"b": 1, "a": [2]}], '[{"b":1,"a":[2]}]'),
        ([type("D", (dict,), {})(z=1)], '[{"z":1}]'),
        (["tab\tquote\"back\\slash\u00e9"], '["tab\\tquote\\"back\\\\slash\u00e9"]'),
    ],
)
def test_python_values_to_json(value, text, tmp_path):
    assert compact_json_of(value, tmp_path) == text


@pytest.mark.parametrize(
    "value, error, message",
    [
        ([(1,)], Z.InvalidInputError, "unsupported message value type: tuple"),
        ([10**400], Z.InvalidInputError, "unsupported message value type: int"),
        ([object()], Z.InvalidInputError, "unsupported message value type: object"),
        ([Z.Status.COMPRESSED], Z.InvalidInputError, "unsupported message value type: Status"),
        ([{1: 2}], TypeError, None),
        ([{"k": "\ud800"}], UnicodeEncodeError, None),
    ],
)
def test_python_values_without_json_form(value, error, message, tmp_path):
    with pytest.raises(error) as info:
        Z.retrieve(value, retrieval_store=tmp_path)
    if message is not None:
        assert info.value.args == (message,)


def test_dict_changed_during_conversion(tmp_path):
    grows = {}

    class Grow:
        def __float__(self):
            grows["added"] = 1
            return 1.0

    grows["x"] = Grow()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        Z.retrieve([grows], retrieval_store=tmp_path)

    swaps = {"first": 1}

    class Swap:
        def __float__(self):
            del swaps["first"]
            swaps["third"] = 3
            return 1.0

    swaps["second"] = Swap()
    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        Z.retrieve([swaps], retrieval_store=tmp_path)


def test_list_shrinking_during_conversion_is_safe(tmp_path):
    items = []

    class Shrink:
        def __float__(self):
            items.clear()
            return 1.0

    items.extend([Shrink(), "dropped", "dropped"])
    assert compact_json_of([items], tmp_path) == "[[1.0]]"


def test_self_reference_and_deep_nesting_raise_recursion_error(tmp_path):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        Z.retrieve(loop, retrieval_store=tmp_path)
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        Z.retrieve(deep, retrieval_store=tmp_path)


def normalized(value):
    """What a value reads back as: dicts as ordered pairs, ints with every digit, non-finite floats as None."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, list):
        return [normalized(v) for v in value]
    return [(k, normalized(v)) for k, v in value.items()]


# Printable text and the control characters JSON escapes; other characters
# would be escaped once more by the message's quoted form.
TEXT = st.text(
    st.characters(codec="ascii", categories=["L", "N", "P", "S", "Zs"])
    | st.characters(max_codepoint=0x1F)
    | st.sampled_from("é中ß")
)
SCALARS = st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.floats() | TEXT
VALUES = st.recursive(SCALARS, lambda inner: st.lists(inner, max_size=4) | st.dictionaries(TEXT, inner, max_size=4),
                      max_leaves=12)


@settings(max_examples=150, deadline=None)
@given(st.lists(VALUES, max_size=4))
def test_conversion_matches_python_json(value):
    import tempfile
    with tempfile.TemporaryDirectory() as root:
        text = compact_json_of(value, root)
    assert json.loads(text, object_pairs_hook=list) == normalized(value)

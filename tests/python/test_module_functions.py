"""The four functions: argument rules, step order and error mapping."""

import inspect
import json
import pathlib

import pytest

import zanthorix
from zanthorix import ConfigError, InvalidInputError

Z = zanthorix

JSON_DOC = json.dumps({"items": [{"id": i, "name": "n"} for i in range(5)]}, indent=2)
CHAT = json.dumps({"messages": [{"role": "user", "content": "hello world " * 60}]})


@pytest.mark.parametrize(
    "function, text",
    [
        (Z.compress, "(payload, *, format=None, preset=None, target_tokens=None, require_target=False, "
                     "encoding=None, pruning=None)"),
        (Z.inspect, "(payload, *, format=None, preset=None, target_tokens=None, require_target=False, "
                    "encoding=None, pruning=None)"),
        (Z.decode, "(payload, *, from_format='auto')"),
        (Z.retrieve, "(reference, *, retrieval_store=None, namespace=None)"),
    ],
)
def test_signatures(function, text):
    assert str(inspect.signature(function)) == text
    assert function.__module__ == "zanthorix"


def test_docstrings():
    assert Z.compress.__doc__ is None and Z.decode.__doc__ is None
    assert Z.retrieve.__doc__ == (
        "Restore bytes by raw SHA-256 hash, legacy text marker, or serialized JSON `$zx_ref` marker.\n"
        "An explicit `namespace` overrides a namespace embedded in a marker."
    )


def wrapper_message(wrapper, variants):
    return f"failed to extract enum {wrapper} ('{variants[0]} | {variants[1]}')"


# (function, args, kwargs, exception type, message prefix, parameter named in the note)
REJECTIONS = [
    (Z.compress, ("\ud800",), {}, TypeError, wrapper_message("PayloadArg", ("Bytes", "Str")), "payload"),
    (Z.compress, ([104, 256],), {}, TypeError, wrapper_message("PayloadArg", ("Bytes", "Str")), "payload"),
    (Z.compress, ([104, "i"],), {}, TypeError, wrapper_message("PayloadArg", ("Bytes", "Str")), "payload"),
    (Z.compress, (12,), {}, TypeError, wrapper_message("PayloadArg", ("Bytes", "Str")), "payload"),
    (Z.compress, (None,), {}, TypeError, wrapper_message("PayloadArg", ("Bytes", "Str")), "payload"),
    (Z.compress, (b"",), {"format": 3}, TypeError, wrapper_message("FormatArg", ("Enum", "Str")), "format"),
    (Z.compress, (b"",), {"format": Z.Encoding.JSON}, TypeError, wrapper_message("FormatArg", ("Enum", "Str")),
     "format"),
    (Z.inspect, (b"",), {"preset": 1}, TypeError, wrapper_message("PresetArg", ("Enum", "Str")), "preset"),
    (Z.compress, (b"",), {"encoding": Z.Preset.BALANCED}, TypeError, wrapper_message("EncodingArg", ("Enum", "Str")),
     "encoding"),
    (Z.compress, (b"",), {"target_tokens": -1}, OverflowError, "", "target_tokens"),
    (Z.compress, (b"",), {"target_tokens": 2**64}, OverflowError, "", "target_tokens"),
    (Z.compress, (b"",), {"target_tokens": 5.0}, TypeError, "", "target_tokens"),
    (Z.compress, (b"",), {"target_tokens": "5"}, TypeError, "", "target_tokens"),
    (Z.compress, (b"",), {"require_target": None}, TypeError, "", "require_target"),
    (Z.compress, (b"",), {"require_target": 1}, TypeError, "", "require_target"),
    (Z.compress, (b"",), {"pruning": {"keep_ratio": 0.5}}, TypeError, "", "pruning"),
    (Z.decode, (b"",), {"from_format": 1}, TypeError, "", "from_format"),
    (Z.decode, ("\udfff",), {}, TypeError, wrapper_message("PayloadArg", ("Bytes", "Str")), "payload"),
    (Z.retrieve, ("x",), {"namespace": 1}, TypeError, "", "namespace"),
    (Z.retrieve, ("x",), {"retrieval_store": 1}, TypeError, "", "retrieval_store"),
    # Parameter order decides which bad argument is reported.
    (Z.compress, (12,), {"format": 3, "require_target": None}, TypeError, wrapper_message("PayloadArg", ("Bytes", "Str")),
     "payload"),
    (Z.compress, (b"",), {"encoding": 1, "target_tokens": -1}, OverflowError, "", "target_tokens"),
    (Z.retrieve, ((),), {"namespace": 1}, TypeError, "", "namespace"),
]


@pytest.mark.parametrize("function, args, kwargs, error, prefix, parameter", REJECTIONS)
def test_argument_conversion_errors(function, args, kwargs, error, prefix, parameter):
    with pytest.raises(error) as info:
        function(*args, **kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(prefix)
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_wrapper_message_lists_one_reason_per_variant():
    with pytest.raises(TypeError) as info:
        Z.compress(b"", format=3.5)
    lines = str(info.value).split("\n")
    assert lines[0] == "failed to extract enum FormatArg ('Enum | Str')"
    assert lines[1].startswith("- variant Enum (Enum): ") and len(lines[1]) > len("- variant Enum (Enum): ")
    assert lines[2].startswith("- variant Str (Str): ") and len(lines[2]) > len("- variant Str (Str): ")
    assert len(lines) == 3


@pytest.mark.parametrize(
    "call, pattern",
    [
        (lambda: Z.compress(), r"^compress\(\) missing required argument 'payload'"),
        (lambda: Z.inspect(b"", "json"), r"^inspect\(\) takes at most 1 positional argument"),
        (lambda: Z.compress(b"", formats="json"), r"'formats' is an invalid keyword argument for compress\(\)"),
        (lambda: Z.compress(b"", payload=b""), r"compress\(\).*'payload'"),
        (lambda: Z.decode(b"", "json"), r"^decode\(\) takes at most 1 positional argument"),
        (lambda: Z.retrieve(), r"^retrieve\(\) missing required argument 'reference'"),
        (lambda: Z.retrieve("x", store="/tmp"), r"'store' is an invalid keyword argument for retrieve\(\)"),
    ],
)
def test_call_shape_errors(call, pattern):
    with pytest.raises(TypeError, match=pattern):
        call()


@pytest.mark.parametrize(
    "payload, expected",
    [
        (b"", b""),
        ("", b""),
        ("caf\u00e9", b"caf\xc3\xa9"),
        ([104, 105], b"hi"),
        ((104, 105), b"hi"),
        (bytearray(b"hi"), b"hi"),
        (memoryview(b"hi"), b"hi"),
        (type("B", (bytes,), {})(b"hi"), b"hi"),
    ],
)
def test_payload_forms(payload, expected):
    result = Z.compress(payload)
    assert result.payload == expected
    assert result.report.format == "auto"


@pytest.mark.parametrize("given", ["json", "JSON", "JsOn", Z.InputFormat.JSON])
def test_format_spellings(given):
    assert Z.inspect(JSON_DOC, format=given).format == "json"


@pytest.mark.parametrize("given", ["openai_json", "OpenAI_Json", Z.InputFormat.OPENAI_JSON])
def test_openai_format_spellings(given):
    assert Z.inspect(CHAT, format=given).format == "openai_json"


@pytest.mark.parametrize("given", ["toon", "TOON", "tOoN", Z.Encoding.TOON])
def test_encoding_spellings(given):
    report = Z.inspect(JSON_DOC, format="json", encoding=given)
    assert report.raw["output_encoding"] == "toon"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"format": "openai-json"}, 'unknown InputFormat: "OPENAI-JSON"'),
        ({"format": " json"}, 'unknown InputFormat: " JSON"'),
        ({"format": "js\non"}, 'unknown InputFormat: "JS\\nON"'),
        ({"preset": "fast"}, 'unknown Preset: "FAST"'),
        ({"encoding": "Tooon"}, 'unknown Encoding: "Tooon"'),
        ({"encoding": "JSON5"}, 'unknown Encoding: "JSON5"'),
        ({"require_target": True}, "require_target requires target_tokens"),
        ({"pruning": Z.PruningPolicy()}, "pruning requires target_tokens or keep_ratio"),
    ],
)
def test_config_errors(kwargs, message):
    for function in (Z.compress, Z.inspect):
        with pytest.raises(ConfigError) as info:
            function(b"{}", **kwargs)
        assert info.value.args == (message,)


def test_rule_checks_come_before_name_resolution_and_the_payload():
    # require_target is checked before the format is resolved and before the
    # payload is parsed.
    with pytest.raises(ConfigError, match="^require_target requires target_tokens$"):
        Z.compress(b"{not json", format="bogus", require_target=True)
    with pytest.raises(ConfigError, match="^pruning requires target_tokens or keep_ratio$"):
        Z.compress(b"{not json", format="bogus", pruning=Z.PruningPolicy())
    # The format is resolved before the preset, and both before the encoding.
    with pytest.raises(ConfigError, match="InputFormat"):
        Z.compress(b"{}", format="x", preset="y", encoding="z")
    with pytest.raises(ConfigError, match="Preset"):
        Z.compress(b"{}", preset="y", encoding="z")
    # Names are resolved before the core sees the payload.
    with pytest.raises(ConfigError, match="Encoding"):
        Z.compress(b"{not json", format="json", encoding="z")


def test_pruning_without_keep_ratio_runs_with_a_target(tmp_path):
    policy = Z.PruningPolicy(retrieval_store=tmp_path)
    raw = Z.inspect(JSON_DOC, format="json", pruning=policy, target_tokens=10).raw
    assert raw["pruning"]["requested"] is True and raw["pruning"]["preview"] is True
    assert [t["id"] for t in raw["transforms"]].count("json_prune") == 1


def test_core_errors_are_mapped():
    with pytest.raises(InvalidInputError) as info:
        Z.compress(b"{not json", format="json")
    assert info.value.args[0].startswith("invalid JSON: ")
    with pytest.raises(InvalidInputError, match="^TOON encoding is only valid for generic JSON input$"):
        Z.compress(b"hello", format="plain_text", encoding="toon")


def test_defaults_match_the_policy_defaults():
    report = Z.inspect(JSON_DOC, format=None, preset=None, target_tokens=None, encoding=None, pruning=None)
    assert (report.format, report.preset, report.task_scope) == ("auto", "balanced", "all")
    assert report.raw["budget"]["status"] == "not_requested"
    assert Z.inspect(JSON_DOC, format="json", preset=Z.Preset.CONSERVATIVE).preset == "conservative"


def exact_estimator():
    return Z.inspect(b"x").estimator.is_exact


def test_budget_unmet_carries_the_report():
    for function in (Z.inspect, Z.compress):
        if function is Z.compress and not exact_estimator():
            continue
        with pytest.raises(Z.BudgetUnmetError) as info:
            function(CHAT, format="openai_json", target_tokens=2, require_target=True)
        receipt = info.value.receipt
        assert type(receipt) is Z.CompressionReport
        assert receipt.raw["budget"]["status"] == "unreachable"
        assert info.value.args == (f"token budget unmet: achieved {receipt.compressed_tokens} tokens",)
    # Without require_target the same call succeeds and reports the miss.
    report = Z.inspect(CHAT, format="openai_json", target_tokens=2)
    assert report.raw["budget"]["status"] == "unreachable"
    # A met budget raises nothing.
    report = Z.inspect(CHAT, format="openai_json", target_tokens=10**6, require_target=True)
    assert report.raw["budget"]["status"] == "met"


@pytest.mark.skipif(not exact_estimator(), reason="needs the exact estimator")
def test_compress_with_target_on_the_exact_estimator_returns_a_result():
    result = Z.compress(JSON_DOC, format="json", target_tokens=10**6, require_target=True)
    assert result.report.raw["budget"]["target_tokens"] == 10**6


@pytest.mark.skipif(exact_estimator(), reason="needs the heuristic estimator")
def test_compress_with_target_on_the_heuristic_estimator_raises():
    with pytest.raises(Z.EstimatorError, match="^exact token estimator unavailable"):
        Z.compress(JSON_DOC, format="json", target_tokens=10)
    assert Z.inspect(JSON_DOC, format="json", target_tokens=10).estimator.is_exact is False


@pytest.mark.parametrize("mode", ["auto", "AUTO", "json", "Json"])
def test_decode_modes_accept_any_case(mode):
    folded = Z.compress(JSON_DOC, format="json").payload
    assert b"__zx_cols__" in folded
    decoded = Z.decode(folded, from_format=mode)
    assert type(decoded) is bytes
    assert json.loads(decoded) == json.loads(JSON_DOC)


def test_decode_text_mode_returns_plain_text_unchanged():
    assert Z.decode(b"plain words\n", from_format="TEXT") == b"plain words\n"


def test_decode_round_trips_toon_and_defaults_to_auto():
    toon = Z.compress(JSON_DOC, format="json", encoding="toon").text
    assert json.loads(Z.decode(toon)) == json.loads(JSON_DOC)
    assert json.loads(Z.decode(toon.encode(), from_format="TOON")) == json.loads(JSON_DOC)
    assert json.loads(Z.decode(toon, from_format=None)) == json.loads(JSON_DOC)


def test_decode_unknown_mode():
    with pytest.raises(ConfigError) as info:
        Z.decode(b"{}", from_format="YAML")
    assert info.value.args == ('unknown decode format: "yaml"',)


# ---- retrieve --------------------------------------------------------------------------

HASH = "ab" * 32


def put(root, namespace, data, ttl=None, stored_at=None):
    import hashlib
    import time
    digest = hashlib.sha256(data).hexdigest()
    folder = pathlib.Path(root) / namespace
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{digest}.bin").write_bytes(data)
    stored = int(time.time()) if stored_at is None else stored_at
    ttl_text = "null" if ttl is None else str(ttl)
    meta = f'{{\n  "stored_at_unix": {stored},\n  "ttl_seconds": {ttl_text},\n  "bytes": {len(data)}\n}}'
    (folder / f"{digest}.meta.json").write_text(meta)
    return digest


def test_retrieve_by_hash_text_marker_and_json_marker(tmp_path):
    digest = put(tmp_path, "default", b"original bytes")
    put(tmp_path, "other", b"other bytes")
    assert Z.retrieve(digest, retrieval_store=str(tmp_path)) == b"original bytes"
    assert Z.retrieve(digest.upper(), retrieval_store=tmp_path) == b"original bytes"
    marker = f"[zanthorix:retrieve hash={digest} alg=sha256 namespace=default]"
    assert Z.retrieve(marker, retrieval_store=tmp_path) == b"original bytes"
    as_dict = {"$zx_ref": {"hash": digest, "alg": "sha256", "namespace": "default"}}
    assert Z.retrieve(as_dict, retrieval_store=tmp_path) == b"original bytes"
    assert Z.retrieve(json.dumps(as_dict), retrieval_store=tmp_path) == b"original bytes"


def test_retrieve_namespace_precedence(tmp_path):
    digest = put(tmp_path, "special", b"kept")
    marker = {"$zx_ref": {"hash": digest, "alg": "sha256", "namespace": "default"}}
    with pytest.raises(Z.RetrievalError) as info:
        Z.retrieve(marker, retrieval_store=tmp_path)
    assert info.value.args == (f'no stored original found for hash "{digest}" in namespace "default"',)
    assert Z.retrieve(marker, retrieval_store=tmp_path, namespace="special") == b"kept"
    marker["$zx_ref"]["namespace"] = "special"
    assert Z.retrieve(marker, retrieval_store=tmp_path) == b"kept"
    with pytest.raises(Z.RetrievalError, match='in namespace "default"'):
        Z.retrieve(digest, retrieval_store=tmp_path)


def test_retrieve_expired_and_missing(tmp_path):
    digest = put(tmp_path, "default", b"old", ttl=0)
    with pytest.raises(Z.RetrievalError) as info:
        Z.retrieve(digest, retrieval_store=tmp_path)
    assert info.value.args == (f'stored original for hash "{digest}" in namespace "default" has expired',)
    missing = tmp_path / "nowhere"
    with pytest.raises(Z.RetrievalError, match="^no stored original found"):
        Z.retrieve(HASH, retrieval_store=missing)
    assert not missing.exists()


def test_retrieve_uses_the_default_store(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path))
    digest = put(tmp_path / "zanthorix" / "retrieve", "default", b"from the default root")
    assert Z.retrieve(digest) == b"from the default root"


@pytest.mark.parametrize(
    "reference, error, message",
    [
        ("", InvalidInputError, '"" is not a valid SHA-256 hex hash'),
        ("a" * 63, InvalidInputError, f'"{"a" * 63}" is not a valid SHA-256 hex hash'),
        ({"hash": 5}, InvalidInputError, "retrieval JSON marker has no string hash field"),
        ({"hash": HASH, "alg": "md5"}, InvalidInputError, 'unsupported retrieval hash algorithm "md5"; expected "sha256"'),
        ((HASH,), InvalidInputError, "unsupported message value type: tuple"),
        ({"$zx_ref": {"hash": HASH, "n": {1, 2}}}, InvalidInputError, "unsupported message value type: set"),
        (b"x", InvalidInputError, "unsupported message value type: bytes"),
        ({1: HASH}, TypeError, None),
        ("\ud800", UnicodeEncodeError, None),
    ],
)
def test_retrieve_reference_errors(tmp_path, reference, error, message):
    with pytest.raises(error) as info:
        Z.retrieve(reference, retrieval_store=tmp_path)
    assert type(info.value) is error
    if message is not None:
        assert info.value.args == (message,)
    # The conversion's exceptions pass through without a note.
    assert not hasattr(info.value, "__notes__")


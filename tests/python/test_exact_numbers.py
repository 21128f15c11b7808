"""Number literals keep their exact decimal value through every JSON path:
compress (minify, field fold, value dictionary, TOON, lossy pruning with
retrieval), decode, and compress_request on a chat request with a JSON tool
result. Values are compared as exact decimals (json.loads with Decimal floats
and int integers), so a literal that binary64 cannot hold, such as
123456789012345678901234567890 or 0.123456789012345678, must come back digit
for digit. The TOON text is also read by the real decoder `toon-format`.
"""

from __future__ import annotations

import json
from decimal import Decimal

import pytest
import toon_format
from hypothesis import HealthCheck, assume, given, settings, strategies as st

import zanthorix

LITERALS = [
    # No double holds these: integers beyond 64 bits, digits a double drops,
    # values that underflow.
    "123456789012345678901234567890",
    "-123456789012345678901234567890",
    "18446744073709551616",
    "-9223372036854775809",
    "100000000000000000000",
    "12345678901234567.89",
    "0.123456789012345678",
    "-0.123456789012345678E+2",
    "9007199254740993.0",
    "8.000000000000001",
    "0.30000000000000001",
    "1e-400",
    "-4.9406564584124654e-324",
    "1.00000000000000011102230246251565404236316680908203125000000001",
    # Doubles hold these; they are written as today.
    "0.1",
    "-2.5e-7",
    "0.30000000000000004",
    "42",
    "-7",
    "18446744073709551615",
]


def exact(text):
    return json.loads(text, parse_float=Decimal, parse_int=int)


def document(literals: list[str]) -> str:
    """A JSON text holding the literals where every lossless transform acts on
    them: records of like objects (field fold), repeated long values (value
    dictionary), a nested array and an object member."""
    note = '"a note long enough to go into the dictionary"'
    records = ",".join(f'{{"id":{i},"value":{lit},"note":{note},"pair":[{lit},{i}]}}' for i, lit in enumerate(literals))
    return f'{{"records":[{records}],"all":[{",".join(literals)}],"first":{literals[0]},"again":{note}}}'


def assert_exact(decoded: bytes | str, original: str):
    assert exact(decoded) == exact(original), decoded


def check_lossless(doc: str):
    for preset in ("balanced", "aggressive", "conservative"):
        result = zanthorix.compress(doc, format="json", preset=preset)
        assert_exact(zanthorix.decode(result.text, from_format="json"), doc)
    try:
        toon = zanthorix.compress(doc, format="json", encoding="toon").text
    except zanthorix.InternalError as e:
        # An integral float (1E5, -0) reads back from TOON as an integer.
        assert "TOON round-trip verification mismatch" in str(e)
        return
    assert_exact(zanthorix.decode(toon, from_format="toon"), doc)
    # The real decoder reads every number of the TOON text as Python's json
    # reads it in the JSON text that was encoded.
    encoded = zanthorix.compress(doc, format="json").text
    assert toon_format.decode(toon) == json.loads(encoded), toon


def restore_markers(value, store):
    """The pruned document with every retrieval marker replaced by the element
    it stands for, as retrieve returns it."""
    if isinstance(value, dict):
        if "$zx_ref" in value:
            return exact(zanthorix.retrieve(json.dumps(value), retrieval_store=store))
        return {k: restore_markers(v, store) for k, v in value.items()}
    if isinstance(value, list):
        return [restore_markers(v, store) for v in value]
    return value


def check_pruned(doc: str, store):
    policy = zanthorix.PruningPolicy(keep_ratio=0.01, retrieval_store=str(store))
    result = zanthorix.compress(doc, format="json", pruning=policy)
    decoded = zanthorix.decode(result.text, from_format="json")
    assert restore_markers(exact(decoded), str(store)) == exact(doc)


def chat_request(tool_result: str, literal: str) -> str:
    return (
        '{"model":"m","temperature":' + literal + ',"messages":[{"role":"user","content":"list"},'
        '{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"ls","arguments":"{}"}}]},'
        '{"role":"tool","tool_call_id":"c","content":' + json.dumps(tool_result) + "}]}"
    )


def check_request(doc: str, literal: str):
    body = chat_request(doc, literal)
    result = zanthorix.compress_request(body, min_tokens=0)
    sent = json.loads(result.text)
    tool = sent["messages"][2]["content"]
    assert_exact(zanthorix.decode(tool, from_format="json"), doc)
    # Everything but the tool result is byte for byte the body.
    head = body[: body.index('"content":', body.index('"role":"tool"'))]
    assert result.text.startswith(head)
    assert result.text.endswith("}]}")


@pytest.mark.parametrize("literal", LITERALS)
def test_literal_survives_every_path(literal, tmp_path):
    doc = document([literal, literal, "1", literal])
    check_lossless(doc)
    check_pruned(doc, tmp_path)
    check_request(doc, literal)


def test_request_dict_keeps_big_ints():
    request = {
        "model": "m",
        "seed": 2**70 + 1,
        "n": 2**63 + 1,
        "messages": [{"role": "tool", "tool_call_id": "c", "content": json.dumps([{"v": 10**30 + 7}] * 3)}],
    }
    result = zanthorix.compress_request(request)
    assert '"seed":1180591620717411303425' in result.text
    assert '"n":9223372036854775809' in result.text
    assert result.as_dict()["seed"] == 2**70 + 1
    assert json.loads(result.as_dict()["messages"][0]["content"]) == [{"v": 10**30 + 7}] * 3


# ---- Random literals ----------------------------------------------------------------

WHOLE = st.one_of(st.just("0"), st.from_regex(r"[1-9][0-9]{0,39}", fullmatch=True))
FRACTION = st.one_of(st.just(""), st.from_regex(r"\.[0-9]{1,30}", fullmatch=True))
EXPONENT = st.one_of(st.just(""), st.from_regex(r"[eE][+-]?[0-9]{1,3}", fullmatch=True))


@st.composite
def spelled(draw):
    return draw(st.sampled_from(["", "-"])) + draw(WHOLE) + draw(FRACTION) + draw(EXPONENT)


LITERAL = st.one_of(
    spelled(),
    st.integers(min_value=-(10**40), max_value=10**40).map(str),
    st.floats(allow_nan=False, allow_infinity=False).map(repr),
    st.sampled_from(["-0", "-0.0", "0e-999", "1e-999", "5e-324", "2.2250738585072011e-308", "1.7976931348623157e308"]),
).filter(lambda lit: abs(Decimal(lit)) < Decimal("1.7976931348623157e308"))


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(st.lists(LITERAL, min_size=1, max_size=6))
def test_random_literals_survive_every_path(tmp_path_factory, literals):
    doc = document(literals)
    check_lossless(doc)
    check_pruned(doc, tmp_path_factory.mktemp("store"))
    check_request(doc, literals[0])

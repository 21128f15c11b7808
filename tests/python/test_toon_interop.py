"""Interoperability of our TOON writer and reader with the `toon-format`
package (a test-only peer).

- The peer decodes our TOON output to the value we encoded (numbers compared by
  value), for a corpus of realistic documents and for random JSON values.
- We decode the peer's output to the value it encoded, for the forms both
  sides share.
- The forms we do not share are pinned down in `test_known_disagreements`.

Our side runs through `zx_toon serve` (tools/zx_toon.cpp), found at ZX_TOON_BIN
or under build/release.
"""

from __future__ import annotations

import json
import math
import re

import pytest
import toon_format
from hypothesis import HealthCheck, assume, given, settings, strategies as st

import peers
import toon_corpus as C


@pytest.fixture(scope="module")
def zx():
    with C.ZxToon(peers.require_tool("zx_toon")) as z:
        yield z


def our_encode(zx, value) -> str:
    ok, text = zx.call("encode", json.dumps(value, ensure_ascii=False))
    assert ok, text
    return text


def our_decode(zx, toon: str):
    ok, text = zx.call("toon", toon)
    assert ok, f"{text}\n--- input ---\n{toon}"
    return json.loads(text)


CORPUS = C.documents()


@pytest.mark.parametrize("name", list(CORPUS))
def test_peer_decodes_our_output(zx, name):
    value = CORPUS[name]
    assert toon_format.decode(our_encode(zx, value)) == value


# The peer's forms that our reader does not share (see test_known_disagreements).
FIELD = r'(?:"(?:[^"\\\n]|\\.)*"|[^",{}\n]*)'  # a field name in a table header, quoted or bare
PEER_ONLY = re.compile(
    r"\[\d+:\]"              # an object of like objects as a keyed table
    r"|(^|: )\[\]$"          # an empty array written "[]"
    r"|\\u[0-9a-fA-F]{4}"    # \uXXXX escapes of control characters
    rf'|\]\{{(?:{FIELD},)*""(?:,{FIELD})*\}}:$'  # an empty field name in a table header
    r"|\]\{[^:\n]*\{",       # nested field lists: records of like objects
    re.M,
)


@pytest.mark.parametrize("name", list(CORPUS))
def test_we_decode_peer_output(zx, name):
    value = CORPUS[name]
    text = toon_format.encode(value)
    if peer_only(text, value):
        # Only the parts of the document in shared forms can be compared.
        value = strip_peer_only(value)
        text = toon_format.encode(value)
        assert not peer_only(text, value), text
    assert our_decode(zx, text) == value


# Unicode White_Space beyond ASCII. The peer writes a string with such a
# character at either end bare; our reader trims it (our writer quotes it).
WIDE_SPACE = "\x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"


def has_wide_space_edge(value) -> bool:
    if isinstance(value, str):
        return bool(value) and (value[0] in WIDE_SPACE or value[-1] in WIDE_SPACE)
    if isinstance(value, dict):
        return any(has_wide_space_edge(k) or has_wide_space_edge(v) for k, v in value.items())
    if isinstance(value, list):
        return any(has_wide_space_edge(v) for v in value)
    return False


def peer_only(text: str, value) -> bool:
    return bool(PEER_ONLY.search(text)) or has_wide_space_edge(value)


# Our forms that the peer reads otherwise: a table as an item of a list, and a
# line starting with "#" (see test_our_forms_the_peer_reads_otherwise).
OURS_ONLY = re.compile(r"^ *(- \[\d+\]\{|#)", re.M)


def strip_peer_only(value):
    """The value without empty arrays, empty keys, control characters and
    objects whose values are all objects (the peer's keyed tables)."""
    if isinstance(value, dict):
        out = {clean(k): strip_peer_only(v) for k, v in value.items() if k and v != []}
        if len(out) > 1 and all(isinstance(v, dict) for v in out.values()):
            out["_"] = 0
        return out
    if isinstance(value, list):
        return [strip_peer_only(v) for v in value if v != []]
    return clean(value) if isinstance(value, str) else value


def clean(s: str) -> str:
    return "".join(ch for ch in s if (ch >= " " or ch in "\n\r\t") and ch not in WIDE_SPACE)


KNOWN_DISAGREEMENTS = [
    # The peer writes an empty array as "[]"; we write "key[0]:". Our reader
    # types a member value as text, so "[]" reads as the string "[]".
    ({"a": []}, "a: []", {"a": "[]"}),
    # The peer escapes control characters as \uXXXX; we write them raw, and
    # our reader knows only the escapes \" \\ \n \r \t.
    ({"a": "x\x01"}, 'a: "x\\u0001"', "invalid TOON: Parse error at line 1, column 6: Invalid escape sequence: \\u"),
    # An object whose values are like objects becomes a keyed table for the
    # peer; our reader has no such header.
    ({"r": {"x": {"a": 1}, "y": {"a": 2}}}, "r[2:]{a}:\n  x: 1\n  y: 2",
     "invalid TOON: Parse error at line 1, column 4: Expected ']', found Colon"),
    # Records whose values are like objects get nested field lists from the
    # peer; our field list is flat.
    ([{"id": {"x": 1}}, {"id": {"x": 2}}], "[2]{id{x}}:\n  1\n  2",
     "invalid TOON: Parse error at line 1, column 7: Expected delimiter or '}', found LeftBrace"),
    # The peer writes a string with a non-ASCII space at an end bare; our reader
    # trims Unicode white space from the ends of a value.
    ({"a": "\xa0x"}, "a: \xa0x", {"a": "x"}),
    # The peer allows an empty field name; our reader rejects it, and our writer
    # puts such records in an expanded list instead.
    ([{"": 1}, {"": 2}], '[2]{""}:\n  1\n  2', "invalid TOON: Invalid input: Field name cannot be empty"),
]


OUR_FORMS_THE_PEER_READS_OTHERWISE = [
    # A table as a list item: the peer takes a field list only on a keyed
    # header, and itself writes such records as a list of objects.
    ([[{"id": 1}, {"id": 2}]], "[1]:\n  - [2]{id}:\n    1\n    2", "cannot be a list item"),
    # A line whose text starts with "#" is a comment to the peer; we write a
    # leading "#" bare, so a table row or a root string starting with it is
    # lost there.
    ([{"id": "#1"}], "[1]{id}:\n  #1", "Declared length 1 but found 0"),
    ("#hashtag", "#hashtag", {}),
]


@pytest.mark.parametrize("value,ours,peer", OUR_FORMS_THE_PEER_READS_OTHERWISE)
def test_our_forms_the_peer_reads_otherwise(zx, value, ours, peer):
    assert our_encode(zx, value) == ours
    assert OURS_ONLY.search(ours)
    if isinstance(peer, str):
        with pytest.raises(toon_format.ToonDecodeError, match=peer):
            toon_format.decode(ours)
    else:
        assert toon_format.decode(ours) == peer
    # The peer's own text for the value is one we read.
    assert our_decode(zx, toon_format.encode(value)) == value


@pytest.mark.parametrize("value,peer_text,ours", KNOWN_DISAGREEMENTS)
def test_known_disagreements(zx, value, peer_text, ours):
    assert toon_format.encode(value) == peer_text
    ok, text = zx.call("toon", peer_text)
    assert (json.loads(text) if ok else text) == ours
    # Our own text for the same value reads back on both sides.
    assert toon_format.decode(our_encode(zx, value)) == value
    assert our_decode(zx, our_encode(zx, value)) == value


# ---- Random values ------------------------------------------------------------------

keys = st.one_of(st.sampled_from(["id", "name", "a.b", "_x", "true", "null", "a b", "1st", "-", ""]), st.text(max_size=8))
strings = st.one_of(
    st.sampled_from(["", " x", "true", "42", "1.5", "007", "-3", "a,b", "a b", "x: y", "[x]", "- a", "#"]),
    st.text(max_size=12),
)
primitives = st.one_of(
    st.none(), st.booleans(), strings,
    st.integers(min_value=-(2**63), max_value=2**64 - 1),
    st.floats(allow_nan=False, allow_infinity=False).filter(lambda x: x != math.trunc(x)),
)


@st.composite
def records(draw, children):
    fields = draw(st.lists(keys, min_size=1, max_size=4, unique=True))
    return [{k: draw(primitives) for k in draw(st.permutations(fields))} for _ in range(draw(st.integers(1, 4)))]


values = st.recursive(
    primitives,
    lambda children: st.one_of(
        st.lists(children, max_size=4),
        st.dictionaries(keys, children, max_size=4),
        records(children),
    ),
    max_leaves=24,
)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(values)
def test_random_values_both_ways(zx, value):
    ours = our_encode(zx, value)
    assert our_decode(zx, ours) == value
    if not OURS_ONLY.search(ours):
        assert toon_format.decode(ours) == value, ours
    peer = toon_format.encode(value)
    assume(not peer_only(peer, value))
    assert our_decode(zx, peer) == value, peer

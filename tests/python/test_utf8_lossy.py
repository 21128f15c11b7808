"""UTF-8 validation and lossy decoding, compared with Python's own decoder.

The C++ helpers are driven through the `zx_lossy` test program (built from
tools/zx_lossy.cpp). Set ZX_LOSSY to its path, or leave it to be found under
build/.
"""

import subprocess

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import peers

DRIVER = peers.tool("zx_lossy")
pytestmark = pytest.mark.skipif(not DRIVER.exists(), reason=peers.not_built("zx_lossy"))


def run_driver(inputs):
    request = b"".join(b"%d\n" % len(b) + b for b in inputs)
    out = subprocess.run([str(DRIVER)], input=request, capture_output=True, check=True).stdout
    results, pos = [], 0
    for _ in inputs:
        eol = out.index(b"\n", pos)
        valid_up_to, error_len, size = (int(x) for x in out[pos:eol].split())
        text = out[eol + 1 : eol + 1 + size]
        pos = eol + 1 + size
        results.append((valid_up_to, error_len, text))
    assert pos == len(out)
    return results


def python_view(data):
    """(valid_up_to, error_len, lossy) as Python's decoder sees it."""
    lossy = data.decode("utf-8", "replace").encode("utf-8")
    try:
        data.decode("utf-8")
        return -1, 0, lossy
    except UnicodeDecodeError as e:
        incomplete = e.reason == "unexpected end of data"
        return e.start, 0 if incomplete else e.end - e.start, lossy


# Bytes at the edges of the UTF-8 tables, so that random strings hit
# overlong forms, surrogates, truncated sequences and out-of-range leads.
EDGE_BYTES = [0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
              0xDF, 0xE0, 0xE1, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF]

chunks = st.one_of(
    st.binary(max_size=12),
    st.lists(st.sampled_from(EDGE_BYTES), max_size=12).map(bytes),
    st.text(max_size=8).map(lambda s: s.encode("utf-8", "surrogatepass")),
    st.just(b"x" * 37),
)
byte_strings = st.lists(chunks, max_size=6).map(b"".join)


@settings(max_examples=300, deadline=None)
@given(st.lists(byte_strings, min_size=1, max_size=40))
def test_matches_python_decoder(inputs):
    assert run_driver(inputs) == [python_view(b) for b in inputs]


# Long texts pass through the block-wise check; errors spliced in at random
# places land inside blocks, on their edges and inside straddling characters.
long_texts = st.builds(
    lambda text, splices: _splice(text.encode("utf-8", "surrogatepass") * 3, splices),
    st.text(min_size=500, max_size=3000),
    st.lists(st.tuples(st.floats(0, 1), st.sampled_from([b"\x80", b"\xC3", b"\xE2\x82", b"\xED\xA0\x80", b"\xF8",
                                                        b"\xF4\x90\x80\x80", b"\xC0\xAF", b""])), max_size=3),
)


def _splice(data, splices):
    for where, bad in splices:
        at = int(where * len(data))
        data = data[:at] + bad + data[at:]
    return data


@settings(max_examples=150, deadline=None)
@given(st.lists(long_texts, min_size=1, max_size=5))
def test_long_texts_match_python_decoder(inputs):
    assert run_driver(inputs) == [python_view(b) for b in inputs]


# Dense errors over many blocks of the lossy decoder, including runs long
# enough to leave it and come back.
dense = st.lists(st.one_of(st.sampled_from(EDGE_BYTES), st.integers(0, 255)), min_size=40, max_size=400).map(bytes)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.one_of(dense, st.builds(lambda a, b: a + b"y" * 70 + b, dense, dense)), min_size=1, max_size=8))
def test_dense_errors_match_python_decoder(inputs):
    assert run_driver(inputs) == [python_view(b) for b in inputs]

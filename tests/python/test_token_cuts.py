"""The exact estimator declares that o200k_base counts add up across a cut
between a printable ASCII character that is not a digit and an ASCII digit
(TokenEstimator::additive_between); lossy pruning re-counts only the text
between such cuts. This checks the claim against tiktoken itself."""

import pytest
from hypothesis import given, settings, strategies as st

import peers

pytest.importorskip("tiktoken")


@pytest.fixture(scope="module")
def encoding():
    if not peers.VOCAB.exists():
        pytest.skip("no o200k_base vocabulary")
    return peers.o200k_reference()


def is_cut(before, after):
    return after.isascii() and after.isdigit() and "!" <= before <= "~" and not before.isdigit()


PIECES = ["1", "23", "4567", "a", "Bc", "xyz", " ", "  ", "\n", "\t", '"', "{", "}", ":", ",", "-", "/", "'s",
          "'", "é", "²", "٣", "\u0301", "日本", "<|endoftext|>", "_", ".", "e+", "$zx_ref"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(PIECES), max_size=30))
def test_counts_add_up_across_declared_cuts(encoding, pieces):
    text = "".join(pieces)
    count = lambda s: len(encoding.encode(s, allowed_special="all"))  # noqa: E731
    whole = count(text)
    for p in range(1, len(text)):
        if is_cut(text[p - 1], text[p]):
            assert count(text[:p]) + count(text[p:]) == whole, (text, p)

"""The exact estimator declares that o200k_base counts add up across a cut
between a printable ASCII character that is not a digit and an ASCII digit
(TokenEstimator::additive_between); lossy pruning re-counts only the text
between such cuts. This checks the claim against tiktoken itself."""

import pathlib

import pytest
from hypothesis import given, settings, strategies as st

tiktoken = pytest.importorskip("tiktoken")
from tiktoken.load import load_tiktoken_bpe  # noqa: E402

VOCAB = pathlib.Path(__file__).resolve().parents[2] / "data" / "o200k_base.tiktoken"
PATTERN = "|".join([
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
    r"\p{N}{1,3}",
    r" ?[^\s\p{L}\p{N}]+[\r\n/]*",
    r"\s*[\r\n]+",
    r"\s+(?!\S)",
    r"\s+",
])


@pytest.fixture(scope="module")
def encoding():
    if not VOCAB.exists():
        pytest.skip("no o200k_base vocabulary")
    return tiktoken.Encoding("o200k_base_local", pat_str=PATTERN, mergeable_ranks=load_tiktoken_bpe(str(VOCAB)),
                             special_tokens={"<|endoftext|>": 199999, "<|endofprompt|>": 200018})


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

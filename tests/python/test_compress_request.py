"""compress_request against bodies the official openai and anthropic clients send.

The checks: every changed string is a tool result that decodes back to the
original as a terminal shows it (an equal JSON value, or the exact rendered
text); every other byte of the body is unchanged; the outcome is
deterministic and keeps the prefix of earlier turns.
"""

import json
import json.decoder
import json.scanner

import pytest
from hypothesis import given, settings, strategies as st

import peers
import zanthorix
from terminal_oracle import as_model_sees_it

pytest.importorskip("openai")
pytest.importorskip("anthropic")
import request_bodies  # noqa: E402


class _SpanDecoder(json.JSONDecoder):
    """Records the byte span and value of every string value (not keys)."""

    def __init__(self):
        super().__init__()
        self.spans = []
        plain = json.decoder.scanstring

        def parse_string(text, end, strict):
            value, stop = plain(text, end, strict)
            self.spans.append((end - 1, stop, value))
            return value, stop

        self.parse_string = parse_string
        self.scan_once = json.scanner.py_make_scanner(self)


def string_spans(body: bytes):
    # Byte offsets: every string in these bodies is ASCII-escaped or the
    # whole text is decoded and re-encoded consistently below.
    text = body.decode()
    decoder = _SpanDecoder()
    decoder.decode(text)
    return text, decoder.spans


def redacted(text):
    """The text after secret redaction alone (the conservative preset adds nothing to text)."""
    return zanthorix.compress(text.encode(), format="plain_text", preset="conservative").text


def decode_tool_result(text, fmt):
    if fmt == "json":
        return json.loads(zanthorix.decode(text, from_format="json"))
    return zanthorix.decode(text, from_format="text").decode()


def check_compressed(body: bytes, **options):
    """Compresses `body` and checks everything the result promises."""
    result = zanthorix.compress_request(body, **options)
    before_text, before = string_spans(body)
    after_text, after = string_spans(result.payload)
    assert len(before) == len(after)
    changed = [(b, a) for b, a in zip(before, after) if b[2] != a[2]]
    # Splicing the changed literals into the original gives the new body exactly.
    rebuilt, at = [], 0
    for (b_start, b_end, _), (a_start, a_end, _) in changed:
        rebuilt.append(before_text[at:b_start])
        rebuilt.append(after_text[a_start:a_end])
        at = b_end
    rebuilt.append(before_text[at:])
    assert "".join(rebuilt) == after_text

    report = result.report
    replaced = [r for r in report["tool_results"] if r["status"] in ("compressed", "redacted")]
    assert len(replaced) == len(changed)
    for account, ((_, _, original), (_, _, new)) in zip(replaced, changed):
        assert account["tokens_after"] < account["tokens_before"] or account["status"] == "redacted"
        shown = as_model_sees_it(original)
        assert ("terminal_render" in account["transforms"]) == (shown != original)
        original = shown
        if "secret_redaction" in account["transforms"]:
            original = redacted(original)
        if account["format"] == "json":
            assert decode_tool_result(new, "json") == json.loads(original)
        else:
            assert decode_tool_result(new, "text") == original
    assert report["tokens_before"] == reference_count(body)
    assert report["tokens_after"] == reference_count(result.payload)
    assert json.loads(result.report_json) == report
    assert result.as_dict() == json.loads(result.payload)
    assert result.text == result.payload.decode()
    return result


_REFERENCE = []


def reference_count(body: bytes) -> int:
    """tiktoken's count of the body, special tokens recognized."""
    if not _REFERENCE:
        _REFERENCE.append(peers.o200k_reference())
    return len(_REFERENCE[0].encode(body.decode(), allowed_special="all"))


def test_openai_chat_request_from_the_client():
    body = request_bodies.openai_chat_turns()[-1]
    result = check_compressed(body)
    report = result.report
    assert report["api"] == "openai_chat"
    assert [r["tool_name"] for r in report["tool_results"]] == [n for n, _ in request_bodies.TOOL_OUTPUTS]
    assert [r["format"] for r in report["tool_results"]] == ["json", "plain_text", "plain_text", "git_diff"]
    assert report["tool_results"][0]["status"] == "compressed"
    assert report["tokens_after"] < report["tokens_before"]


def test_openai_responses_request_from_the_client():
    result = check_compressed(request_bodies.openai_responses_body())
    assert result.report["api"] == "openai_responses"
    assert result.report["tool_results"][0]["path"] == "/input/2/output"
    assert result.report["tokens_after"] < result.report["tokens_before"]


@pytest.mark.parametrize("as_blocks", [False, True])
def test_anthropic_request_from_the_client(as_blocks):
    result = check_compressed(request_bodies.anthropic_body(as_blocks))
    report = result.report
    assert report["api"] == "anthropic"
    suffix = "/content/0/text" if as_blocks else "/content"
    assert report["tool_results"][0]["path"] == "/messages/2/content/0" + suffix
    assert report["tokens_after"] < report["tokens_before"]


def test_request_kinds_and_explicit_api():
    body = request_bodies.openai_chat_turns(1)[-1]
    as_bytes = zanthorix.compress_request(body)
    assert zanthorix.compress_request(body.decode()).payload == as_bytes.payload
    assert zanthorix.compress_request(bytearray(body), api="openai_chat").payload == as_bytes.payload
    # A dict is serialized compactly first.
    as_dict = zanthorix.compress_request(json.loads(body))
    assert as_dict.as_dict() == as_bytes.as_dict()
    with pytest.raises(zanthorix.InvalidInputError, match="anthropic"):
        zanthorix.compress_request(b'{"input": []}', api="anthropic")
    with pytest.raises(TypeError):
        zanthorix.compress_request(12)


@pytest.mark.parametrize("kwargs, error", [
    ({"api": "chat"}, zanthorix.ConfigError),
    ({"preset": "fast"}, zanthorix.ConfigError),
    ({"formats": {"read_log": "openai_json"}}, zanthorix.ConfigError),
    ({"formats": {"read_log": "nope"}}, zanthorix.ConfigError),
    ({"formats": ["read_log"]}, TypeError),
    ({"min_tokens": -1}, (OverflowError, ValueError)),
    ({"profile": "compact"}, zanthorix.ConfigError),
    ({"profile": 1}, TypeError),
])
def test_bad_options(kwargs, error):
    with pytest.raises(error):
        zanthorix.compress_request(b'{"messages": []}', **kwargs)


def test_not_a_request():
    with pytest.raises(zanthorix.InvalidInputError, match="not JSON"):
        zanthorix.compress_request(b"{nope")
    with pytest.raises(zanthorix.InvalidInputError, match="neither"):
        zanthorix.compress_request(b'{"model": "gpt-4o"}')


def test_pins_preset_and_threshold():
    body = request_bodies.openai_chat_turns()[-1]
    pinned = zanthorix.compress_request(body, formats={"list_packages": zanthorix.InputFormat.PLAIN_TEXT})
    assert pinned.report["tool_results"][0]["format"] == "plain_text"
    untouched = check_compressed(body, min_tokens=10**9)
    assert untouched.payload == body
    assert {r["reason"] for r in untouched.report["tool_results"]} == {"below_min_tokens"}
    conservative = check_compressed(body, preset="conservative")
    assert conservative.report["tokens_after"] >= zanthorix.compress_request(body).report["tokens_after"]


def test_secret_in_a_tool_result_is_redacted():
    body = json.dumps({"messages": [{"role": "tool", "tool_call_id": "c", "content":
                                     "export OPENAI_API_KEY=sk-abcdefghij0123456789abcd"}]}).encode()
    result = check_compressed(body)
    assert b"sk-abcdefghij" not in result.payload
    assert result.report["tool_results"][0]["status"] == "redacted"


def test_deterministic_and_turns_keep_their_prefix():
    bodies = request_bodies.openai_chat_turns(6)
    outputs = [zanthorix.compress_request(b).payload for b in bodies]
    assert outputs == [zanthorix.compress_request(b).payload for b in bodies]
    for (before, after), (out_before, out_after) in zip(zip(bodies, bodies[1:]), zip(outputs, outputs[1:])):
        # The earlier turn's messages end just before its "messages" array closes.
        start = before.index(b'"messages":') + len(b'"messages":')
        shared = json.JSONDecoder().raw_decode(before.decode(), start)[1] - 1
        assert after[:shared] == before[:shared]
        grown = len(out_before) - len(before)
        assert out_after[:shared + grown] == out_before[:shared + grown]


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-10**6, 10**6) | st.text(max_size=12),
    lambda inner: st.lists(inner, max_size=6) | st.dictionaries(st.text(max_size=6), inner, max_size=6),
    max_leaves=40)


@settings(max_examples=60, deadline=None)
@given(st.one_of(st.text(max_size=400),
                 st.lists(st.text(alphabet="abc xyz=0123456789\n", max_size=40), max_size=30).map("\n".join),
                 json_values.map(lambda v: json.dumps(v, indent=2))))
def test_any_tool_result_round_trips(tool_text):
    body = json.dumps({"model": "m", "messages": [
        {"role": "assistant", "tool_calls": [{"id": "c", "type": "function", "function": {"name": "t"}}]},
        {"role": "tool", "tool_call_id": "c", "content": tool_text}]}, ensure_ascii=False).encode()
    check_compressed(body, min_tokens=0)

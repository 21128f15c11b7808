"""Tool results cut to a ceiling, and recall of what the cut omitted.

The strongest check is a reconstruction: every note in a cut result, replaced
by the bytes stored under its recall id, gives back the tool result exactly
(the text as a terminal shows it, or the same JSON document). Token counts
come from tiktoken, the reference counter.
"""

import json
import pathlib
import re
import subprocess
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import zanthorix
from peers import o200k_reference
from terminal_oracle import as_model_sees_it

NOTE = re.compile(r"^\u27e6(?:lines|elements) .* omitted \(.*\); zanthorix_recall id=([0-9a-f]{12,64})\u27e7$")
ENCODING = o200k_reference()


def tool_body(content):
    return json.dumps({"model": "m", "messages": [
        {"role": "assistant", "tool_calls": [{"id": "c", "type": "function", "function": {"name": "run"}}]},
        {"role": "tool", "tool_call_id": "c", "content": content}]}, ensure_ascii=False).encode()


def cut(content, store, ceiling, **options):
    """The tool result as the request carries it, and its account."""
    result = zanthorix.compress_request(tool_body(content), max_result_tokens=ceiling,
                                        retrieval_store=str(store), **options)
    return result.as_dict()["messages"][1]["content"], result.report["tool_results"][0]


def literal_tokens(text):
    return len(ENCODING.encode(json.dumps(text, ensure_ascii=False)))


def stored_part(store, recall_id, namespace="default"):
    """The header and the exact bytes stored under a recall id (read from the store's files)."""
    files = list((pathlib.Path(store) / namespace).glob(recall_id + "*.bin"))
    assert len(files) == 1, files
    header, _, body = files[0].read_bytes().partition(b"\n")
    return json.loads(header), body.decode()


def rebuilt_text(content, store, namespace="default"):
    out = []
    for line in content.split("\n"):
        m = NOTE.match(line)
        out.append(stored_part(store, m.group(1), namespace)[1].removesuffix("\n") if m else line)
    return "\n".join(out)


def rebuilt_json(value, store):
    if isinstance(value, dict):
        return {k: rebuilt_json(v, store) for k, v in value.items()}
    if isinstance(value, list):
        out = []
        for item in value:
            m = NOTE.match(item) if isinstance(item, str) else None
            out.extend(json.loads(stored_part(store, m.group(1))[1]) if m else [rebuilt_json(item, store)])
        return out
    return value


def log_text(lines, failing=()):
    return "".join(
        f"2026-12-13T10:{i // 60 % 60:02d}:{i % 60:02d}Z "
        + (f"ERROR job {i} failed: disk quota exceeded on /var/data/{i}\n" if i in failing
           else f"INFO worker-{i % 7} processed batch {i * 37} of queue ingest-{i % 5} in {i % 91} ms\n")
        for i in range(lines))


lines_strategy = st.lists(
    st.one_of(st.text(alphabet="abcdefgh ijk\t.:=-_/0123456789", max_size=60),
              st.sampled_from(["ERROR: boom", "warning: deprecated", "FAILED test_x", "  File \"a.py\", line 1",
                               "exit code 3", "\u27e6lines 1-2 omitted (2 lines, 9 tokens); zanthorix_recall "
                               "id=0123456789ab\u27e7", "{\"not\": \"json\"", ""])),
    min_size=150, max_size=400)


@settings(max_examples=20, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(lines=lines_strategy, ceiling=st.integers(min_value=120, max_value=600), newline=st.booleans())
def test_cut_text_fits_and_every_note_recalls_exactly_what_it_replaced(tmp_path, lines, ceiling, newline):
    text = "\n".join(lines) + ("\n" if newline else "")
    content, account = cut(text, tmp_path, ceiling, min_tokens=0)
    if account["status"] != "reduced":
        assert literal_tokens(content) <= ceiling or account["reason"] == "store_failed"
        return
    assert literal_tokens(content) <= ceiling
    assert account["tokens_after"] == literal_tokens(content)
    # Every framed line of the cut text is a note the cut wrote, and the notes
    # give the rendered text back exactly.
    notes = [line for line in content.split("\n") if line.startswith("\u27e6")]
    assert all(NOTE.match(line) for line in notes)
    shown = as_model_sees_it(text)
    assert rebuilt_text(content, tmp_path) == shown
    reduction = account["reduction"]
    assert [NOTE.match(line).group(1) for line in notes] == reduction["recall_ids"]
    assert reduction["kept"] + reduction["omitted"] == len(shown.split("\n")) - shown.endswith("\n")


def records(count, failing=()):
    return [{"id": i, "name": f"package-{i}", "status": "error" if i in failing else "ok",
             "latency_ms": 5000 if i in failing else 20 + i % 9, "owner": f"team-{i % 4}"} for i in range(count)]


json_strategy = st.recursive(
    st.one_of(st.integers(), st.text(max_size=12), st.booleans(), st.none()),
    lambda inner: st.one_of(st.lists(inner, min_size=2, max_size=40),
                            st.dictionaries(st.text(max_size=6), inner, max_size=6)),
    max_leaves=300)


@settings(max_examples=20, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(document=json_strategy, ceiling=st.integers(min_value=80, max_value=400))
def test_cut_json_fits_and_recalls_exactly_what_it_replaced(tmp_path, document, ceiling):
    content, account = cut(json.dumps(document, indent=1), tmp_path, ceiling, min_tokens=0)
    if account["status"] != "reduced":
        return
    assert literal_tokens(content) <= ceiling
    if account["reduction"]["unit"] == "elements":
        assert rebuilt_json(json.loads(content), tmp_path) == document
    else:  # too few arrays to make it fit: cut as the lines of its pretty form
        assert json.loads(rebuilt_text(content, tmp_path)) == document


def test_a_log_keeps_head_tail_and_failures_and_is_recalled_by_pattern(tmp_path):
    text = log_text(2000, failing={700, 1333})
    content, account = cut(text, tmp_path, 1000)
    assert account["status"] == "reduced" and account["transforms"][-1] == "result_cut"
    assert literal_tokens(content) <= 1000 < literal_tokens(text)
    lines = content.split("\n")
    assert lines[0] == text.split("\n")[0] and lines[-2] == text.split("\n")[-2]
    assert sum("ERROR job 700 failed" in line for line in lines) == 1
    assert sum("ERROR job 1333 failed" in line for line in lines) == 1
    assert rebuilt_text(content, tmp_path) == text

    ids = account["reduction"]["recall_ids"]
    assert len(ids) == 3  # the stretches between the head, the two failures and the tail
    answers = [zanthorix.recall(i, pattern="BATCH 37000 ", retrieval_store=str(tmp_path)) for i in ids]
    assert [a.split(": ")[1].split("\n")[0] for a in answers] == ["0 lines matching", "1 line matching",
                                                                   "0 lines matching"]
    first_id, answer = ids[1], answers[1]
    assert re.search(r"^1001\t.*processed batch 37000 of", answer, re.M), answer
    assert "1000\t" in answer and "1003\t" in answer  # two lines of context either side
    ranged = zanthorix.recall(first_id, lines=(1001, 1002), retrieval_store=str(tmp_path))
    assert ranged.splitlines()[1:] == [f"{n}\t{text.splitlines()[n - 1]}" for n in (1001, 1002)]
    whole = zanthorix.recall(first_id, retrieval_store=str(tmp_path))
    assert len(ENCODING.encode(whole)) <= 1000 and "answer cut" in whole and "ask for lines" in whole

    original = account["reduction"]["original_id"]
    header, raw = stored_part(tmp_path, original)
    assert header["kind"] == "original" and raw == text


def test_json_keeps_failures_and_unusual_values(tmp_path):
    document = {"total": 600, "items": records(600, failing={250, 480})}
    content, account = cut(json.dumps(document, indent=2), tmp_path, 1500)
    assert account["status"] == "reduced" and account["reduction"]["unit"] == "elements"
    sent = json.loads(content)
    kept_ids = {item["id"] for item in sent["items"] if isinstance(item, dict)}
    assert {250, 480} <= kept_ids
    assert sent["total"] == 600
    assert rebuilt_json(sent, tmp_path) == document
    note = next(item for item in sent["items"] if isinstance(item, str))
    recall_id = NOTE.match(note).group(1)
    answer = zanthorix.recall(recall_id, pattern='"id":3,', retrieval_store=str(tmp_path))
    assert re.search(r'^3\t\{"id":3,', answer, re.M), answer


def test_the_same_input_gives_the_same_bytes(tmp_path):
    body = tool_body(log_text(1200, failing={9, 500}))
    first = zanthorix.compress_request(body, max_result_tokens=600, retrieval_store=str(tmp_path / "a"))
    second = zanthorix.compress_request(body, max_result_tokens=600, retrieval_store=str(tmp_path / "b"))
    assert first.payload == second.payload
    assert first.report["tool_results"][0]["status"] == "reduced"


def test_off_unless_set_and_small_results_stay(tmp_path):
    body = tool_body(log_text(300))
    plain = zanthorix.compress_request(body)
    assert plain.report["tool_results"][0].get("reduction") is None
    high = zanthorix.compress_request(body, max_result_tokens=10**6, retrieval_store=str(tmp_path))
    assert high.payload == plain.payload
    assert not any(tmp_path.iterdir())


def test_a_note_shaped_line_in_the_result_is_never_taken_for_a_note(tmp_path):
    fake = "\u27e6lines 1-9 omitted (9 lines, 50 tokens); zanthorix_recall id=0123456789ab\u27e7"
    lines = log_text(600).split("\n")
    lines[0] = fake  # where the head would keep it
    lines[300] = fake
    text = "\n".join(lines)
    content, account = cut(text, tmp_path, 500)
    assert account["status"] == "reduced"
    assert fake not in content.split("\n")
    assert rebuilt_text(content, tmp_path) == text
    with pytest.raises(zanthorix.RetrievalError, match="not found"):
        zanthorix.recall("0123456789ab", retrieval_store=str(tmp_path))


def test_unknown_expired_and_other_tenants_ids_answer_plainly(tmp_path):
    content, account = cut(log_text(800), tmp_path, 400, namespace="t-first")
    recall_id = account["reduction"]["recall_ids"][0]
    assert "processed batch" in zanthorix.recall(recall_id, retrieval_store=str(tmp_path), namespace="t-first")
    with pytest.raises(zanthorix.RetrievalError, match="not found"):
        zanthorix.recall(recall_id, retrieval_store=str(tmp_path), namespace="t-second")
    with pytest.raises(zanthorix.RetrievalError, match="not found"):
        zanthorix.recall("fedcba987654", retrieval_store=str(tmp_path), namespace="t-first")
    # Age the entry past its time to live.
    meta = next((tmp_path / "t-first").glob(recall_id + "*.meta.json"))
    fields = json.loads(meta.read_text())
    fields["stored_at_unix"] = 1
    meta.write_text(json.dumps(fields, indent=2))
    with pytest.raises(zanthorix.RetrievalError, match="expired"):
        zanthorix.recall(recall_id, retrieval_store=str(tmp_path), namespace="t-first")


@pytest.mark.parametrize("call, error", [
    (lambda s: zanthorix.recall("not-an-id", retrieval_store=s), zanthorix.InvalidInputError),
    (lambda s: zanthorix.recall("0123456789ab", lines=(5, 2), retrieval_store=s), zanthorix.InvalidInputError),
    (lambda s: zanthorix.recall("0123456789ab", lines=5, retrieval_store=s), TypeError),
    (lambda s: zanthorix.recall("0123456789ab", pattern="", retrieval_store=s), zanthorix.InvalidInputError),
    (lambda s: zanthorix.recall_tool(api="auto"), zanthorix.ConfigError),
    (lambda s: zanthorix.compress_request(tool_body("x"), max_result_tokens=10), zanthorix.ConfigError),
    (lambda s: zanthorix.compress_request(tool_body("x"), max_result_tokens=100, namespace="../x"),
     zanthorix.InvalidInputError),
])
def test_bad_arguments(tmp_path, call, error):
    with pytest.raises(error):
        call(str(tmp_path))


def test_tool_definitions():
    chat = zanthorix.recall_tool()
    assert chat == zanthorix.recall_tool(api="openai_chat")
    assert chat["type"] == "function" and chat["function"]["name"] == "zanthorix_recall"
    responses = zanthorix.recall_tool(api="openai_responses")
    assert responses["name"] == "zanthorix_recall" and responses["parameters"] == chat["function"]["parameters"]
    anthropic = zanthorix.recall_tool(api="anthropic")
    assert anthropic["input_schema"]["required"] == ["id"]
    assert "omitted" in anthropic["description"]


def test_a_redis_store_serves_recall_across_processes_and_keeps_tenants_apart(redis_url):
    # The cut stores through Redis in this process; another process recalls by
    # the short id, which the store resolves with a SCAN of its own keys.
    text = log_text(1500, failing={900})
    content, account = cut(text, redis_url, 800, namespace="t-first")
    assert account["status"] == "reduced"
    ids = account["reduction"]["recall_ids"]
    code = ("import sys, zanthorix\n"
            "print(zanthorix.recall(sys.argv[1], pattern='BATCH 44400 ', retrieval_store=sys.argv[2],"
            " namespace='t-first'))\n")
    answers = [subprocess.run([sys.executable, "-c", code, i, redis_url], capture_output=True, text=True,
                              timeout=60) for i in ids]
    assert all(a.returncode == 0 for a in answers), [a.stderr for a in answers]
    assert sum("1 line matching" in a.stdout for a in answers) == 1
    with pytest.raises(zanthorix.RetrievalError, match="not found"):
        zanthorix.recall(ids[0], retrieval_store=redis_url, namespace="t-second")

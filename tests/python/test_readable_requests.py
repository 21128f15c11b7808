"""The request path's profiles and text steps, seen from the model's side.

In the readable profile every line of a tool result, as a terminal shows it,
must still appear in the request verbatim: only a run of identical lines may
appear once with its note, and only inside an aligned table may a run of
spaces become one. JSON records stay readable in place. Everything after
rendering decodes back exactly.
"""

import json
import re

import pytest
from hypothesis import given, settings, strategies as st

import zanthorix
from terminal_oracle import as_model_sees_it, render

NOTE = re.compile(r"^\u27e6.*\u27e7$")


def tool_body(text):
    return json.dumps({"model": "m", "messages": [
        {"role": "assistant", "tool_calls": [{"id": "c", "type": "function", "function": {"name": "run"}}]},
        {"role": "tool", "tool_call_id": "c", "content": text}]}, ensure_ascii=False).encode()


def sent(text, **options):
    """The tool result as the request carries it, and its account."""
    result = zanthorix.compress_request(tool_body(text), min_tokens=0, **options)
    return result.as_dict()["messages"][1]["content"], result.report["tool_results"][0]


def folded_spaces(line):
    indent = len(line) - len(line.lstrip(" "))
    return line[:indent] + re.sub(r" +", " ", line[indent:])


def assert_readable(original, content):
    """Every rendered line appears verbatim, once per run, or with its column gaps folded."""
    shown = as_model_sees_it(original)
    out_lines = content.split("\n")
    verbatim = set(out_lines)
    folded = {folded_spaces(line) for line in out_lines}
    for line in shown.split("\n"):
        assert line in verbatim or folded_spaces(line) in folded, (line, content)
    for line in out_lines:
        assert line in shown.split("\n") or NOTE.match(line) or folded_spaces(line) in {
            folded_spaces(s) for s in shown.split("\n")}, line
    assert "__zx_logfold1__" not in content and "__zx_ref__" not in content and "__zx_dict__" not in content


def assert_exact(original, content, account):
    shown = as_model_sees_it(original)
    if account["format"] == "json":
        assert json.loads(zanthorix.decode(content, from_format="json")) == json.loads(shown)
    else:
        assert zanthorix.decode(content, from_format="text").decode() == shown


# ---- generated tool output --------------------------------------------------------

words = st.sampled_from(["ok", "error", "worker-1", "GET", "/api/v1/items", "200", "4096", "done", "é", "数据",
                         "x=1", "--flag", "\tindent"])
log_lines = st.builds(lambda t, lvl, msg: f"2026-12-13 10:{t // 60:02d}:{t % 60:02d} {lvl} {msg}",
                      st.integers(0, 3599), st.sampled_from(["INFO", "WARN", "ERROR"]),
                      st.lists(words, min_size=1, max_size=6).map(" ".join))
logs = st.lists(st.tuples(log_lines, st.integers(1, 30)), min_size=1, max_size=12).map(
    lambda runs: "".join((line + "\n") * n for line, n in runs))


@st.composite
def tables(draw):
    columns = draw(st.integers(2, 6))
    right = [draw(st.booleans()) for _ in range(columns)]
    rows = draw(st.lists(st.lists(st.sampled_from(["a", "root", "4096", "12:00", "x y", "é", "-rw-r--r--",
                                                   "Dec  9"]), min_size=columns, max_size=columns),
                         min_size=1, max_size=10))
    widths = [max(len(r[c]) for r in rows) + draw(st.integers(1, 3)) for c in range(columns)]
    indent = draw(st.sampled_from(["", "  "]))
    return "".join(indent + "".join(cell.rjust(w) if right[c] else cell.ljust(w)
                                    for c, (cell, w) in enumerate(zip(row, widths))).rstrip() + "\n"
                   for row in rows)


escapes = st.sampled_from(["\x1b[31m", "\x1b[01;32m", "\x1b[0m", "\x1b[K", "\x1b[2K", "\x1b[3D", "\x1b[5G",
                           "\x1b]0;title\x07", "\x1b]8;;http://x/\x1b\\", "\x1b(B", "\x1b=", "\r", "\b",
                           "\r\n", "\n", "\x07"])
escape_laden = st.lists(st.one_of(escapes, words, st.just(" "), st.just("  1% [#    ]"), st.just("100% [#####]")),
                        max_size=60).map("".join)

json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-10**6, 10**6) | st.sampled_from(["active", "platform", "x"]),
    lambda inner: st.lists(inner, max_size=6) | st.dictionaries(st.sampled_from(["id", "name", "team"]), inner,
                                                                max_size=3),
    max_leaves=30)
records = st.lists(st.fixed_dictionaries({"id": st.integers(0, 999), "name": st.sampled_from(["a", "b"]),
                                          "team": st.sampled_from(["platform", "platform-long-team-name"])}),
                   min_size=2, max_size=20)


@settings(max_examples=40, deadline=None)
@given(st.one_of(logs, tables(), escape_laden, st.tuples(tables(), logs, escape_laden).map("".join)))
def test_readable_keeps_every_line(text):
    content, account = sent(text)
    assert account["status"] in ("compressed", "unchanged")
    if account["status"] == "compressed":
        assert_readable(text, content)
        assert_exact(text, content, account)
    else:
        assert content == text


@settings(max_examples=25, deadline=None)
@given(st.one_of(json_values, records).map(lambda v: json.dumps(v, indent=2)))
def test_readable_json_reads_in_place(text):
    content, account = sent(text)
    if account["status"] == "compressed":
        assert "json_value_dict" not in account["transforms"]
        assert "__zx_dict__" not in content and "__zx_ref__" not in content
        assert_exact(text, content, account)


@settings(max_examples=25, deadline=None)
@given(escape_laden)
def test_rendering_matches_the_reference(text):
    content, account = sent("\n".join([text] * 3) + "\nend of output, long enough to be worth sending as it is\n")
    if account["status"] == "compressed":
        assert_exact("\n".join([text] * 3) + "\nend of output, long enough to be worth sending as it is\n",
                     content, account)
    assert "\x1b" not in content or account["status"] != "compressed"


# ---- the profiles side by side ----------------------------------------------------------

LOG = "".join(f"2026-12-13T10:00:{i % 60:02d}Z INFO worker-{i % 4} processed request id={7000 + i} "
              f"in {3 + i % 7}ms\n" for i in range(80))
LISTING = json.dumps([{"id": i, "owner": "platform-infrastructure-team", "region": "europe-west-1",
                       "tier": "standard-persistent-disk",
                       "note": "standard persistent disk in the primary region, replicated nightly to the backup"
                               f" region {'north' if i % 2 else 'south'}"} for i in range(30)], indent=2)


@pytest.mark.parametrize("profile, text, present, absent", [
    ("readable", LOG, [], ["log_field_fold"]),
    ("dense", LOG, ["log_field_fold"], []),
    ("readable", LISTING, ["json_minify", "json_field_fold"], ["json_value_dict"]),
    ("dense", LISTING, ["json_minify", "json_field_fold", "json_value_dict"], []),
])
def test_profiles(profile, text, present, absent):
    content, account = sent(text, profile=profile)
    for step in present:
        assert step in account["transforms"]
    for step in absent:
        assert step not in account["transforms"]
    assert_exact(text, content, account)
    if profile == "readable" and account["format"] != "json":
        assert_readable(text, content)


def test_default_profile_is_readable():
    assert sent(LOG) == sent(LOG, profile="readable")
    assert sent(LOG) != sent(LOG, profile="dense")


def test_coloured_diff_and_json_are_recognised():
    diff = ("\x1b[1mdiff --git a/x.py b/x.py\x1b[m\n\x1b[1mindex 1..2 100644\x1b[m\n\x1b[1m--- a/x.py\x1b[m\n"
            "\x1b[1m+++ b/x.py\x1b[m\n\x1b[36m@@ -1,3 +1,3 @@\x1b[m\n def f():\n\x1b[31m-    return 1\x1b[m\n"
            "\x1b[32m+    return 2\x1b[m\n" * 20)
    content, account = sent(diff)
    assert account["format"] == "git_diff"
    assert account["transforms"][0] == "terminal_render"
    assert content == render(diff)
    coloured_json = "\x1b[1;39m{\n  \x1b[0m\x1b[34;1m\"id\"\x1b[0m\x1b[1;39m:\x1b[0;39m 1\x1b[0m\x1b[1;39m\n}\x1b[0m"
    assert sent(coloured_json * 1)[1]["format"] == "json"


def test_account_names_the_steps_in_order():
    table = "".join(f"-rw-r--r--  1 root root  {40 * i:>6} Dec  9 10:01 file-{i}.txt\n" for i in range(40))
    progress = "".join(f"\rReceiving objects: {p:3d}% ({p}/100)" for p in range(101)) + ", done.\n"
    text = "\x1b[32m" + progress + "\x1b[0m" + table + "warning: same line again and again and again\n" * 20
    content, account = sent(text)
    assert account["transforms"] == ["terminal_render", "table_columns", "line_runs"]
    assert "Receiving objects: 100% (100/100), done." in content
    assert "\u27e6line above repeated 20 times in all\u27e7" in content
    assert_readable(text, content)
    assert_exact(text, content, account)

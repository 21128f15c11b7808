"""Python's allocator failing, one allocation at a time, under every public call.

CPython's test module can make the interpreter's n-th allocation from now fail
(`_testcapi.set_nomemory`). For every n in turn, a round of calls through the
module (compress, inspect, decode, compress_request, and reading their
results) either raises MemoryError or returns exactly what it returns with
memory to spare: never another exception, a wrong result or a crash. The
rounds run in a child process, so that a crash fails the test instead of
ending the run; under the sanitizer build the child also checks for leaks
and double frees on the way out.
"""

import json
import os
import subprocess
import sys

import pytest

pytest.importorskip("_testcapi")

ROUNDS = r"""
import json, sys
import _testcapi
import zanthorix

rows = [{"id": i, "name": f"service-{i % 3}", "region": "eu-west-1", "tags": ["a", "b"]} for i in range(30)]
records = json.dumps(rows)
chat = json.dumps({"model": "m", "messages": [
    {"role": "user", "content": "list them"},
    {"role": "assistant", "tool_calls": [{"id": "c1", "type": "function",
                                          "function": {"name": "ls", "arguments": "{}"}}]},
    {"role": "tool", "tool_call_id": "c1", "content": records}]})
logs = "2026-12-13T10:00:01Z INFO worker 7 handled request /api/items in 12 ms\n" * 40


def round_of_calls():
    folded = zanthorix.compress(records, format="json")
    aggressive = zanthorix.compress(logs.encode(), format="plain_text", preset="aggressive")
    request = zanthorix.compress_request(chat)
    return [folded.payload, folded.text, folded.report.raw, folded.report.warnings, folded.saved_pct(),
            aggressive.payload, aggressive.report.status,
            zanthorix.inspect(chat, format="openai_json", target_tokens=50).raw,
            zanthorix.decode(folded.payload),
            request.payload, request.report, request.as_dict()]


# Two sweeps: the first in a fresh process, so that it also fails the
# allocations of what the module makes on first use (a class, an exception
# class); the second once all that is made and the interpreter's free lists
# are full, which shifts which allocation each call makes. The results of the
# rounds that ran through are compared at the end.
results = set()
outcomes = {"ok": 0, "MemoryError": 0}


def sweep():
    last_failure = 0
    n = 0
    # Past the last allocation a round makes, no failure comes: 200 clean
    # rounds in a row after the last MemoryError end the sweep.
    while n < last_failure + 200:
        n += 1
        _testcapi.set_nomemory(n, n + 1)
        try:
            got = round_of_calls()
        except MemoryError:
            outcome = "MemoryError"
        except BaseException as error:
            outcome = f"{type(error).__name__}: {error}"
        else:
            outcome = "ok"
        finally:
            _testcapi.remove_mem_hooks()
        if outcome == "ok":
            results.add(repr(got))
        if outcome == "MemoryError":
            last_failure = n
        if outcome not in outcomes:
            sys.exit(f"allocation {n} failing: {outcome}")
        outcomes[outcome] += 1


sweep()
sweep()
if results != {repr(round_of_calls())}:
    sys.exit("a round that ran through returned something else")
print(json.dumps(outcomes))
"""


def test_each_failing_allocation_raises_memory_error_or_changes_nothing():
    result = subprocess.run([sys.executable, "-c", ROUNDS], capture_output=True, text=True, env=os.environ,
                            timeout=600)
    assert result.returncode == 0, result.stderr[-3000:]
    outcomes = json.loads(result.stdout.strip().splitlines()[-1])
    # The sweep reached allocations that fail the round, and went past them.
    assert outcomes["MemoryError"] > 100 and outcomes["ok"] >= 400, outcomes

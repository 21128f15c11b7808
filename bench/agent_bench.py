"""Agent request benchmark: `compress_request` on realistic agent transcripts.

    python bench/agent_bench.py [--transcripts N] [--turns N] [--repeat N]

The corpus is built at run time from what this machine holds: JSON data files
shipped by Debian and PyPI packages, the system's logs, this repository's own
`git log -p`, and real command output (`ls -la`, `ps`, `dpkg -l`). Each
transcript is an agent loop: a system prompt, tool definitions, a user task,
then per turn an assistant tool call and its (truncated) result; every turn
re-sends the whole transcript, as agents do. Figures:

- savings: the median, over every request of every transcript in all three
  APIs, of the whole body's o200k_base savings; beside it the same bodies
  through `compress(format="openai_json" | "anthropic_json")`.
- time: a cold `compress_request` (nothing memoized) of each transcript's
  last request as a ratio to one tiktoken count of the same body (bar <= 1.0).
- replay: a 20-turn transcript compressed once cold and again with the memo
  warm, the second as a ratio to the first (bar <= 0.1).
- real output: commands run here the way an agent runs them, colour forced
  and progress shown (git log -p, git diff, pytest, ls, grep, git clone
  --progress), tables (ps aux, df -h, dpkg -l) and a traceback, each the one
  tool result of a request: the request's tokens before, under the readable
  and the dense profile, and a cold call's time as a ratio to one tiktoken
  count of the body (bar <= 1.0). The readable total over the coloured and
  progress outputs must shrink by at least 35%, and no request may grow.
- profiles: the savings above under `readable` and `dense`, beside "today":
  each tool result compressed as before the text steps (the pipeline on the
  raw text under its detected format, adopted when it decodes back and
  saves), emulated with `compress`.

A cold call runs in a fresh process (timed inside it, after a warm-up call on
an unrelated body has built the tokenizer), so that nothing is memoized.
"""

import argparse
import glob
import importlib.metadata
import json
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import os
import shutil

import zanthorix
from timing import best_seconds

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import peers  # noqa: E402

MAX_RESULT = 12_000  # agents cap what a tool may return

COLD_CALL = """
import json, sys, time, zanthorix
body = open(sys.argv[1], "rb").read()
# The warm-up takes every step once (rendering, tables, runs, JSON), on
# text unrelated to the body, so that one-time set-up is not timed.
listing = "".join("-rw-r--r--  1 nobody  nogroup  %5d Jan  1 00:00 w" % i + chr(10) for i in range(30))
warm = [chr(27) + "[1mwarm-up" + chr(13) + listing + "same" + chr(10) * 3, json.dumps([{"w": 1}, {"w": 2}])]
zanthorix.compress_request(json.dumps({"messages": [{"role": "tool", "tool_call_id": str(i), "content": text}
                                                    for i, text in enumerate(warm)]}), min_tokens=0)
start = time.perf_counter()
zanthorix.compress_request(body, profile=sys.argv[2])
print(time.perf_counter() - start)
"""


def clip(text, limit=MAX_RESULT):
    if len(text) <= limit:
        return text
    cut = text.rfind("\n", 0, limit)
    return text[: cut if cut > 0 else limit]


def command(*argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=30, cwd=ROOT).stdout
    except (OSError, subprocess.SubprocessError):
        return ""


def json_files():
    """Data files: Debian's and PyPI packages' JSON, pretty-printed as an API would return them."""
    paths = sorted(glob.glob("/usr/share/**/*.json", recursive=True))
    paths += sorted(glob.glob(str(pathlib.Path(json.__file__).parents[1] / "site-packages/**/*.json"), recursive=True))
    paths += sorted(glob.glob(sys.prefix + "/lib/python3*/site-packages/**/*.json", recursive=True))
    out = []
    for path in paths:
        try:
            value = json.loads(pathlib.Path(path).read_text())
        except (OSError, ValueError):
            continue
        text = json.dumps(value, indent=2)
        if 2_000 <= len(text) <= MAX_RESULT:
            out.append(("read_json", text))
    return out


def package_listing():
    rows = [{"name": d.metadata["Name"], "version": d.version, "summary": d.metadata.get("Summary") or "",
             "requires_python": d.metadata.get("Requires-Python") or ""}
            for d in importlib.metadata.distributions()]
    rows.sort(key=lambda r: r["name"].lower())
    return [("list_packages", json.dumps({"packages": rows[i:i + 40]}, indent=2)) for i in range(0, len(rows), 40)]


def debian_packages():
    out = command("dpkg-query", "-W", "-f", "${Package}\\t${Version}\\t${Architecture}\\t${Installed-Size}\\n")
    rows = [dict(zip(["package", "version", "architecture", "installed_size_kb"], line.split("\t")))
            for line in out.splitlines() if line.count("\t") == 3]
    return [("query_packages", json.dumps(rows[i:i + 60], indent=2)) for i in range(0, len(rows), 60)]


def logs():
    out = []
    for path in ["/var/log/dpkg.log", "/var/log/alternatives.log", "/var/log/apt/history.log",
                 "/var/log/apt/term.log", "/var/log/fontconfig.log"]:
        try:
            text = pathlib.Path(path).read_text(errors="replace")
        except OSError:
            continue
        lines = text.splitlines(True)
        for i in range(0, len(lines), 120):
            chunk = "".join(lines[i:i + 120])
            if len(chunk) > 1_000:
                out.append(("read_log", clip(chunk)))
    return out


def git_diffs():
    out = []
    for sha in command("git", "log", "--format=%H", "-n", "60").split():
        text = command("git", "show", "--stat", "-p", sha)
        if len(text) > 1_000:
            out.append(("git_show", clip(text)))
    return out


def command_outputs():
    runs = [("ls -la /usr/lib", ["ls", "-la", "/usr/lib"]), ("ls -la /usr/bin", ["ls", "-la", "/usr/bin"]),
            ("ps aux", ["ps", "aux"]), ("dpkg -l", ["dpkg", "-l"]), ("ls -laR core", ["ls", "-laR", "core"]),
            ("git log", ["git", "log", "-n", "80", "--stat"])]
    return [("run_shell", clip(text)) for _, argv in runs if len(text := command(*argv)) > 500]


def corpus():
    pools = [json_files(), package_listing(), debian_packages(), logs(), git_diffs(), command_outputs()]
    return [pool for pool in pools if pool]


SYSTEM = ("You are a coding and operations agent working in a Debian container. Use the tools to inspect the "
          "system before you answer; quote file paths and versions exactly; never guess at command output. "
          "When a tool fails, explain why and try another approach. Keep answers short.")
TOOL_NAMES = ["read_json", "list_packages", "query_packages", "read_log", "git_show", "run_shell"]


def transcript(rng, pools, turns):
    """A list of (tool name, arguments, result) for one agent run."""
    steps = []
    for turn in range(turns):
        pool = pools[rng.randrange(len(pools))]
        name, result = pool[rng.randrange(len(pool))]
        steps.append((name, json.dumps({"step": turn}), result))
    return steps


def openai_chat(steps):
    messages = [{"role": "system", "content": SYSTEM}, {"role": "user", "content": "Audit this machine."}]
    for i, (name, args, result) in enumerate(steps):
        messages.append({"role": "assistant", "content": None, "tool_calls": [
            {"id": f"call_{i}", "type": "function", "function": {"name": name, "arguments": args}}]})
        messages.append({"role": "tool", "tool_call_id": f"call_{i}", "content": result})
    tools = [{"type": "function", "function": {"name": n, "description": f"the {n} tool",
                                               "parameters": {"type": "object", "properties": {}}}}
             for n in TOOL_NAMES]
    return json.dumps({"model": "gpt-4o", "messages": messages, "tools": tools}, separators=(",", ":")).encode()


def openai_responses(steps):
    items = [{"role": "user", "content": "Audit this machine."}]
    for i, (name, args, result) in enumerate(steps):
        items.append({"type": "function_call", "call_id": f"fc_{i}", "name": name, "arguments": args})
        items.append({"type": "function_call_output", "call_id": f"fc_{i}", "output": result})
    tools = [{"type": "function", "name": n, "parameters": {"type": "object", "properties": {}}} for n in TOOL_NAMES]
    return json.dumps({"model": "gpt-4o", "instructions": SYSTEM, "input": items, "tools": tools},
                      separators=(",", ":")).encode()


def anthropic(steps):
    messages = [{"role": "user", "content": "Audit this machine."}]
    for i, (name, args, result) in enumerate(steps):
        messages.append({"role": "assistant", "content": [
            {"type": "tool_use", "id": f"toolu_{i}", "name": name, "input": json.loads(args)}]})
        messages.append({"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": f"toolu_{i}", "content": result}]})
    tools = [{"name": n, "description": f"the {n} tool", "input_schema": {"type": "object", "properties": {}}}
             for n in TOOL_NAMES]
    return json.dumps({"model": "claude-sonnet-4-5", "max_tokens": 1024, "system": SYSTEM, "messages": messages,
                       "tools": tools}, separators=(",", ":")).encode()


APIS = {"openai_chat": (openai_chat, "openai_json"), "openai_responses": (openai_responses, None),
        "anthropic": (anthropic, "anthropic_json")}


def cold_seconds(body, repeat, profile="readable"):
    """The best in-process time of a call in `repeat` fresh processes."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        f.write(body)
        f.flush()
        return min(float(subprocess.run([sys.executable, "-c", COLD_CALL, f.name, profile], capture_output=True,
                                        text=True, check=True).stdout) for _ in range(repeat))


# ---- real output, as an agent captures it -------------------------------------------

FAILING_TEST = """
import json

def load(text):
    return json.loads(text)

def settings():
    return load("{'debug': true}")

def test_settings_load():
    assert settings()["debug"]

def test_passes():
    assert 1 + 1 == 2
"""

TRACEBACK = """
import json, pathlib
def read_config(path):
    return json.loads(pathlib.Path(path).read_text())
def start(path):
    return read_config(path)["server"]["port"]
start(__file__.replace(".py", ".json"))
"""


def shell(argv, cwd=ROOT, env=None, stderr=False):
    try:
        done = subprocess.run(argv, capture_output=True, timeout=120, cwd=cwd, env=env)
    except (OSError, subprocess.SubprocessError):
        return ""
    out = (done.stderr if stderr else done.stdout) + (b"" if stderr else done.stderr)
    return out.decode("utf-8", "replace")


def real_outputs():
    """(label, kind, text): kind "colour", "progress", "table" or "plain"."""
    venv_python = str(ROOT / ".venv" / "bin" / "python")
    python = venv_python if os.path.exists(venv_python) else sys.executable
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="zx-agent-bench-"))
    try:
        (tmp / "test_config.py").write_text(FAILING_TEST)
        (tmp / "crash.py").write_text(TRACEBACK)
        (tmp / "crash.json").write_text('{"server": {"host": "localhost"}}')
        colour = {**os.environ, "FORCE_COLOR": "1"}
        runs = [
            ("git log -p (colour)", "colour", shell(["git", "-c", "color.ui=always", "log", "-p", "-5"])),
            ("git diff (colour)", "colour", shell(["git", "-c", "color.ui=always", "diff", "HEAD~4", "HEAD"])),
            ("git log --stat (colour)", "colour", shell(["git", "-c", "color.ui=always", "log", "--stat", "-8"])),
            ("pytest -v (colour)", "colour", shell([python, "-m", "pytest", "-v", "--color=yes", "-p", "no:cacheprovider",
                                                    str(tmp / "test_config.py")], cwd=tmp, env=colour)),
            ("ls -la /usr/lib (colour)", "colour", shell(["ls", "--color=always", "-la", "/usr/lib"])),
            ("ls -la /usr/bin (colour)", "colour", shell(["ls", "--color=always", "-la", "/usr/bin"])),
            ("grep -rn (colour)", "colour", shell(["grep", "--color=always", "-rn", "Result<", "core/src"])),
            ("git clone --progress", "progress", clone_progress(tmp)),
            ("ps aux", "table", shell(["ps", "aux"])),
            ("df -h", "table", shell(["df", "-h"])),
            ("dpkg -l", "table", shell(["dpkg", "-l"])),
            ("python traceback", "plain", shell([python, str(tmp / "crash.py")], cwd=tmp)),
        ]
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return [(label, kind, clip(text)) for label, kind, text in runs if len(text) > 200]


def clone_progress(tmp):
    """A clone that shows its progress as a terminal would get it: frames joined by carriage returns."""
    return shell(["git", "clone", "--progress", "--no-local", str(ROOT), str(tmp / "clone")], cwd=tmp, stderr=True)


def one_result_request(name, text):
    return openai_chat([(name, "{}", text)])


TODAY = {}


def today_result(text):
    """A tool result as compress_request left it before the text steps: the pipeline on the raw text."""
    if text in TODAY:
        return TODAY[text]
    literal = json.dumps(text)
    out_text = text
    if len(ENC[0].encode(literal, allowed_special="all")) >= 64:
        fmt = "plain_text"
        if text.strip()[:1] in ("[", "{"):
            try:
                json.loads(text)
                fmt = "json"
            except ValueError:
                pass
        if fmt == "plain_text" and ("\ndiff --git " in "\n" + text or "\n+++ " in text):
            fmt = "git_diff"
        out = zanthorix.compress(text, format=fmt).text
        try:
            back = (json.loads(zanthorix.decode(out, from_format="json")) == json.loads(text) if fmt == "json"
                    else zanthorix.decode(out, from_format="text").decode() == text)
        except zanthorix.ZanthorixError:
            back = False
        saves = len(ENC[0].encode(json.dumps(out), allowed_special="all")) < len(
            ENC[0].encode(literal, allowed_special="all"))
        if back and saves:
            out_text = out
    TODAY[text] = out_text
    return out_text


def today(steps):
    return openai_chat([(name, args, today_result(result)) for name, args, result in steps])


ENC = []


def count(body):
    return len(ENC[0].encode(body.decode(), allowed_special="all"))


def real_output_table(repeat):
    outputs = real_outputs()
    print(f"\n{'real output':<26}{'kind':>9}{'before':>8}{'readable':>10}{'dense':>8}{'saved':>8}"
          f"{'cold ms':>9}{'tiktoken ms':>13}{'ratio':>8}")
    totals = {}
    grew = []
    ratios = []
    for label, kind, text in outputs:
        body = one_result_request("run_shell", text)
        before = count(body)
        readable = zanthorix.compress_request(body, profile="readable").report["tokens_after"]
        dense = zanthorix.compress_request(body, profile="dense").report["tokens_after"]
        decoded = body.decode()
        reference = best_seconds(lambda: ENC[0].encode(decoded, allowed_special="all"), repeat)
        cold = cold_seconds(body, repeat)
        ratios.append(cold / reference)
        t = totals.setdefault(kind, [0, 0, 0])
        t[0] += before
        t[1] += readable
        t[2] += dense
        if readable > before or dense > before:
            grew.append(label)
        print(f"{label:<26}{kind:>9}{before:>8}{readable:>10}{dense:>8}{1 - readable / before:>8.1%}"
              f"{cold * 1e3:>9.2f}{reference * 1e3:>13.2f}{cold / reference:>7.2f}x")
    for kind, (before, readable, dense) in totals.items():
        print(f"{'all ' + kind:<26}{'':>9}{before:>8}{readable:>10}{dense:>8}{1 - readable / before:>8.1%}")
    cp = [sum(totals.get(k, [0, 0, 0])[i] for k in ("colour", "progress")) for i in range(3)]
    if cp[0]:
        print(f"coloured and progress outputs: readable saves {1 - cp[1] / cp[0]:.1%} of all their tokens "
              f"(goal >= 35%), dense {1 - cp[2] / cp[0]:.1%}")
    print(f"requests that grew: {grew or 'none'}; time ratio median {statistics.median(ratios):.2f}x, "
          f"max {max(ratios):.2f}x (bar <= 1.0x)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--transcripts", type=int, default=12)
    parser.add_argument("--turns", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    pools = corpus()
    rng = random.Random(7)
    runs = [transcript(rng, pools, args.turns) for _ in range(args.transcripts)]
    print(f"corpus: {sum(len(p) for p in pools)} tool results in {len(pools)} kinds; "
          f"{args.transcripts} transcripts of {args.turns} turns in 3 APIs")

    ENC.append(peers.o200k_reference())
    for profile in ("readable", "dense"):
        print(f"\nprofile {profile}")
        print(f"{'api':<18}{'requests':>9}{'median saved':>14}{'min':>8}{'max':>8}{'chat path':>11}")
        everything = []
        for api, (build, chat_format) in APIS.items():
            savings, chat_savings = [], []
            for steps in runs:
                for turn in range(1, len(steps) + 1):
                    body = build(steps[:turn])
                    savings.append(zanthorix.compress_request(body, api=api, profile=profile).report["savings_ratio"])
                    if chat_format and turn == len(steps):
                        chat_savings.append(zanthorix.compress(body, format=chat_format).report.savings_ratio)
            everything += savings
            chat = f"{statistics.median(chat_savings):>10.1%}" if chat_savings else f"{'-':>10}"
            print(f"{api:<18}{len(savings):>9}{statistics.median(savings):>13.1%}{min(savings):>8.1%}"
                  f"{max(savings):>8.1%} {chat}")
        print(f"{'all':<18}{len(everything):>9}{statistics.median(everything):>13.1%}   (goal >= 25%)")
    today_savings = []
    for steps in runs:
        for turn in range(1, len(steps) + 1):
            body = openai_chat(steps[:turn])
            today_savings.append(1 - count(today(steps[:turn])) / count(body))
    print(f"{'today (openai_chat)':<18}{len(today_savings):>9}{statistics.median(today_savings):>13.1%}"
          f"{min(today_savings):>8.1%}{max(today_savings):>8.1%}")

    real_output_table(args.repeat)

    enc = ENC[0]
    print(f"\n{'time (last request)':<22}{'KB':>7}{'cold ms':>9}{'tiktoken ms':>13}{'ratio':>8}")
    ratios = []
    for api, (build, _) in APIS.items():
        for steps in runs[:4]:
            body = build(steps)
            text = body.decode()
            enc.encode(text, allowed_special="all")
            reference = best_seconds(lambda: enc.encode(text, allowed_special="all"), args.repeat)
            cold = cold_seconds(body, args.repeat)
            ratios.append(cold / reference)
            print(f"{api:<22}{len(body) / 1024:>7.0f}{cold * 1e3:>9.2f}{reference * 1e3:>13.2f}{cold / reference:>7.2f}x")
    print(f"median ratio {statistics.median(ratios):.2f}x (bar <= 1.0x)")

    steps = transcript(random.Random(20), pools, 20)
    body = openai_chat(steps)
    first = cold_seconds(body, args.repeat)
    zanthorix.compress_request(body)
    warm = best_seconds(lambda: zanthorix.compress_request(body), args.repeat)
    print(f"\nreplay of a 20-turn transcript ({len(body) / 1024:.0f} KB): first pass {first * 1e3:.2f} ms, "
          f"memo warm {warm * 1e3:.2f} ms, ratio {warm / first:.3f}x (bar <= 0.1x)")


if __name__ == "__main__":
    main()

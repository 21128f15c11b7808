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

import zanthorix
from timing import best_seconds

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import peers  # noqa: E402

MAX_RESULT = 12_000  # agents cap what a tool may return

COLD_CALL = """
import sys, time, zanthorix
body = open(sys.argv[1], "rb").read()
zanthorix.compress_request(b'{"messages":[{"role":"tool","tool_call_id":"w","content":"warm-up"}]}')
start = time.perf_counter()
zanthorix.compress_request(body)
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


def cold_seconds(body, repeat):
    """The best in-process time of a call in `repeat` fresh processes."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        f.write(body)
        f.flush()
        return min(float(subprocess.run([sys.executable, "-c", COLD_CALL, f.name], capture_output=True, text=True,
                                        check=True).stdout) for _ in range(repeat))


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

    print(f"\n{'api':<18}{'requests':>9}{'median saved':>14}{'min':>8}{'max':>8}{'chat path':>11}")
    everything = []
    for api, (build, chat_format) in APIS.items():
        savings, chat_savings = [], []
        for steps in runs:
            for turn in range(1, len(steps) + 1):
                body = build(steps[:turn])
                savings.append(zanthorix.compress_request(body, api=api).report["savings_ratio"])
                if chat_format and turn == len(steps):
                    chat_savings.append(zanthorix.compress(body, format=chat_format).report.savings_ratio)
        everything += savings
        chat = f"{statistics.median(chat_savings):>10.1%}" if chat_savings else f"{'-':>10}"
        print(f"{api:<18}{len(savings):>9}{statistics.median(savings):>13.1%}{min(savings):>8.1%}"
              f"{max(savings):>8.1%} {chat}")
    print(f"{'all':<18}{len(everything):>9}{statistics.median(everything):>13.1%}   (goal >= 25%)")

    enc = peers.o200k_reference()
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

"""A corpus of real payloads built from public data on a Debian machine: the
ISO code tables of iso-codes, CMake's data files, an API page from
python3-wadllib's fixtures, the package manager's logs, command output and
this repository's own history. Sources missing on a machine are skipped.

    corpus() -> list of Payload
"""

from __future__ import annotations

import dataclasses
import json
import pathlib
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[1]
LIMIT = 256 * 1024  # bytes per payload: the size of a large tool result


@dataclasses.dataclass(frozen=True)
class Payload:
    kind: str       # what a user would call it
    source: str     # where it came from
    format: str     # the format to declare
    data: bytes


def _file(path: str) -> bytes | None:
    p = pathlib.Path(path)
    return p.read_bytes() if p.is_file() else None


def _command(*argv: str, cwd: pathlib.Path | None = None) -> bytes | None:
    try:
        r = subprocess.run(argv, capture_output=True, timeout=60, cwd=cwd)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return r.stdout if r.returncode == 0 and r.stdout else None


def _lines(data: bytes | None, limit: int = LIMIT) -> bytes | None:
    """The first whole lines of `data` that fit in `limit` bytes."""
    if data is None:
        return None
    if len(data) <= limit:
        return data
    cut = data.rfind(b"\n", 0, limit)
    return data[: cut + 1]


def _json_records(path: str, key: str | None = None, limit: int = LIMIT) -> bytes | None:
    """A JSON array of records from `path` (under `key`), pretty-printed as
    an API would send it, trimmed to whole records within `limit` bytes."""
    raw = _file(path)
    if raw is None:
        return None
    value = json.loads(raw)
    records = value[key] if key else value
    out = []
    for record in records:
        out.append(record)
        if len(json.dumps(out, indent=2, ensure_ascii=False).encode()) > limit:
            out.pop()
            break
    return json.dumps(out, indent=2, ensure_ascii=False).encode()


def _chat(api: str, tool_text: bytes | None) -> bytes | None:
    """A chat request whose last turn carries `tool_text` as a tool result."""
    if tool_text is None:
        return None
    text = tool_text.decode()
    if api == "openai":
        body = {"model": "gpt-4o", "messages": [
            {"role": "system", "content": "You are a release assistant. Answer from the tool results."},
            {"role": "user", "content": "Which currencies are still in use?"},
            {"role": "assistant", "content": None, "tool_calls": [
                {"id": "call_1", "type": "function", "function": {"name": "currencies", "arguments": "{}"}}]},
            {"role": "tool", "tool_call_id": "call_1", "content": text}]}
    else:
        body = {"model": "claude-sonnet-4-5", "max_tokens": 1024,
                "system": "You are a release assistant. Answer from the tool results.", "messages": [
                    {"role": "user", "content": "Which currencies are still in use?"},
                    {"role": "assistant", "content": [
                        {"type": "tool_use", "id": "toolu_1", "name": "currencies", "input": {}}]},
                    {"role": "user", "content": [
                        {"type": "tool_result", "tool_use_id": "toolu_1", "content": text}]}]}
    return json.dumps(body, indent=2).encode()


def corpus() -> list[Payload]:
    iso = "/usr/share/iso-codes/json"
    flags = "/usr/share/cmake-3.25/Templates/MSBuild/FlagTables/v143_CL.json"
    currencies = _json_records(f"{iso}/iso_4217.json", "4217", limit=32 * 1024)
    candidates = [
        ("API listing", "python3-wadllib fixture personset.json (Launchpad people)", "json",
         _file("/usr/lib/python3/dist-packages/wadllib/tests/data/personset.json")),
        ("Records", "iso-codes ISO 3166-1 (countries)", "json", _json_records(f"{iso}/iso_3166-1.json", "3166-1")),
        ("Records", "iso-codes ISO 639-3 (languages)", "json", _json_records(f"{iso}/iso_639-3.json", "639-3")),
        ("Records", "iso-codes ISO 4217 (currencies)", "json", currencies),
        ("Config table", "CMake MSBuild flag table v143_CL", "json", _json_records(flags)),
        ("JSON Schema", "CMake presets schema", "json", _file("/usr/share/cmake-3.25/Help/manual/presets/schema.json")),
        ("Log", "/var/log/dpkg.log", "plain_text", _lines(_file("/var/log/dpkg.log"))),
        ("Log", "/var/log/apt/term.log", "plain_text", _lines(_file("/var/log/apt/term.log"))),
        ("Log", "/var/log/alternatives.log", "plain_text", _lines(_file("/var/log/alternatives.log"))),
        ("Command output", "dpkg -l", "command_output", _lines(_command("dpkg", "-l"))),
        ("Command output", "ls -l /usr/bin", "command_output", _lines(_command("ls", "-l", "/usr/bin"))),
        ("Git diff", "git log -p -15 of this repository", "git_diff",
         _lines(_command("git", "log", "-p", "-15", "--no-color", cwd=ROOT))),
        ("Chat request", "OpenAI request, currencies as a tool result", "openai_json", _chat("openai", currencies)),
        ("Chat request", "Anthropic request, currencies as a tool result", "anthropic_json",
         _chat("anthropic", currencies)),
    ]
    return [Payload(kind, source, fmt, data) for kind, source, fmt, data in candidates if data]

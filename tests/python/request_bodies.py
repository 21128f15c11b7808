"""Agent transcripts as the official clients send them.

Each helper drives a real client (openai or anthropic) through an httpx
MockTransport that records the body the client would send and answers with a
minimal reply; nothing leaves the process. The tool results are realistic
texts built from what this machine has: installed package metadata, command
output, a unified diff and a service log.
"""

import difflib
import importlib.metadata
import json
import subprocess

try:  # the clients' HTTP library: httpx2 in their newer releases, httpx before
    import httpx2 as httpx
except ImportError:
    import httpx

CHAT_REPLY = {"id": "chatcmpl-1", "object": "chat.completion", "created": 0, "model": "gpt-4o",
              "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}]}
RESPONSES_REPLY = {"id": "resp_1", "object": "response", "created_at": 0, "model": "gpt-4o", "status": "completed",
                   "output": [], "parallel_tool_calls": True, "tool_choice": "auto", "tools": []}
ANTHROPIC_REPLY = {"id": "msg_1", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5",
                   "content": [{"type": "text", "text": "ok"}], "stop_reason": "end_turn", "stop_sequence": None,
                   "usage": {"input_tokens": 1, "output_tokens": 1}}


class Recorder:
    """An httpx client whose transport keeps every request body."""

    def __init__(self, reply):
        self.bodies = []
        self._reply = reply
        self.client = httpx.Client(transport=httpx.MockTransport(self._handle))

    def _handle(self, request):
        self.bodies.append(request.content)
        return httpx.Response(200, json=self._reply)


def package_listing(limit=40):
    """Installed distributions as an API tool would list them."""
    rows = []
    for dist in sorted(importlib.metadata.distributions(), key=lambda d: d.metadata["Name"].lower())[:limit]:
        rows.append({"name": dist.metadata["Name"], "version": dist.version,
                     "summary": dist.metadata.get("Summary") or "", "requires_python":
                     dist.metadata.get("Requires-Python") or "", "license": dist.metadata.get("License") or ""})
    return json.dumps({"count": len(rows), "packages": rows}, indent=2)


def directory_listing():
    return subprocess.run(["ls", "-la", "/usr/lib"], capture_output=True, text=True, check=True).stdout


def service_log(lines=120):
    out = []
    for i in range(lines):
        level = "WARN" if i % 17 == 0 else "INFO"
        out.append(f"2025-03-04T12:{i // 60:02d}:{i % 60:02d}.{i * 37 % 1000:03d}Z {level} api-gateway "
                   f"request_id=req-{9000 + i} method=GET path=/v1/items/{i * 7 % 50} status=200 "
                   f"latency_ms={(i * 13) % 97 + 3} upstream=items-{i % 3}")
    return "\n".join(out) + "\n"


def source_diff():
    before = [f"def handler_{i}(request):\n    return respond(request, code={i})\n" for i in range(30)]
    after = list(before)
    after[5] = "def handler_5(request):\n    return respond(request, code=500)\n"
    after[21] = "def handler_21(request):\n    log(request)\n    return respond(request, code=21)\n"
    return "".join(difflib.unified_diff("".join(before).splitlines(True), "".join(after).splitlines(True),
                                        "a/handlers.py", "b/handlers.py"))


TOOL_OUTPUTS = [
    ("list_packages", package_listing),
    ("run_shell", directory_listing),
    ("read_log", service_log),
    ("git_diff", source_diff),
]

FUNCTION_TOOLS = [{"type": "function", "function": {"name": name, "description": f"the {name} tool",
                                                     "parameters": {"type": "object", "properties": {}}}}
                  for name, _ in TOOL_OUTPUTS]


def openai_chat_turns(turns=len(TOOL_OUTPUTS)):
    """The bodies an OpenAI Chat agent sends: one per turn, each re-sending the transcript."""
    import openai

    recorder = Recorder(CHAT_REPLY)
    client = openai.OpenAI(api_key="sk-test", base_url="http://127.0.0.1:9/v1", http_client=recorder.client,
                           max_retries=0)
    messages = [{"role": "system", "content": "You are an operations agent. Use the tools."},
                {"role": "user", "content": "What is installed, and is the gateway healthy?"}]
    for turn in range(turns):
        name, make = TOOL_OUTPUTS[turn % len(TOOL_OUTPUTS)]
        call_id = f"call_{turn}"
        messages.append({"role": "assistant", "content": None, "tool_calls": [
            {"id": call_id, "type": "function", "function": {"name": name, "arguments": "{}"}}]})
        messages.append({"role": "tool", "tool_call_id": call_id, "content": make()})
        client.chat.completions.create(model="gpt-4o", messages=messages, tools=FUNCTION_TOOLS, temperature=0.2)
    return recorder.bodies


def openai_responses_body():
    import openai

    recorder = Recorder(RESPONSES_REPLY)
    client = openai.OpenAI(api_key="sk-test", base_url="http://127.0.0.1:9/v1", http_client=recorder.client,
                           max_retries=0)
    items = [{"role": "user", "content": "Check the gateway."}]
    for turn, (name, make) in enumerate(TOOL_OUTPUTS):
        items.append({"type": "function_call", "call_id": f"fc_{turn}", "name": name, "arguments": "{}"})
        items.append({"type": "function_call_output", "call_id": f"fc_{turn}", "output": make()})
    tools = [{"type": "function", "name": name, "parameters": {"type": "object", "properties": {}}}
             for name, _ in TOOL_OUTPUTS]
    try:
        client.responses.create(model="gpt-4o", input=items, tools=tools, instructions="Be brief.")
    except Exception:  # the reply is minimal; only the request matters
        pass
    return recorder.bodies[-1]


def anthropic_body(as_blocks=False):
    import anthropic

    recorder = Recorder(ANTHROPIC_REPLY)
    client = anthropic.Anthropic(api_key="sk-ant-test", base_url="http://127.0.0.1:9", http_client=recorder.client,
                                 max_retries=0)
    messages = [{"role": "user", "content": "What is installed, and is the gateway healthy?"}]
    for turn, (name, make) in enumerate(TOOL_OUTPUTS):
        tool_id = f"toolu_{turn}"
        messages.append({"role": "assistant", "content": [{"type": "text", "text": "Checking."},
                                                          {"type": "tool_use", "id": tool_id, "name": name,
                                                           "input": {}}]})
        content = [{"type": "text", "text": make()}] if as_blocks else make()
        messages.append({"role": "user", "content": [{"type": "tool_result", "tool_use_id": tool_id,
                                                      "content": content}]})
    tools = [{"name": name, "description": f"the {name} tool", "input_schema": {"type": "object", "properties": {}}}
             for name, _ in TOOL_OUTPUTS]
    try:
        client.messages.create(model="claude-sonnet-4-5", max_tokens=512, system="You are an operations agent.",
                               messages=messages, tools=tools)
    except Exception:
        pass
    return recorder.bodies[-1]

"""A fake of the OpenAI and Anthropic HTTP APIs on a loopback port, for the
guide's recipes and the client tests: it records every request and answers
with a canned response in the shape of the API that was called.

    with FakeLLM() as fake:
        fake.url            # "http://127.0.0.1:PORT"
        fake.requests       # [(method, path, headers, body bytes), ...]
"""

from __future__ import annotations

import http.server
import json
import re
import threading

OPENAI_CHAT = {
    "id": "chatcmpl-1", "object": "chat.completion", "created": 1700000000, "model": "gpt-4o",
    "choices": [{"index": 0, "finish_reason": "stop",
                 "message": {"role": "assistant", "content": "Three records: a, b and c."}}],
    "usage": {"prompt_tokens": 10, "completion_tokens": 8, "total_tokens": 18},
}
ANTHROPIC_MESSAGE = {
    "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5",
    "content": [{"type": "text", "text": "Three records: a, b and c."}],
    "stop_reason": "end_turn", "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 8},
}
OPENAI_RESPONSE = {
    "id": "resp_1", "object": "response", "created_at": 1700000000, "model": "gpt-4o", "status": "completed",
    "output": [{"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": "Three records: a, b and c.", "annotations": []}]}],
    "parallel_tool_calls": True, "tool_choice": "auto", "tools": [],
    "usage": {"input_tokens": 10, "output_tokens": 8, "total_tokens": 18,
              "input_tokens_details": {"cached_tokens": 0}, "output_tokens_details": {"reasoning_tokens": 0}},
}
ANSWERS = {"/v1/chat/completions": OPENAI_CHAT, "/chat/completions": OPENAI_CHAT,
           "/v1/messages": ANTHROPIC_MESSAGE, "/v1/responses": OPENAI_RESPONSE, "/responses": OPENAI_RESPONSE}


# A model that reads cut tool results. Given the zanthorix_recall tool and a
# tool result with a recall note, it first calls the tool with the note's id
# and, as the pattern, the first "quoted" text of the last user message (else
# "error"); given the tool's answer, it replies with the first numbered line
# of it that matches.
RECALL_NOTE = re.compile(r"\u27e6[^\n]* omitted \([^\n]*\); zanthorix_recall id=([0-9a-f]{12,64})\u27e7")
RECALL_CALL_ID = "call_recall_1"


def _text_of(content: object) -> str:
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "\n".join(_text_of(b.get("text", b.get("content", ""))) for b in content if isinstance(b, dict))
    return ""


def _wanted(user_texts: list[str]) -> str:
    quoted = re.search(r'"([^"]+)"', user_texts[-1]) if user_texts else None
    return quoted.group(1) if quoted else "error"


def _found_line(answer: str, pattern: str) -> str:
    for line in answer.split("\n"):
        number, tab, text = line.partition("\t")
        if tab and number.isdigit() and pattern.lower() in text.lower():
            return text
    return "nothing"


def recalling_answer(path: str, request: dict) -> dict | None:
    """The reply of the recalling model, or None when the request is no recall case."""
    if path.endswith("/chat/completions"):
        tools = [t.get("function", {}).get("name") for t in request.get("tools", [])]
        messages = request.get("messages", [])
        users = [_text_of(m.get("content")) for m in messages if m.get("role") == "user"]
        results = [m for m in messages if m.get("role") == "tool"]
        reply = dict(OPENAI_CHAT)
        if results and results[-1].get("tool_call_id") == RECALL_CALL_ID:
            found = _found_line(_text_of(results[-1].get("content")), _wanted(users))
            reply["choices"] = [{"index": 0, "finish_reason": "stop",
                                 "message": {"role": "assistant", "content": f"Found it: {found}"}}]
            return reply
        note = next((RECALL_NOTE.search(_text_of(m.get("content"))) for m in results
                     if RECALL_NOTE.search(_text_of(m.get("content")))), None)
        if "zanthorix_recall" not in tools or note is None:
            return None
        call = {"id": RECALL_CALL_ID, "type": "function", "function": {
            "name": "zanthorix_recall", "arguments": json.dumps({"id": note.group(1), "pattern": _wanted(users)})}}
        reply["choices"] = [{"index": 0, "finish_reason": "tool_calls",
                             "message": {"role": "assistant", "content": None, "tool_calls": [call]}}]
        return reply
    if path.endswith("/messages"):
        tools = [t.get("name") for t in request.get("tools", [])]
        messages = request.get("messages", [])
        blocks = [b for m in messages if isinstance(m.get("content"), list) for b in m["content"]
                  if isinstance(b, dict)]
        users = [_text_of(m.get("content")) for m in messages if m.get("role") == "user"
                 and not any(isinstance(b, dict) and b.get("type") == "tool_result" for b in m.get("content", []))]
        results = [b for b in blocks if b.get("type") == "tool_result"]
        reply = dict(ANTHROPIC_MESSAGE)
        if results and results[-1].get("tool_use_id") == RECALL_CALL_ID:
            found = _found_line(_text_of(results[-1].get("content")), _wanted(users))
            reply["content"] = [{"type": "text", "text": f"Found it: {found}"}]
            return reply
        note = next((RECALL_NOTE.search(_text_of(b.get("content"))) for b in results
                     if RECALL_NOTE.search(_text_of(b.get("content")))), None)
        if "zanthorix_recall" not in tools or note is None:
            return None
        reply["content"] = [{"type": "tool_use", "id": RECALL_CALL_ID, "name": "zanthorix_recall",
                             "input": {"id": note.group(1), "pattern": _wanted(users)}}]
        reply["stop_reason"] = "tool_use"
        return reply
    return None


class FakeLLM:
    def __init__(self) -> None:
        self.requests: list[tuple[str, str, dict[str, str], bytes]] = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self) -> None:  # noqa: N802 (the handler's protocol)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                fake.requests.append(("POST", self.path, dict(self.headers), body))
                path = self.path.split("?")[0]
                try:
                    recalling = recalling_answer(path, json.loads(body))
                except (ValueError, AttributeError):
                    recalling = None
                answer = recalling or ANSWERS.get(path)
                data = json.dumps(answer or {"error": {"message": "not found"}}).encode()
                self.send_response(200 if answer else 404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args: object) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def bodies(self, path: str) -> list[dict]:
        return [json.loads(body) for _, p, _, body in self.requests if p.split("?")[0] == path]

    def __enter__(self) -> "FakeLLM":
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)

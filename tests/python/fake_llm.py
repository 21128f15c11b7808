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


class FakeLLM:
    def __init__(self) -> None:
        self.requests: list[tuple[str, str, dict[str, str], bytes]] = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self) -> None:  # noqa: N802 (the handler's protocol)
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                fake.requests.append(("POST", self.path, dict(self.headers), body))
                answer = ANSWERS.get(self.path.split("?")[0])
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

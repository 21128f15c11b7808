"""A typed program that uses every function, class, attribute and exception
of the module; `mypy --strict` must accept it. The lines marked
`# type: ignore[...]` are misuses the stubs must reject: strict mode fails
on an ignore that is not needed."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import zanthorix
from zanthorix import (
    BudgetUnmetError,
    CompressionReport,
    CompressionResult,
    ConfigError,
    Encoding,
    EstimatorError,
    EstimatorInfo,
    InputFormat,
    InternalError,
    InvalidInputError,
    Preset,
    PruningPolicy,
    RetrievalError,
    SafetyError,
    Status,
    ZanthorixError,
)

RECORDS = b'[{"id":1,"name":"a"},{"id":2,"name":"b"},{"id":3,"name":"c"}]'


def enum_members() -> list[int]:
    formats: list[InputFormat] = [
        InputFormat.AUTO, InputFormat.OPENAI_JSON, InputFormat.ANTHROPIC_JSON, InputFormat.JSON,
        InputFormat.PLAIN_TEXT, InputFormat.COMMAND_OUTPUT, InputFormat.GIT_DIFF,
    ]
    presets: list[Preset] = [Preset.CONSERVATIVE, Preset.BALANCED, Preset.AGGRESSIVE]
    encodings: list[Encoding] = [Encoding.JSON, Encoding.TOON]
    statuses: list[Status] = [Status.COMPRESSED, Status.PASSTHROUGH]
    same: bool = InputFormat.JSON == InputFormat.JSON and Preset.BALANCED != Preset.AGGRESSIVE
    assert same
    return [int(f) for f in formats] + [int(p) for p in presets] + [int(e) for e in encodings] + [
        int(s) for s in statuses]


def report_fields(report: CompressionReport) -> dict[str, Any]:
    info: EstimatorInfo = report.estimator
    backend: str = info.backend
    model: str | None = info.model
    exact: bool = info.is_exact
    status: Status = report.status
    compressed: bool = status == Status.COMPRESSED
    fields: dict[str, Any] = {
        "schema_version": report.schema_version,
        "original_tokens": report.original_tokens + 0,
        "compressed_tokens": report.compressed_tokens + 0,
        "saved_tokens": report.saved_tokens + 0,
        "savings_ratio": report.savings_ratio * 1.0,
        "savings_pct": report.savings_pct * 1.0,
        "backend": backend,
        "model": model,
        "is_exact": exact,
        "compressed": compressed,
        "preset": report.preset.upper(),
        "format": report.format.upper(),
        "task_scope": report.task_scope.upper(),
        "warnings": [w.upper() for w in report.warnings],
    }
    raw: dict[str, Any] = report.raw
    fields["transforms"] = raw["transforms"]
    return fields


def calls(store: Path) -> None:
    result: CompressionResult = zanthorix.compress(
        RECORDS, format=InputFormat.JSON, preset=Preset.BALANCED, target_tokens=None, require_target=False,
        encoding=Encoding.TOON, pruning=None,
    )
    payload: bytes = result.payload
    text: str = result.text
    pct: float = result.saved_pct()
    report_fields(result.report)

    preview: CompressionReport = zanthorix.inspect(
        bytearray(RECORDS), format="json", preset="aggressive", target_tokens=10, encoding="json",
    )
    report_fields(preview)
    zanthorix.compress("plain words", format="plain_text")
    zanthorix.compress([104, 105])

    decoded: bytes = zanthorix.decode(payload, from_format="toon")
    zanthorix.decode(text, from_format=None)

    policy = PruningPolicy(keep_ratio=0.5, preserve_paths=["$[0]"], retrieval_store=store,
                           retrieval_namespace="typing")
    PruningPolicy(0.5, ("$.a",), os.fspath(store), None)
    ratio: float | None = policy.keep_ratio
    paths: list[str] = policy.preserve_paths
    pruned = zanthorix.compress(RECORDS, format="json", pruning=policy)

    references: list[str | dict[str, Any] | None] = ["0" * 64, {"$zx_ref": "x"}, None]
    for reference in references:
        try:
            original: bytes = zanthorix.retrieve(reference, retrieval_store=store, namespace="typing")
        except RetrievalError as e:
            message: str = str(e)
        except ZanthorixError:
            pass
    print(pct, decoded, ratio, paths, pruned.report.raw["pruning"])


def requests(store: Path) -> None:
    body: dict[str, Any] = {"model": "m", "messages": [
        {"role": "user", "content": "list"},
        {"role": "tool", "tool_call_id": "c1", "content": RECORDS.decode() * 20}]}
    compacted = zanthorix.compress_request(body, api="openai_chat", preset=Preset.BALANCED,
                                           formats={"list": InputFormat.JSON}, min_tokens=8)
    payload: bytes = compacted.payload
    text: str = compacted.text
    as_dict: dict[str, Any] = compacted.as_dict()
    report: dict[str, Any] = compacted.report
    report_json: str = compacted.report_json
    zanthorix.compress_request(payload, preset="aggressive", profile="dense")
    zanthorix.compress_request(text, formats={"list": "plain_text"})
    reduced = zanthorix.compress_request(body, max_result_tokens=100, retrieval_store=store, namespace="typing")
    for recall_id in reduced.report["tool_results"][0].get("reduction", {}).get("recall_ids", []):
        try:
            answer: str = zanthorix.recall(recall_id, lines=(1, 20), retrieval_store=store, namespace="typing")
            found: str = zanthorix.recall(recall_id, pattern="error", retrieval_store=str(store), namespace="typing")
        except RetrievalError:
            pass
    tool: dict[str, Any] = zanthorix.recall_tool(api="anthropic")
    print(as_dict["model"], report["api"], len(report_json))


def errors() -> None:
    try:
        zanthorix.compress(RECORDS, format="json", target_tokens=1, require_target=True)
    except BudgetUnmetError as e:
        receipt: CompressionReport = e.receipt
        report_fields(receipt)
    except (InvalidInputError, SafetyError, EstimatorError, ConfigError, InternalError) as e:
        base: ZanthorixError = e
        print(base.args)


def misuses(result: CompressionResult) -> None:
    Preset.BALANCED < Preset.AGGRESSIVE  # type: ignore[operator]
    Preset.BALANCED = Preset.AGGRESSIVE  # type: ignore[misc]
    result.payload = b""  # type: ignore[misc]
    zanthorix.compress(RECORDS, fmt="json")  # type: ignore[call-arg]
    zanthorix.compress(RECORDS, format=3)  # type: ignore[arg-type]
    zanthorix.compress(RECORDS, "json")  # type: ignore[call-arg]
    zanthorix.inspect(RECORDS).payload  # type: ignore[attr-defined]
    zanthorix.decode(RECORDS, from_format=InputFormat.JSON)  # type: ignore[arg-type]
    zanthorix.compress_request(b"{}", api="openai")  # type: ignore[arg-type]
    zanthorix.compress_request(b"{}", profile="compact")  # type: ignore[arg-type]
    zanthorix.recall_tool(api="auto")  # type: ignore[arg-type]
    zanthorix.compress_request([1, 2])  # type: ignore[arg-type]
    PruningPolicy(keep_ratio="half")  # type: ignore[arg-type]
    int(Status.COMPRESSED).bit_length()
    InputFormat.JSON.__eq__(other=InputFormat.JSON)  # type: ignore[call-arg]


if __name__ == "__main__":
    # What type-checks also runs: every call above but the misuses.
    import tempfile

    assert enum_members() == [0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 0, 1, 0, 1]
    with tempfile.TemporaryDirectory() as tmp:
        calls(Path(tmp))
        requests(Path(tmp))
    errors()

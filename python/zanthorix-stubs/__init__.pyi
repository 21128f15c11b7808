"""Type information for the zanthorix extension module."""

import os
from collections.abc import Sequence
from typing import Any, ClassVar, Final, Literal, final, type_check_only

_PayloadLike = bytes | bytearray | str | Sequence[int]
_StrPath = str | os.PathLike[str]
_JsonLike = str | dict[str, Any] | list[Any] | int | float | bool | None

# The enum-like classes: one instance per member, reached through the class
# attributes; no instances can be created from Python. Members compare equal
# only to members of the same class, and are unhashable.

@final
class InputFormat:
    AUTO: Final[InputFormat]
    OPENAI_JSON: Final[InputFormat]
    ANTHROPIC_JSON: Final[InputFormat]
    JSON: Final[InputFormat]
    PLAIN_TEXT: Final[InputFormat]
    COMMAND_OUTPUT: Final[InputFormat]
    GIT_DIFF: Final[InputFormat]
    def __int__(self, /) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Preset:
    CONSERVATIVE: Final[Preset]
    BALANCED: Final[Preset]
    AGGRESSIVE: Final[Preset]
    def __int__(self, /) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Encoding:
    JSON: Final[Encoding]
    TOON: Final[Encoding]
    def __int__(self, /) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Status:
    COMPRESSED: Final[Status]
    PASSTHROUGH: Final[Status]
    def __int__(self, /) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class PruningPolicy:
    def __new__(
        cls,
        keep_ratio: float | None = None,
        preserve_paths: Sequence[str] | None = None,
        retrieval_store: _StrPath | None = None,
        retrieval_namespace: str | None = None,
    ) -> PruningPolicy: ...
    @property
    def keep_ratio(self) -> float | None: ...
    @property
    def preserve_paths(self) -> list[str]: ...

@final
class EstimatorInfo:
    @property
    def backend(self) -> str: ...
    @property
    def model(self) -> str | None: ...
    @property
    def is_exact(self) -> bool: ...

@final
class CompressionReport:
    @property
    def schema_version(self) -> str: ...
    @property
    def original_tokens(self) -> int: ...
    @property
    def compressed_tokens(self) -> int: ...
    @property
    def saved_tokens(self) -> int: ...
    @property
    def savings_ratio(self) -> float: ...
    @property
    def savings_pct(self) -> float: ...
    @property
    def estimator(self) -> EstimatorInfo: ...
    @property
    def status(self) -> Status: ...
    @property
    def preset(self) -> str: ...
    @property
    def format(self) -> str: ...
    @property
    def task_scope(self) -> str: ...
    @property
    def warnings(self) -> list[str]: ...
    @property
    def raw(self) -> dict[str, Any]:
        """Full report, converted structurally into a plain Python dict.
        The attributes above are the subset promoted to first-class attributes;
        everything else (quality, budget, cache, retrieval, transforms and the rest)
        is available in this dict rather than modelled as further classes."""

@final
class CompressionResult:
    @property
    def payload(self) -> bytes: ...
    @property
    def report(self) -> CompressionReport: ...
    @property
    def text(self) -> str: ...
    def saved_pct(self) -> float: ...

# The result of compress_request; the class itself is not a module attribute.
@final
@type_check_only
class RequestResult:
    @property
    def payload(self) -> bytes: ...
    @property
    def text(self) -> str: ...
    @property
    def report(self) -> dict[str, Any]: ...
    @property
    def report_json(self) -> str: ...
    def as_dict(self) -> dict[str, Any]: ...

class ZanthorixError(Exception): ...
class InvalidInputError(ZanthorixError): ...
class SafetyError(ZanthorixError): ...
class EstimatorError(ZanthorixError): ...
class ConfigError(ZanthorixError): ...
class InternalError(ZanthorixError): ...
class RetrievalError(ZanthorixError): ...

class BudgetUnmetError(ZanthorixError):
    receipt: CompressionReport

def compress(
    payload: _PayloadLike,
    *,
    format: InputFormat | str | None = None,
    preset: Preset | str | None = None,
    target_tokens: int | None = None,
    require_target: bool = False,
    encoding: Encoding | str | None = None,
    pruning: PruningPolicy | None = None,
) -> CompressionResult: ...
def inspect(
    payload: _PayloadLike,
    *,
    format: InputFormat | str | None = None,
    preset: Preset | str | None = None,
    target_tokens: int | None = None,
    require_target: bool = False,
    encoding: Encoding | str | None = None,
    pruning: PruningPolicy | None = None,
) -> CompressionReport: ...
def decode(payload: _PayloadLike, *, from_format: str | None = "auto") -> bytes: ...
def retrieve(
    reference: _JsonLike,
    *,
    retrieval_store: _StrPath | None = None,
    namespace: str | None = None,
) -> bytes:
    """Restore bytes by raw SHA-256 hash, legacy text marker, or serialized JSON `$zx_ref` marker.
    An explicit `namespace` overrides a namespace embedded in a marker."""
def compress_request(
    request: bytes | bytearray | str | dict[str, Any],
    *,
    api: Literal["auto", "openai_chat", "openai_responses", "anthropic"] = "auto",
    preset: Preset | str = "balanced",
    formats: dict[str, InputFormat | str] | None = None,
    min_tokens: int = 64,
    profile: Literal["readable", "dense"] = "readable",
    max_result_tokens: int | None = None,
    retrieval_store: _StrPath | None = None,
    namespace: str | None = None,
) -> RequestResult:
    """Compress the tool results inside a chat request (bytes, str, or a dict serialized compactly); text
    results are rendered as a terminal shows them, and everything after rendering is lossless. Every other
    byte of the body stays as it was. With `max_result_tokens`, a tool result still above it is cut to fit;
    what the cut omits is stored in `retrieval_store` under `namespace` and read back with `recall`."""

def recall(
    id: str,
    *,
    lines: tuple[int, int] | list[int] | None = None,
    pattern: str | None = None,
    retrieval_store: _StrPath | None = None,
    namespace: str | None = None,
) -> str:
    """The part of a cut tool result a note's recall id names, as numbered lines (elements, for JSON): all
    of it, `lines=(start, end)` (1-based, as the note numbers them), or the lines containing `pattern`
    (plain text, any ASCII case) with two lines of context. An answer is bounded by the ceiling the part
    was cut under and says how to narrow a request that does not fit. RetrievalError when the id is
    unknown or expired."""

def recall_tool(api: Literal["openai_chat", "openai_responses", "anthropic"] = "openai_chat") -> dict[str, Any]:
    """The definition of the zanthorix_recall tool for the API, as a dict to add to a request's tools."""

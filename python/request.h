// zanthorix.compress_request: the tool results inside a chat request,
// compressed and spliced back into the body.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zxpy {

// Python entry point for compress_request. It uses the keyword calling convention (an args tuple
// plus a kwargs dict) and is declared noexcept, so every failure has to come back as a null return
// with a Python exception set.
PyObject* py_compress_request(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

// The "signature\n--\n\n" layout lets the interpreter take the first line as __text_signature__
// for introspection, so that line has to stay in step with the arguments the function actually
// parses.
inline constexpr const char* kCompressRequestDoc =
    "compress_request(request, *, api=\"auto\", preset=\"balanced\", formats=None, min_tokens=64, "
    "profile=\"readable\", max_result_tokens=None, retrieval_store=None, namespace=None)\n--\n\n"
    "Compress the tool results inside a chat request (bytes, str, or a dict serialized compactly); text results "
    "are rendered as a terminal shows them, and everything after rendering is lossless. Every other byte of the "
    "body stays as it was. With `max_result_tokens`, a tool result still above it is cut to fit; what the cut "
    "omits is stored in `retrieval_store` under `namespace` and read back with `recall`.";

// Reads back what compress_request stored for a result cut under max_result_tokens. It has the
// same noexcept, null-with-exception contract as compress_request.
PyObject* py_recall(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;
PyObject* py_recall_tool(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

inline constexpr const char* kRecallDoc =
    "recall(id, *, lines=None, pattern=None, retrieval_store=None, namespace=None)\n--\n\n"
    "The part of a cut tool result a note's recall id names, as numbered lines (elements, for JSON): all of it, "
    "`lines=(start, end)` (1-based, as the note numbers them), or the lines containing `pattern` (plain text, "
    "any ASCII case) with two lines of context. An answer is bounded by the ceiling the part was cut under and "
    "says how to narrow a request that does not fit. RetrievalError when the id is unknown or expired.";

// Only three api names are listed; the dict it returns is meant to be appended to a request's
// tools list by the caller.
inline constexpr const char* kRecallToolDoc =
    "recall_tool(api=\"openai_chat\")\n--\n\n"
    "The definition of the zanthorix_recall tool for \"openai_chat\", \"openai_responses\" or \"anthropic\", "
    "as a dict to add to a request's tools.";

}  // namespace zxpy

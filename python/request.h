// zanthorix.compress_request: the tool results inside a chat request,
// compressed and spliced back into the body.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zxpy {

PyObject* py_compress_request(PyObject* self, PyObject* args, PyObject* kwargs) noexcept;

inline constexpr const char* kCompressRequestDoc =
    "compress_request(request, *, api=\"auto\", preset=\"balanced\", formats=None, min_tokens=64, "
    "profile=\"readable\")\n--\n\n"
    "Compress the tool results inside a chat request (bytes, str, or a dict serialized compactly); text results "
    "are rendered as a terminal shows them, and everything after rendering is lossless. Every other byte of the "
    "body stays as it was.";

}  // namespace zxpy

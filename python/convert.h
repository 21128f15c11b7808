// Conversions between core values and Python objects: JSON values both ways,
// and the core report into a Python CompressionReport.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "zanthorix/json.h"
#include "zanthorix/report.h"

namespace zxpy {

// A new Python object for a JSON value: None, bool, int, float, str, list,
// or a dict iterating in the object's member order. nullptr only when the
// interpreter runs out of memory.
PyObject* json_to_py(const zx::json::Value& value);

// The JSON value of a Python object, by the first rule that applies: None,
// bool, 64-bit integer, double (non-finite becomes null), str, list, dict
// with str keys. Anything else raises InvalidInputError "unsupported message
// value type: {name}". Returns false with an exception set; `out` is then
// left unspecified.
bool py_to_json(PyObject* obj, zx::json::Value& out);

// A new CompressionReport object holding the report's promoted fields and its
// whole JSON form as `raw`.
PyObject* report_to_py(const zx::CompressionReport& report);

}  // namespace zxpy

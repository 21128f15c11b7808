// The module's eight classes: the enum-like InputFormat, Preset, Encoding and
// Status, the constructible PruningPolicy, and the result classes
// EstimatorInfo, CompressionReport and CompressionResult.
//
// All are heap types reporting __module__ "builtins", created once per
// process on first use, never subclassable, without instance __dict__ and
// with read-only attributes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string_view>

#include "zanthorix/budget.h"
#include "zanthorix/report.h"

namespace zxpy {

enum class EnumClass { InputFormat, Preset, Encoding, Status };

// Adds the classes to the module in their fixed order.
bool add_classes(PyObject* module);

// PyType_FromSpec, with MemoryError set where it fails for want of memory
// without setting an error (CPython 3.11 does, on some of its allocations).
PyObject* new_heap_type(PyType_Spec* spec);

// The one instance of a member (a borrowed reference), or nullptr with an
// error set.
PyObject* enum_member(EnumClass cls, int value);

// The member's integer value when `obj` is an instance of `cls`.
std::optional<int> enum_value(EnumClass cls, PyObject* obj);

// The class name of an enum-like class ("InputFormat", ...).
const char* enum_class_name(EnumClass cls);

// The policy held by a PruningPolicy instance; nullptr for anything else.
const zx::PruningPolicy* as_pruning_policy(PyObject* obj);
const char* pruning_policy_class_name();

// New objects of the result classes; nullptr with an error set on failure.
PyObject* new_estimator_info(const zx::EstimatorInfo& info);
// Takes new references to `estimator` and `raw`.
PyObject* new_compression_report(const zx::CompressionReport& report, PyObject* estimator, PyObject* raw);
// Takes a new reference to `report`.
PyObject* new_compression_result(std::string_view payload, PyObject* report);
// The same with the payload as a bytes object, of which it takes a new reference.
PyObject* new_compression_result(PyObject* payload_bytes, PyObject* report);

}  // namespace zxpy

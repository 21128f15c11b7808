// The module's exception classes, the mapping from core errors to raised
// exceptions, and the parameter notes attached to conversion failures.
//
// Every function here that "raises" sets the interpreter's error indicator;
// the caller then returns its failure value (nullptr or -1).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <new>
#include <string_view>

#include "zanthorix/errors.h"

namespace zxpy {

enum class Exc {
  ZanthorixError,
  InvalidInput,
  Safety,
  Estimator,
  Config,
  Internal,
  Retrieval,
  BudgetUnmet,
};

// The exception class (a borrowed reference), created on first use and kept
// for the life of the process. nullptr with an error set if creation failed.
PyObject* exception_class(Exc which);

// Adds the eight exception classes to the module, in their fixed order.
bool add_exception_classes(PyObject* module);

// Raises `which` with `message` as its single argument.
void raise(Exc which, std::string_view message);

// Raises the Python form of a core error: the kind's exception class, or
// OSError carrying the operating-system text for I/O failures. An exception
// already pending is left as it is.
void raise_core_error(const zx::ZanthorixError& error);

// Attaches "while processing '{parameter}'" to the exception being raised.
// Does nothing when no exception is set or the exception takes no notes.
void note_parameter(const char* parameter);

// Raises BudgetUnmetError "token budget unmet: achieved {achieved} tokens"
// with `receipt` (the call's CompressionReport) as its `receipt` attribute.
void raise_budget_unmet(std::uint64_t achieved, PyObject* receipt);

// Raises TypeError with `message`.
void raise_type_error(std::string_view message);

// Runs one entry point of the module. Running out of memory inside it raises
// MemoryError, as the interpreter's own allocations do, instead of letting
// std::bad_alloc reach the interpreter's C frames (which would abort the
// process); what the call had built is freed on the way out.
template <class Call>
auto memory_guarded(Call&& call) noexcept -> decltype(call()) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return {};
  }
}

}  // namespace zxpy

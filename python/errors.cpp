#include "errors.h"

#include "py_ref.h"

namespace zxpy {
namespace {

struct ExceptionSpec {
  const char* qualified_name;  // "zanthorix.X"
  const char* short_name;      // the module attribute
  Exc base;                    // ignored for ZanthorixError itself (based on Exception)
};

// In the order they are added to the module.
constexpr ExceptionSpec kExceptions[] = {
    {"zanthorix.ZanthorixError", "ZanthorixError", Exc::ZanthorixError},
    {"zanthorix.InvalidInputError", "InvalidInputError", Exc::ZanthorixError},
    {"zanthorix.SafetyError", "SafetyError", Exc::ZanthorixError},
    {"zanthorix.EstimatorError", "EstimatorError", Exc::ZanthorixError},
    {"zanthorix.ConfigError", "ConfigError", Exc::ZanthorixError},
    {"zanthorix.InternalError", "InternalError", Exc::ZanthorixError},
    {"zanthorix.RetrievalError", "RetrievalError", Exc::ZanthorixError},
    {"zanthorix.BudgetUnmetError", "BudgetUnmetError", Exc::ZanthorixError},
};
constexpr int kExceptionCount = sizeof(kExceptions) / sizeof(kExceptions[0]);

// One class object per process. Creation runs with the GIL held; the second
// check covers a thread that raced ahead while the first was allocating.
PyObject* g_exceptions[kExceptionCount] = {};

PyObject* message_object(std::string_view message) {
  // Core messages are UTF-8; "replace" keeps a stray bad byte from turning
  // one error into another.
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}

Exc exc_for(zx::ErrorKind kind) {
  switch (kind) {
    case zx::ErrorKind::InvalidInput: return Exc::InvalidInput;
    case zx::ErrorKind::Safety: return Exc::Safety;
    case zx::ErrorKind::Estimator: return Exc::Estimator;
    case zx::ErrorKind::Config: return Exc::Config;
    case zx::ErrorKind::Internal: return Exc::Internal;
    case zx::ErrorKind::Io: break;
  }
  return Exc::Internal;
}

}  // namespace

PyObject* exception_class(Exc which) {
  const int i = static_cast<int>(which);
  if (g_exceptions[i] != nullptr) return g_exceptions[i];
  PyObject* base = PyExc_Exception;
  if (which != Exc::ZanthorixError) {
    base = exception_class(Exc::ZanthorixError);
    if (base == nullptr) return nullptr;
  }
  PyObject* created = PyErr_NewException(kExceptions[i].qualified_name, base, nullptr);
  if (created == nullptr) return nullptr;
  if (g_exceptions[i] == nullptr) {
    g_exceptions[i] = created;
  } else {
    Py_DECREF(created);
  }
  return g_exceptions[i];
}

bool add_exception_classes(PyObject* module) {
  for (int i = 0; i < kExceptionCount; ++i) {
    PyObject* cls = exception_class(static_cast<Exc>(i));
    if (cls == nullptr) return false;
    if (PyModule_AddObjectRef(module, kExceptions[i].short_name, cls) < 0) return false;
  }
  return true;
}

void raise(Exc which, std::string_view message) {
  PyObject* cls = exception_class(which);
  if (cls == nullptr) return;
  PyRef text(message_object(message));
  if (!text) return;
  PyErr_SetObject(cls, text.get());
}

void raise_core_error(const zx::ZanthorixError& error) {
  // An exception already pending (one a signal handler raised while the
  // core waited for the store's lock) is the reason the call failed.
  if (PyErr_Occurred() != nullptr) return;
  if (error.kind == zx::ErrorKind::Io) {
    PyRef text(message_object(error.message));
    if (text) PyErr_SetObject(PyExc_OSError, text.get());
    return;
  }
  raise(exc_for(error.kind), error.message);
}

void raise_budget_unmet(std::uint64_t achieved, PyObject* receipt) {
  PyObject* cls = exception_class(Exc::BudgetUnmet);
  if (cls == nullptr) return;
  PyRef message(
      PyUnicode_FromFormat("token budget unmet: achieved %llu tokens", static_cast<unsigned long long>(achieved)));
  if (!message) return;
  PyRef exc(PyObject_CallOneArg(cls, message.get()));
  if (!exc) return;
  if (PyObject_SetAttrString(exc.get(), "receipt", receipt) < 0) return;
  PyErr_SetObject(cls, exc.get());
}

void raise_type_error(std::string_view message) {
  PyRef text(message_object(message));
  if (text) PyErr_SetObject(PyExc_TypeError, text.get());
}

void note_parameter(const char* parameter) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    PyRef note(PyUnicode_FromFormat("while processing '%s'", parameter));
    PyRef done(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
    // Without exception notes (or out of memory) the note is left out and
    // the original exception goes on unchanged.
    if (!done) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace zxpy

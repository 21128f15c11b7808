#include "convert.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "args.h"
#include "errors.h"
#include "py_ref.h"
#include "types.h"

namespace zxpy {
namespace {

using zx::json::Kind;
using zx::json::Value;

PyObject* new_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* array_to_py(const zx::json::Array& array) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(array.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < array.size(); ++i) {
    PyObject* item = json_to_py(array[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* object_to_py(const zx::json::Object& object) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& member : object) {
    PyRef key(new_text(member.key));
    if (!key) return nullptr;
    PyRef value(json_to_py(member.value));
    if (!value) return nullptr;
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Keeps deep or self-referencing containers from exhausting the C stack: the
// interpreter's recursion limit turns them into RecursionError.
class RecursionGuard {
 public:
  RecursionGuard() : entered_(Py_EnterRecursiveCall(" while converting a Python object to JSON") == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

bool list_to_json(PyObject* list, Value& out) {
  RecursionGuard guard;
  if (!guard.entered()) return false;
  zx::json::Array items;
  items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // The size is read again on every step: converting an item can run Python
  // code (__index__, __float__) that changes the list. Each item is held
  // while it is converted for the same reason.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    Value value;
    if (!py_to_json(item.get(), value)) return false;
    items.push_back(std::move(value));
  }
  out = Value(std::move(items));
  return true;
}

bool dict_changed(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  return false;
}

bool dict_to_json(PyObject* dict, Value& out) {
  RecursionGuard guard;
  if (!guard.entered()) return false;
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  zx::json::Object object;
  object.reserve(static_cast<std::size_t>(size));
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  for (;;) {
    // A value's conversion can run Python code that edits the dict.
    if (PyDict_GET_SIZE(dict) != size) return dict_changed("dictionary changed size during iteration");
    if (!PyDict_Next(dict, &pos, &raw_key, &raw_value)) break;
    if (++seen > size) return dict_changed("dictionary keys changed during iteration");
    PyRef key = PyRef::borrow(raw_key);
    PyRef item = PyRef::borrow(raw_value);
    if (!PyUnicode_Check(key.get())) {
      raise_type_error(not_instance(key.get(), "str"));
      return false;
    }
    Py_ssize_t key_size = 0;
    const char* key_utf8 = PyUnicode_AsUTF8AndSize(key.get(), &key_size);
    if (key_utf8 == nullptr) return false;
    std::string key_text(key_utf8, static_cast<std::size_t>(key_size));
    Value value;
    if (!py_to_json(item.get(), value)) return false;
    object.insert_or_assign(std::move(key_text), std::move(value));
  }
  if (seen != size) return dict_changed("dictionary keys changed during iteration");
  out = Value(std::move(object));
  return true;
}

// Whether the interpreter could convert the object to an integer or a double
// at all; without these slots both attempts would only raise TypeError.
bool has_number_slots(PyObject* obj) {
  PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
  return number != nullptr && (number->nb_index != nullptr || number->nb_float != nullptr);
}

// As json.loads reads the number: a kept integer literal (beyond 64 bits)
// is an int of exactly that value, any other float a float.
PyObject* float_to_py(const Value& value) {
  const std::string_view literal = value.number_literal();
  if (!literal.empty() && literal.find_first_of(".eE") == std::string_view::npos) {
    return PyLong_FromString(std::string(literal).c_str(), nullptr, 10);
  }
  return PyFloat_FromDouble(value.as_float());
}

// An int beyond the signed 64-bit range: unsigned when it fits, else a float
// that keeps the int's decimal literal, so no digit is lost. Beyond the range
// of a double it has no JSON form: kNone, with no exception set.
enum class Converted { kDone, kNone, kError };

Converted big_int_to_json(PyObject* obj, Value& out) {
  PyRef index(PyNumber_Index(obj));
  if (!index) return Converted::kError;
  const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
  if (u != static_cast<unsigned long long>(-1) || !PyErr_Occurred()) {
    out = Value(static_cast<std::uint64_t>(u));
    return Converted::kDone;
  }
  PyErr_Clear();
  const double nearest = PyLong_AsDouble(index.get());
  if (nearest == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return Converted::kError;
    PyErr_Clear();
    return Converted::kNone;
  }
  PyRef text(PyObject_Str(index.get()));
  if (!text) return Converted::kError;
  Py_ssize_t size = 0;
  const char* digits = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (digits == nullptr) return Converted::kError;
  out = Value::exact_number(std::string_view(digits, static_cast<std::size_t>(size)), nearest);
  return Converted::kDone;
}

}  // namespace

PyObject* json_to_py(const Value& value) {
  switch (value.kind()) {
    case Kind::Null: return Py_NewRef(Py_None);
    case Kind::Bool: return Py_NewRef(value.as_bool() ? Py_True : Py_False);
    case Kind::UInt: return PyLong_FromUnsignedLongLong(value.as_uint());
    case Kind::Int: return PyLong_FromLongLong(value.as_int());
    case Kind::Float: return float_to_py(value);
    case Kind::String: return new_text(value.as_string());
    case Kind::Array: return array_to_py(value.as_array());
    case Kind::Object: return object_to_py(value.as_object());
  }
  return Py_NewRef(Py_None);
}

bool py_to_json(PyObject* obj, Value& out) {
  if (obj == Py_None) {
    out = Value();
    return true;
  }
  if (PyBool_Check(obj)) {
    out = Value(obj == Py_True);
    return true;
  }
  if (has_number_slots(obj)) {
    const long long integer = PyLong_AsLongLong(obj);
    if (integer != -1 || !PyErr_Occurred()) {
      out = Value(static_cast<std::int64_t>(integer));
      return true;
    }
    const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
    PyErr_Clear();
    if (overflow) {
      const Converted converted = big_int_to_json(obj, out);
      if (converted != Converted::kNone) return converted == Converted::kDone;
    }
    const double real = PyFloat_AsDouble(obj);
    if (real != -1.0 || !PyErr_Occurred()) {
      out = std::isfinite(real) ? Value(real) : Value();
      return true;
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) return false;
    out = Value(std::string(utf8, static_cast<std::size_t>(size)));
    return true;
  }
  if (PyList_Check(obj)) return list_to_json(obj, out);
  if (PyDict_Check(obj)) return dict_to_json(obj, out);
  raise(Exc::InvalidInput, join_text({"unsupported message value type: ", type_name(obj)}));
  return false;
}

PyObject* report_to_py(const zx::CompressionReport& report) {
  PyRef estimator(new_estimator_info(report.estimator));
  if (!estimator) return nullptr;
  PyRef raw(json_to_py(zx::to_json(report)));
  if (!raw) return nullptr;
  return new_compression_report(report, estimator.get(), raw.get());
}

}  // namespace zxpy

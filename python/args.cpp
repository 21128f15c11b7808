#include "args.h"

#include <cstring>

#include <string_view>

#include "errors.h"
#include "py_ref.h"

namespace zxpy {
namespace {

// Takes the pending exception and describes it as "{Type}: {message}".
std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  std::string text = type != nullptr ? type_name(value != nullptr ? value : type) : "error";
  if (value != nullptr) {
    PyRef str(PyObject_Str(value));
    Py_ssize_t size = 0;
    const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
    if (utf8 != nullptr && size > 0) {
      text += ": ";
      text.append(utf8, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return text;
}

// The UTF-8 of a str; false with the encoder's exception set for a str that
// holds lone surrogates.
bool str_utf8(PyObject* str, std::string& out) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

// The two-way wrappers' TypeError: a header line naming the wrapper and its
// variants, then one line per variant saying why it refused the value.
void raise_wrapper_error(const char* wrapper, const char* first, const std::string& first_reason, const char* second,
                         const std::string& second_reason) {
  std::string message = "failed to extract enum ";
  message += wrapper;
  message += " ('";
  message += first;
  message += " | ";
  message += second;
  message += "')";
  for (auto [variant, reason] : {std::pair{first, &first_reason}, std::pair{second, &second_reason}}) {
    message += "\n- variant ";
    message += variant;
    message += " (";
    message += variant;
    message += "): ";
    message += *reason;
  }
  raise_type_error(message);
}

// The Bytes variant of PayloadArg. Returns the reason when it refuses.
std::optional<std::string> payload_bytes(PyObject* obj, std::string& out) {
  if (PyBytes_Check(obj)) {
    out.assign(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return std::nullopt;
  }
  if (PyByteArray_Check(obj)) {
    out.assign(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
    return std::nullopt;
  }
  if (PyUnicode_Check(obj)) return "'str' object is text, not a byte sequence";
  if (!PySequence_Check(obj)) {
    return join_text({"'", type_name(obj), "' object is not bytes, bytearray or a sequence of integers"});
  }
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) return take_exception_text();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item(PySequence_GetItem(obj, i));
    if (!item) return "item " + std::to_string(i) + ": " + take_exception_text();
    const long value = PyLong_AsLong(item.get());
    if (value == -1 && PyErr_Occurred()) return "item " + std::to_string(i) + ": " + take_exception_text();
    if (value < 0 || value > 255) {
      return "item " + std::to_string(i) + ": " + std::to_string(value) + " is not in range 0..255";
    }
    bytes.push_back(static_cast<char>(value));
  }
  out = std::move(bytes);
  return std::nullopt;
}

// The Str variant shared by every wrapper. Returns the reason when it refuses.
std::optional<std::string> wrapper_str(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return not_instance(obj, "str");
  if (!str_utf8(obj, out)) return take_exception_text();
  return std::nullopt;
}

bool fail_with_note(const char* parameter) {
  note_parameter(parameter);
  return false;
}

}  // namespace

std::string join_text(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (std::string_view part : parts) text += part;
  return text;
}

std::string not_instance(PyObject* obj, std::string_view expected) {
  return join_text({"'", type_name(obj), "' object is not an instance of '", expected, "'"});
}

std::string type_name(PyObject* obj) {
  PyRef name(PyType_GetName(Py_TYPE(obj)));
  Py_ssize_t size = 0;
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return Py_TYPE(obj)->tp_name;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

bool to_payload(PyObject* obj, const char* parameter, std::string& out) {
  std::optional<std::string> bytes_reason = payload_bytes(obj, out);
  if (!bytes_reason) return true;
  std::optional<std::string> str_reason = wrapper_str(obj, out);
  if (!str_reason) return true;
  raise_wrapper_error("PayloadArg", "Bytes", *bytes_reason, "Str", *str_reason);
  return fail_with_note(parameter);
}

namespace {

bool is_exact_ascii_str(PyObject* obj) {
  if (!PyUnicode_CheckExact(obj)) return false;
#if PY_VERSION_HEX < 0x030C0000
  // Strings made through the old API are made ready on first use.
  if (PyUnicode_READY(obj) != 0) {
    PyErr_Clear();
    return false;
  }
#endif
  return PyUnicode_IS_ASCII(obj);
}

}  // namespace

bool to_payload(PyObject* obj, const char* parameter, Payload& out) {
  if (PyBytes_Check(obj)) {
    out.borrowed_ = std::string_view(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    // Only an exact bytes object may be handed back as the result: a subclass
    // would leak the caller's type, and with it any state the object carries.
    out.source_ = PyBytes_CheckExact(obj) ? obj : nullptr;
    return true;
  }
  // An ASCII str is its own UTF-8 encoding: its characters are borrowed too,
  // rather than copied (a large document is often handed over as the str
  // that json.dumps made). Any other str is encoded into a copy: asking for
  // its UTF-8 form would leave that form cached in the caller's object.
  if (is_exact_ascii_str(obj)) {
    out.borrowed_ = std::string_view(static_cast<const char*>(PyUnicode_DATA(obj)),
                                     static_cast<std::size_t>(PyUnicode_GET_LENGTH(obj)));
    out.source_ = nullptr;
    return true;
  }
  out.borrowed_.reset();
  return to_payload(obj, parameter, out.owned_);
}

bool to_enum_choice(PyObject* obj, EnumClass cls, const char* wrapper, const char* parameter, EnumChoice& out) {
  if (std::optional<int> value = enum_value(cls, obj)) {
    out.member = value;
    return true;
  }
  std::optional<std::string> str_reason = wrapper_str(obj, out.name);
  if (!str_reason) {
    out.member.reset();
    return true;
  }
  raise_wrapper_error(wrapper, "Enum", not_instance(obj, enum_class_name(cls)), "Str", *str_reason);
  return fail_with_note(parameter);
}

bool to_u64(PyObject* obj, const char* parameter, std::uint64_t& out) {
  PyRef index(PyNumber_Index(obj));
  if (!index) return fail_with_note(parameter);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_with_note(parameter);
  out = value;
  return true;
}

bool to_bool(PyObject* obj, const char* parameter, bool& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  raise_type_error(not_instance(obj, "bool"));
  return fail_with_note(parameter);
}

bool to_double(PyObject* obj, const char* parameter, double& out) {
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) return fail_with_note(parameter);
  out = value;
  return true;
}

bool to_utf8(PyObject* obj, const char* parameter, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    raise_type_error(not_instance(obj, "str"));
    return fail_with_note(parameter);
  }
  if (!str_utf8(obj, out)) return fail_with_note(parameter);
  return true;
}

bool to_path(PyObject* obj, const char* parameter, std::string& out) {
  PyRef path(PyOS_FSPath(obj));
  if (!path) return fail_with_note(parameter);
  if (!PyUnicode_Check(path.get())) {
    raise_type_error(join_text({"expected str or os.PathLike object, not ", type_name(path.get())}));
    return fail_with_note(parameter);
  }
  PyRef encoded(PyUnicode_EncodeFSDefault(path.get()));
  if (!encoded) return fail_with_note(parameter);
  // The file system would see the path cut at its first NUL; refuse it as the
  // interpreter's own path functions do.
  if (std::memchr(PyBytes_AS_STRING(encoded.get()), '\0', static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())))) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return fail_with_note(parameter);
  }
  out.assign(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  return true;
}

bool to_string_list(PyObject* obj, const char* parameter, std::vector<std::string>& out) {
  if (PyUnicode_Check(obj)) {
    raise_type_error("a single 'str' is not accepted as a sequence of str; pass a list of str");
    return fail_with_note(parameter);
  }
  if (!PySequence_Check(obj)) {
    raise_type_error(join_text({"'", type_name(obj), "' object is not a sequence of str"}));
    return fail_with_note(parameter);
  }
  PyRef items(PySequence_Fast(obj, "expected a sequence of str"));
  if (!items) return fail_with_note(parameter);
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  std::vector<std::string> strings;
  strings.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    std::string text;
    if (!PyUnicode_Check(item)) {
      raise_type_error(not_instance(item, "str"));
      return fail_with_note(parameter);
    }
    if (!str_utf8(item, text)) return fail_with_note(parameter);
    strings.push_back(std::move(text));
  }
  out = std::move(strings);
  return true;
}

}  // namespace zxpy

// Conversion of the functions' and PruningPolicy's arguments into C++
// values.
//
// Each converter returns false with an exception set when the value has the
// wrong type or cannot be represented; the exception then carries the note
// "while processing '{parameter}'".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types.h"

namespace zxpy {

// PayloadArg: bytes, bytearray or a sequence of integers 0..255 (variant
// Bytes), else a str taken as its UTF-8 encoding (variant Str).
bool to_payload(PyObject* obj, const char* parameter, std::string& out);

// The same, borrowing the bytes of a bytes object, or the characters of an
// ASCII str (both immutable, and held by the call's arguments until it
// returns), instead of copying them.
class Payload {
 public:
  std::string_view view() const { return borrowed_ ? *borrowed_ : std::string_view(owned_); }
  // The exact bytes object borrowed from, or nullptr (a subclass of bytes is
  // borrowed from too, but never handed back).
  PyObject* bytes_object() const { return borrowed_ ? source_ : nullptr; }

 private:
  friend bool to_payload(PyObject* obj, const char* parameter, Payload& out);
  std::optional<std::string_view> borrowed_;
  PyObject* source_ = nullptr;
  std::string owned_;
};
bool to_payload(PyObject* obj, const char* parameter, Payload& out);

// FormatArg, PresetArg, EncodingArg: a member of `cls` (variant Enum) or a
// name still to be resolved (variant Str).
struct EnumChoice {
  std::optional<int> member;
  std::string name;  // set when `member` is empty
};
bool to_enum_choice(PyObject* obj, EnumClass cls, const char* wrapper, const char* parameter, EnumChoice& out);

// A non-negative integer that fits 64 bits (ints and objects with __index__).
bool to_u64(PyObject* obj, const char* parameter, std::uint64_t& out);

// True or False, nothing else.
bool to_bool(PyObject* obj, const char* parameter, bool& out);

// Anything the interpreter converts to a double.
bool to_double(PyObject* obj, const char* parameter, double& out);

// A str, as UTF-8.
bool to_utf8(PyObject* obj, const char* parameter, std::string& out);

// A str or os.PathLike, in the file-system encoding.
bool to_path(PyObject* obj, const char* parameter, std::string& out);

// A sequence of str; a single str is refused rather than split into
// one-character entries.
bool to_string_list(PyObject* obj, const char* parameter, std::vector<std::string>& out);

// The __name__ of the object's type, for messages.
std::string type_name(PyObject* obj);

// "'{type}' object is not an instance of '{expected}'".
std::string not_instance(PyObject* obj, std::string_view expected);

// The parts one after another (for messages).
std::string join_text(std::initializer_list<std::string_view> parts);

}  // namespace zxpy

// zanthorix.compress_request and its result class, RequestResult: the new
// body as bytes, and the account as a plain dict and as compact JSON.
#include "request.h"

#include <cstdint>
#include <map>
#include <string>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "py_ref.h"
#include "types.h"
#include "zanthorix/json.h"
#include "zanthorix/names.h"
#include "zanthorix/request.h"

namespace zxpy {
namespace {

// ---- RequestResult -------------------------------------------------------------

struct RequestResultObject {
  // Each field owns one strong reference, set once by new_request_result. A field is null only
  // after request_result_clear has run.
  PyObject_HEAD PyObject* payload;  // bytes
  PyObject* report;                 // dict
  PyObject* report_json;            // str
};

// Instances of a heap type hold a reference to their type, so the collector must be told about it
// as well as about the three fields.
int request_result_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto* r = reinterpret_cast<RequestResultObject*>(self);
  Py_VISIT(r->payload);
  Py_VISIT(r->report);
  Py_VISIT(r->report_json);
  return 0;
}

// Py_CLEAR nulls each field before dropping it, so a getter called on a cleared object sees
// nullptr and returns None or an empty value rather than a dead object.
int request_result_clear(PyObject* self) {
  auto* r = reinterpret_cast<RequestResultObject*>(self);
  Py_CLEAR(r->payload);
  Py_CLEAR(r->report);
  Py_CLEAR(r->report_json);
  return 0;
}

// The object is untracked first so the collector never traverses it while half torn down. The type
// is read before tp_free and released last, because the instance owned that reference.
void request_result_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  request_result_clear(self);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A getter must not return NULL without an exception set, so a cleared field is reported as None.
PyObject* field_or_none(PyObject* value) { return Py_NewRef(value != nullptr ? value : Py_None); }

PyObject* request_result_payload(PyObject* self, void*) {
  return field_or_none(reinterpret_cast<RequestResultObject*>(self)->payload);
}
PyObject* request_result_report(PyObject* self, void*) {
  return field_or_none(reinterpret_cast<RequestResultObject*>(self)->report);
}
PyObject* request_result_report_json(PyObject* self, void*) {
  return field_or_none(reinterpret_cast<RequestResultObject*>(self)->report_json);
}

// The body is JSON the strict reader accepted with UTF-8 literals spliced in:
// always valid UTF-8.
PyObject* request_result_text(PyObject* self, void*) {
  // A cleared object reads as "". "strict" would raise on invalid UTF-8, which the body cannot
  // contain.
  PyObject* payload = reinterpret_cast<RequestResultObject*>(self)->payload;
  if (payload == nullptr) return PyUnicode_FromStringAndSize("", 0);
  return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(payload), PyBytes_GET_SIZE(payload), "strict");
}

// A new dict each call, so that a caller may change it freely.
PyObject* request_result_as_dict(PyObject* self, PyObject*) {
  PyObject* payload = reinterpret_cast<RequestResultObject*>(self)->payload;
  if (payload == nullptr) return PyDict_New();
  // The dict is rebuilt by parsing the stored bytes on every call; nothing is cached.
  auto value = zx::json::parse(
      std::string_view(PyBytes_AS_STRING(payload), static_cast<std::size_t>(PyBytes_GET_SIZE(payload))));
  if (!value) {
    // The body came from the core, so a parse failure here is an internal error, not a user error.
    raise(Exc::Internal, "the compressed request does not parse: " + value.error().to_string());
    return nullptr;
  }
  return json_to_py(*value);
}

// No entry has a setter, so every attribute is read-only.
PyGetSetDef kRequestResultGetSet[] = {
    {"payload", request_result_payload, nullptr, nullptr, nullptr},
    {"text", request_result_text, nullptr, nullptr, nullptr},
    {"report", request_result_report, nullptr, nullptr, nullptr},
    {"report_json", request_result_report_json, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kRequestResultMethods[] = {
    {"as_dict", request_result_as_dict, METH_NOARGS, "as_dict($self)\n--\n\nThe compressed request as a dict."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kRequestResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(request_result_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(request_result_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(request_result_clear)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_getset, kRequestResultGetSet},
    {Py_tp_methods, kRequestResultMethods},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION means Python code cannot call RequestResult() directly;
// new_request_result is the only way an instance is made. IMMUTABLETYPE blocks setting attributes
// on the class itself.
PyType_Spec kRequestResultSpec = {
    "builtins.RequestResult", sizeof(RequestResultObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    kRequestResultSlots};

// Created once per process with the GIL held; a thread that lost the race
// drops its copy.
PyTypeObject* request_result_type() {
  // The type is kept for the life of the process and never released.
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;
  PyObject* created = new_heap_type(&kRequestResultSpec);
  if (created == nullptr) return nullptr;
  if (type != nullptr) {
    Py_DECREF(created);
    return type;
  }
  type = reinterpret_cast<PyTypeObject*>(created);
  return type;
}

PyObject* new_request_result(const zx::RequestResult& compressed) {
  // The account is serialized once and used twice: parsed into the report dict and kept verbatim
  // as report_json, so both views always describe the same account.
  const std::string account = zx::request_account_json(compressed);
  auto account_value = zx::json::parse(account);
  if (!account_value) {
    raise(Exc::Internal, "the request account does not parse");
    return nullptr;
  }
  // Each failure returns at once: no call into Python may follow one while
  // its exception is set.
  PyRef payload(PyBytes_FromStringAndSize(compressed.body.data(), static_cast<Py_ssize_t>(compressed.body.size())));
  if (!payload) return nullptr;
  PyRef report(json_to_py(*account_value));
  if (!report) return nullptr;
  PyRef report_json(PyUnicode_FromStringAndSize(account.data(), static_cast<Py_ssize_t>(account.size())));
  if (!report_json) return nullptr;
  // The type is fetched only after the three values exist; if that fails, the PyRefs drop the
  // values on return.
  PyTypeObject* type = request_result_type();
  if (type == nullptr) return nullptr;
  // PyObject_GC_New leaves the fields uninitialized, so all three are assigned before tracking
  // begins; otherwise the collector could traverse garbage pointers.
  auto* self = PyObject_GC_New(RequestResultObject, type);
  if (self == nullptr) return nullptr;
  self->payload = payload.release();
  self->report = report.release();
  self->report_json = report_json.release();
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

// ---- Arguments -------------------------------------------------------------------

// bytes, bytearray or str as they are; a dict as its compact JSON.
bool to_request_body(PyObject* obj, std::string& out) {
  // A dict is serialized through the JSON conversion, whose error is kept and tagged with the
  // parameter name. Lists and other JSON values fall through to the TypeError below.
  if (PyDict_Check(obj)) {
    zx::json::Value value;
    if (!py_to_json(obj, value)) {
      note_parameter("request");
      return false;
    }
    out = zx::json::write_compact(value);
    return true;
  }
  if (PyBytes_Check(obj) || PyByteArray_Check(obj) || PyUnicode_Check(obj)) return to_payload(obj, "request", out);
  raise_type_error(join_text({"request must be bytes, str or dict, not ", type_name(obj)}));
  note_parameter("request");
  return false;
}

// Moves a successful lookup into out; a failed one raises the core's error and leaves out
// unchanged.
template <class E>
bool resolve_into(const zx::Result<E>& resolved, E& out) {
  if (!resolved) {
    raise_core_error(resolved.error());
    return false;
  }
  out = *resolved;
  return true;
}

// A member of the enum-like class or its name.
template <class E>
bool to_core_enum(PyObject* obj, EnumClass cls, const char* wrapper, const char* parameter,
                  zx::Result<E> (*lookup)(std::string_view), E& out) {
  // A member is cast straight to the core enum; a name goes through the core's lookup, so an
  // unknown name raises the core's error.
  EnumChoice choice;
  if (!to_enum_choice(obj, cls, wrapper, parameter, choice)) return false;
  if (choice.member) {
    out = static_cast<E>(*choice.member);
    return true;
  }
  return resolve_into(lookup(choice.name), out);
}

// {tool name: InputFormat or format name}.
bool to_format_pins(PyObject* obj, std::map<std::string, zx::InputFormat, std::less<>>& out) {
  // A dict or dict subclass is required; other mappings are refused.
  if (!PyDict_Check(obj)) {
    raise_type_error(join_text({"formats must be a dict of tool name to format, not ", type_name(obj)}));
    note_parameter("formats");
    return false;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // Conversion stops at the first bad key or value. Entries already written stay in out, but the
  // caller abandons the call. For example, {"search": "json"} sets out["search"] to whatever
  // resolve_format returns for "json".
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string tool;
    if (!to_utf8(key, "formats", tool)) return false;
    zx::InputFormat format{};
    if (!to_core_enum<zx::InputFormat>(value, EnumClass::InputFormat, "FormatArg", "formats", zx::resolve_format,
                                       format))
      return false;
    out[tool] = format;
  }
  return true;
}

bool is_given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

}  // namespace

namespace {

PyObject* compress_request_body(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {
      "request",         "api",       "preset", "formats", "min_tokens", "profile", "max_result_tokens",
      "retrieval_store", "namespace", nullptr};
  PyObject* request = nullptr;
  PyObject* max_result_tokens = nullptr;
  PyObject* store = nullptr;
  PyObject* namespace_arg = nullptr;
  PyObject* api = nullptr;
  PyObject* profile = nullptr;
  PyObject* preset = nullptr;
  PyObject* formats = nullptr;
  PyObject* min_tokens = nullptr;
  // The addresses must follow kwlist's order, not the order of the declarations above: request
  // first, then the eight keyword-only arguments.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOO:compress_request", const_cast<char**>(kwlist), &request,
                                   &api, &preset, &formats, &min_tokens, &profile, &max_result_tokens, &store,
                                   &namespace_arg)) {
    return nullptr;
  }
  std::string body;
  // The body is converted first, so a bad request is reported before any option is checked.
  if (!to_request_body(request, body)) return nullptr;
  zx::RequestOptions options;
  if (is_given(api)) {
    std::string name;
    // api and profile take names only, unlike preset and formats, which also accept enum members.
    if (!to_utf8(api, "api", name) || !resolve_into(zx::resolve_request_api(name), options.api)) return nullptr;
  }
  if (is_given(profile)) {
    std::string name;
    if (!to_utf8(profile, "profile", name) || !resolve_into(zx::resolve_request_profile(name), options.profile))
      return nullptr;
  }
  if (is_given(preset) &&
      !to_core_enum<zx::Preset>(preset, EnumClass::Preset, "PresetArg", "preset", zx::resolve_preset, options.preset))
    return nullptr;
  if (is_given(formats) && !to_format_pins(formats, options.formats)) return nullptr;
  // min_tokens is written straight into options; max_result_tokens goes through a temporary
  // because the option is optional and stays empty when omitted.
  if (is_given(min_tokens) && !to_u64(min_tokens, "min_tokens", options.min_tokens)) return nullptr;
  if (is_given(max_result_tokens)) {
    std::uint64_t ceiling = 0;
    if (!to_u64(max_result_tokens, "max_result_tokens", ceiling)) return nullptr;
    options.max_result_tokens = ceiling;
  }
  if (is_given(store)) {
    std::string location;
    if (!to_path(store, "retrieval_store", location)) return nullptr;
    options.retrieval_store = std::move(location);
  }
  // When namespace is omitted, the options keep their own default namespace.
  if (is_given(namespace_arg) && !to_utf8(namespace_arg, "namespace", options.retrieval_namespace)) return nullptr;

  // Every option has been converted before the core runs, so argument errors never depend on the
  // request's contents.
  zx::Result<zx::RequestResult> compressed = zx::compress_request(body, options);
  if (!compressed) {
    raise_core_error(compressed.error());
    return nullptr;
  }
  return new_request_result(*compressed);
}

}  // namespace

// Exposed outside this file so the module's method table can list it; memory_guarded turns an
// allocation failure into MemoryError.
PyObject* py_compress_request(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return memory_guarded([&] { return compress_request_body(args, kwargs); });
}

}  // namespace zxpy

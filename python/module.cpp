// The zanthorix extension module: initialization and the four functions.
//
// Every function runs with the GIL held from start to end: the core is called
// directly, and nothing here releases the lock or keeps state between calls.
// The entry points are noexcept: the core reports errors as values, and the
// only C++ exception left, running out of memory, becomes MemoryError at the
// entry point (memory_guarded() in errors.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "py_ref.h"
#include "request.h"
#include "types.h"
#include "zanthorix/budget.h"
#include "zanthorix/codec.h"
#include "zanthorix/names.h"
#include "zanthorix/pipeline.h"
#include "zanthorix/retrieval.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zxpy {
namespace {

// The store's lock-wait hook: lets the interpreter run its signal handlers
// (the GIL is held for the whole call). An exception a handler raises, such
// as KeyboardInterrupt, ends the wait; the core then fails the call, and the
// pending exception is what the caller sees.
bool keep_waiting_for_store_lock() noexcept { return PyErr_CheckSignals() == 0; }

// After a call on a large payload, hands the memory its work freed back to
// the system. The allocator keeps freed memory for reuse, and the pages of
// a parsed document freed in the middle of the heap would otherwise stay
// resident beside the result built next. A trim costs tens of microseconds,
// against milliseconds for a call on 256 KB.
constexpr std::size_t kTrimAfterBytes = std::size_t{256} << 10;
void release_freed_memory(std::size_t payload_bytes) {
#if defined(__GLIBC__)
  if (payload_bytes >= kTrimAfterBytes) malloc_trim(0);
#else
  (void)payload_bytes;
#endif
}

// compress and inspect share one procedure. inspect runs in preview mode
// (nothing is persisted) and accepts heuristic counts under a budget.
enum class CallKind { Compress, Inspect };

struct CompressArgs {
  Payload payload;
  std::optional<EnumChoice> format;
  std::optional<EnumChoice> preset;
  std::optional<std::uint64_t> target_tokens;
  bool require_target = false;
  std::optional<EnumChoice> encoding;
  // Borrowed from the PruningPolicy argument, which outlives the call.
  const zx::PruningPolicy* pruning = nullptr;
};

bool is_given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

bool to_optional_enum(PyObject* obj, EnumClass cls, const char* wrapper, const char* parameter,
                      std::optional<EnumChoice>& out) {
  if (!is_given(obj)) return true;
  EnumChoice choice;
  if (!to_enum_choice(obj, cls, wrapper, parameter, choice)) return false;
  out = std::move(choice);
  return true;
}

// Converts every argument, in parameter order: the first bad one raises.
bool convert_compress_args(PyObject* args, PyObject* kwargs, const char* format, CompressArgs& out) {
  static const char* kwlist[] = {"payload",        "format",   "preset",  "target_tokens",
                                 "require_target", "encoding", "pruning", nullptr};
  PyObject* payload = nullptr;
  PyObject* input_format = nullptr;
  PyObject* preset = nullptr;
  PyObject* target_tokens = nullptr;
  PyObject* require_target = nullptr;
  PyObject* encoding = nullptr;
  PyObject* pruning = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &payload, &input_format, &preset,
                                   &target_tokens, &require_target, &encoding, &pruning)) {
    return false;
  }
  if (!to_payload(payload, "payload", out.payload)) return false;
  if (!to_optional_enum(input_format, EnumClass::InputFormat, "FormatArg", "format", out.format)) return false;
  if (!to_optional_enum(preset, EnumClass::Preset, "PresetArg", "preset", out.preset)) return false;
  if (is_given(target_tokens)) {
    std::uint64_t target = 0;
    if (!to_u64(target_tokens, "target_tokens", target)) return false;
    out.target_tokens = target;
  }
  // Only an omitted require_target defaults; None is refused.
  if (require_target != nullptr && !to_bool(require_target, "require_target", out.require_target)) return false;
  if (!to_optional_enum(encoding, EnumClass::Encoding, "EncodingArg", "encoding", out.encoding)) return false;
  if (is_given(pruning)) {
    out.pruning = as_pruning_policy(pruning);
    if (out.pruning == nullptr) {
      raise_type_error(not_instance(pruning, pruning_policy_class_name()));
      note_parameter("pruning");
      return false;
    }
  }
  return true;
}

// A member resolves to itself, a name through the core's shared lookup.
template <class E>
std::optional<E> resolve(const EnumChoice& choice, zx::Result<E> (*lookup)(std::string_view)) {
  if (choice.member) return static_cast<E>(*choice.member);
  zx::Result<E> resolved = lookup(choice.name);
  if (!resolved) {
    raise_core_error(resolved.error());
    return std::nullopt;
  }
  return *resolved;
}

// The policy the core runs with: the preset, the budget and pruning through
// the builder, then the encoding and the retrieval settings.
std::optional<zx::CompressionPolicy> make_policy(const CompressArgs& args, CallKind kind) {
  std::optional<zx::Preset> preset;
  if (args.preset && !(preset = resolve<zx::Preset>(*args.preset, zx::resolve_preset))) return std::nullopt;

  zx::CompressionPolicyBuilder builder;
  if (preset) builder.preset(*preset);
  if (args.target_tokens) builder.target_tokens(*args.target_tokens);
  if (args.pruning != nullptr) {
    // Without a keep ratio the lossy step searches upwards from 0 for the
    // target instead.
    builder.lossy(true)
        .lossy_ratio(args.pruning->keep_ratio.value_or(0.0))
        .preserve_paths(args.pruning->preserve_paths);
  }
  builder.preview(kind == CallKind::Inspect);
  zx::Result<zx::CompressionPolicy> policy = std::move(builder).build();
  if (!policy) {
    raise_core_error(policy.error());
    return std::nullopt;
  }

  if (args.encoding) {
    std::optional<zx::Encoding> encoding = resolve<zx::Encoding>(*args.encoding, zx::resolve_encoding);
    if (!encoding) return std::nullopt;
    policy->encoding = *encoding;
  }
  if (args.pruning != nullptr) {
    if (args.pruning->retrieval_store) policy->retrieval_store = args.pruning->retrieval_store;
    if (args.pruning->retrieval_namespace) policy->retrieval_namespace = *args.pruning->retrieval_namespace;
    policy->pruning = *args.pruning;
  }
  return std::move(*policy);
}

PyObject* run_compression(PyObject* args, PyObject* kwargs, CallKind kind) {
  CompressArgs call;
  const char* format = kind == CallKind::Compress ? "O|$OOOOOO:compress" : "O|$OOOOOO:inspect";
  if (!convert_compress_args(args, kwargs, format, call)) return nullptr;

  const zx::CallRequest request{call.target_tokens, call.require_target, kind == CallKind::Inspect};
  if (zx::broken_call_rule(request, nullptr) == zx::CallRule::RequireTargetWithoutTarget) {
    raise(Exc::Config, "require_target requires target_tokens");
    return nullptr;
  }
  if (!call.target_tokens && call.pruning != nullptr && !call.pruning->keep_ratio) {
    raise(Exc::Config, "pruning requires target_tokens or keep_ratio");
    return nullptr;
  }
  zx::InputFormat input_format = zx::InputFormat::Auto;
  if (call.format) {
    std::optional<zx::InputFormat> resolved = resolve<zx::InputFormat>(*call.format, zx::resolve_format);
    if (!resolved) return nullptr;
    input_format = *resolved;
  }
  std::optional<zx::CompressionPolicy> policy = make_policy(call, kind);
  if (!policy) return nullptr;

  zx::Result<zx::CompressionOutput> output =
      zx::compress(zx::CompressionInput{call.payload.view(), input_format}, *policy);
  if (!output) {
    raise_core_error(output.error());
    return nullptr;
  }
  release_freed_memory(call.payload.view().size());
  const zx::CompressionReport& report = output->report;

  const zx::CallRule broken = zx::broken_call_rule(request, &report);
  if (broken == zx::CallRule::InexactEstimatorWithTarget) {
    raise(Exc::Estimator,
          "exact token estimator unavailable for a budget-constrained call; pass allow_heuristic_budget=True to "
          "opt into the heuristic estimator");
    return nullptr;
  }
  PyRef py_report(report_to_py(report));
  if (!py_report) return nullptr;
  if (broken == zx::CallRule::BudgetUnmet) {
    raise_budget_unmet(report.compressed_tokens, py_report.get());
    return nullptr;
  }
  if (kind == CallKind::Inspect) return py_report.release();
  // An unchanged payload given as bytes is handed back as the same object:
  // bytes are immutable, and a large payload is not held twice.
  if (PyObject* given = call.payload.bytes_object(); given != nullptr && output->payload == call.payload.view()) {
    return new_compression_result(given, py_report.get());
  }
  return new_compression_result(output->payload, py_report.get());
}

PyObject* py_compress(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return memory_guarded([&] { return run_compression(args, kwargs, CallKind::Compress); });
}

PyObject* py_inspect(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return memory_guarded([&] { return run_compression(args, kwargs, CallKind::Inspect); });
}

PyObject* py_decode_body(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"payload", "from_format", nullptr};
  PyObject* payload_arg = nullptr;
  PyObject* from_format = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:decode", const_cast<char**>(kwlist), &payload_arg,
                                   &from_format)) {
    return nullptr;
  }
  std::string payload;
  if (!to_payload(payload_arg, "payload", payload)) return nullptr;
  std::string mode_name = "auto";
  if (is_given(from_format) && !to_utf8(from_format, "from_format", mode_name)) return nullptr;

  zx::Result<zx::DecodeMode> mode = zx::resolve_decode_mode(mode_name);
  if (!mode) {
    raise_core_error(mode.error());
    return nullptr;
  }
  zx::Result<std::string> decoded = zx::decode(payload, *mode);
  if (!decoded) {
    raise_core_error(decoded.error());
    return nullptr;
  }
  return PyBytes_FromStringAndSize(decoded->data(), static_cast<Py_ssize_t>(decoded->size()));
}

// The reference's text: a str as it is; anything else as the compact JSON of
// its conversion, whose exceptions pass through untouched.
bool reference_text(PyObject* reference, std::string& out) {
  if (PyUnicode_Check(reference)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(reference, &size);
    if (utf8 == nullptr) return false;
    out.assign(utf8, static_cast<std::size_t>(size));
    return true;
  }
  zx::json::Value value;
  if (!py_to_json(reference, value)) return false;
  out = zx::json::write_compact(value);
  return true;
}

PyObject* py_retrieve_body(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"reference", "retrieval_store", "namespace", nullptr};
  PyObject* reference = nullptr;
  PyObject* store_arg = nullptr;
  PyObject* namespace_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:retrieve", const_cast<char**>(kwlist), &reference, &store_arg,
                                   &namespace_arg)) {
    return nullptr;
  }
  std::optional<std::string> root;
  if (is_given(store_arg)) {
    std::string path;
    if (!to_path(store_arg, "retrieval_store", path)) return nullptr;
    root = std::move(path);
  }
  std::optional<std::string> explicit_namespace;
  if (is_given(namespace_arg)) {
    std::string name;
    if (!to_utf8(namespace_arg, "namespace", name)) return nullptr;
    explicit_namespace = std::move(name);
  }

  std::string text;
  if (!reference_text(reference, text)) return nullptr;
  zx::Result<zx::RetrievalReference> parsed = zx::parse_retrieval_reference(text);
  if (!parsed) {
    raise_core_error(parsed.error());
    return nullptr;
  }
  // An explicit namespace wins over the marker's own.
  const std::string ns = explicit_namespace ? *explicit_namespace : parsed->namespace_.value_or("default");

  zx::Result<zx::RetrievalStore> store = zx::RetrievalStore::open("filesystem", "sha256", root);
  if (!store) {
    raise_core_error(store.error());
    return nullptr;
  }
  zx::LookupResult found = store->retrieve(parsed->hash, ns);
  if (PyErr_Occurred()) return nullptr;  // a signal handler raised while waiting for the lock
  if (found.status != zx::LookupStatus::Found) {
    raise(Exc::Retrieval, zx::lookup_failure_message(found, parsed->hash, ns));
    return nullptr;
  }
  return PyBytes_FromStringAndSize(found.bytes.data(), static_cast<Py_ssize_t>(found.bytes.size()));
}

PyObject* py_decode(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return memory_guarded([&] { return py_decode_body(args, kwargs); });
}

PyObject* py_retrieve(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return memory_guarded([&] { return py_retrieve_body(args, kwargs); });
}

PyMethodDef kFunctions[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_compress)), METH_VARARGS | METH_KEYWORDS,
     "compress(payload, *, format=None, preset=None, target_tokens=None, require_target=False, encoding=None, "
     "pruning=None)\n--\n\n"},
    {"inspect", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_inspect)), METH_VARARGS | METH_KEYWORDS,
     "inspect(payload, *, format=None, preset=None, target_tokens=None, require_target=False, encoding=None, "
     "pruning=None)\n--\n\n"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_decode)), METH_VARARGS | METH_KEYWORDS,
     "decode(payload, *, from_format=\"auto\")\n--\n\n"},
    {"retrieve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_retrieve)), METH_VARARGS | METH_KEYWORDS,
     "retrieve(reference, *, retrieval_store=None, namespace=None)\n--\n\n"
     "Restore bytes by raw SHA-256 hash, legacy text marker, or serialized JSON `$zx_ref` marker.\n"
     "An explicit `namespace` overrides a namespace embedded in a marker."},
    {"compress_request", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_compress_request)),
     METH_VARARGS | METH_KEYWORDS, kCompressRequestDoc},
    {"recall", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_recall)), METH_VARARGS | METH_KEYWORDS,
     kRecallDoc},
    {"recall_tool", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_recall_tool)),
     METH_VARARGS | METH_KEYWORDS, kRecallToolDoc},
    {nullptr, nullptr, 0, nullptr},
};

// Adds, in order, the classes, the exception classes and the functions. For
// an object that is not a module the first addition fails with the
// interpreter's own TypeError.
int zanthorix_exec(PyObject* module) noexcept {
  if (!add_classes(module)) return -1;
  if (!add_exception_classes(module)) return -1;
  if (PyModule_AddFunctions(module, kFunctions) < 0) return -1;
  zx::set_lock_wait_poll(&keep_waiting_for_store_lock);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(zanthorix_exec)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "zanthorix", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace zxpy

PyMODINIT_FUNC PyInit_zanthorix(void) { return PyModuleDef_Init(&zxpy::kModule); }

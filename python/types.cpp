// The module's classes.
//
// Type objects are heap types built from specs whose names carry the
// "builtins." prefix: that gives each class __module__ "builtins", the full
// name builtins.X in messages, and "cannot create 'builtins.X' instances" from
// the interpreter for every class created with DISALLOW_INSTANTIATION. The
// types are immutable, so class attributes (the enum members above all) can
// not be rebound from Python.
//
// Every type object and every enum member is created once per process, on
// first use, with the GIL held; a second check after creation lets a thread
// that lost a race drop its copy.
#include "types.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "args.h"
#include "errors.h"
#include "py_ref.h"
#include "zanthorix/text.h"

namespace zxpy {
namespace {

// Indexes g_types. Its first four values must line up with EnumClass, kEnumTables and kEnumSpecs.
// enum_member casts an EnumClass straight to Cls, and class_type treats any index below
// kEnumClassCount as an enum-like class.
enum class Cls {
  InputFormat,
  Preset,
  Encoding,
  Status,
  PruningPolicy,
  EstimatorInfo,
  CompressionReport,
  CompressionResult
};
// Must equal the number of Cls values, since g_types and the casts in class_type rely on it.
constexpr int kClassCount = 8;

// Type objects by Cls index, null until class_type first creates them. Each entry keeps the
// creation reference and never drops it, so a type lives for the rest of the process.
PyTypeObject* g_types[kClassCount] = {};

PyObject* new_text(std::string_view text) {
  // "replace" turns invalid UTF-8 into U+FFFD instead of raising, so this fails only for want of
  // memory.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Reads a PyObject* field at the byte offset carried in a getset's closure:
// attributes that hand out the same object on every access.
PyObject* get_object_field(PyObject* self, void* closure) {
  // ZXPY_FIELD packed the byte offset into the pointer. For ReportObject::raw it is
  // offsetof(ReportObject, raw), which is added to the object's address.
  auto offset = reinterpret_cast<std::uintptr_t>(closure);
  PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
  // A field that is still null reads as None, so a half-built object cannot hand out a null
  // pointer.
  return Py_NewRef(value != nullptr ? value : Py_None);
}

#define ZXPY_FIELD(type, member) reinterpret_cast<void*>(static_cast<std::uintptr_t>(offsetof(type, member)))

// Frees an instance of a heap type without Python references of its own.
void plain_dealloc(PyObject* self) {
  // The type is read before tp_free releases the memory. Instances of heap types hold a reference
  // to their type, and that reference has to be dropped last.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- Enum-like classes --------------------------------------------------------

struct EnumObject {
  // cls is an index into kEnumTables; value is the member's position in that table's member list.
  PyObject_HEAD int cls;  // EnumClass
  int value;              // the core enum's declaration index
};

// A member's position is its value, so the order here must follow the core enum's declaration
// order. That lets enum_member(cls, static_cast<int>(core_value)) find the right member.
constexpr const char* kInputFormatMembers[] = {"AUTO",       "OPENAI_JSON",    "ANTHROPIC_JSON", "JSON",
                                               "PLAIN_TEXT", "COMMAND_OUTPUT", "GIT_DIFF"};
constexpr const char* kPresetMembers[] = {"CONSERVATIVE", "BALANCED", "AGGRESSIVE"};
constexpr const char* kEncodingMembers[] = {"JSON", "TOON"};
constexpr const char* kStatusMembers[] = {"COMPRESSED", "PASSTHROUGH"};

// Describes one enum-like class: the name used by repr and error messages, and its member names in
// value order.
struct EnumTable {
  const char* name;
  const char* const* members;
  int count;
};

// Indexed by EnumClass.
constexpr EnumTable kEnumTables[] = {
    {"InputFormat", kInputFormatMembers, 7},
    {"Preset", kPresetMembers, 3},
    {"Encoding", kEncodingMembers, 2},
    {"Status", kStatusMembers, 2},
};
// Number of enum-like classes and rows of g_members; it must match the first four Cls values.
constexpr int kEnumClassCount = 4;
// Width of g_members: the largest member count in kEnumTables, which is InputFormat's 7.
constexpr int kMaxMembers = 7;

// Borrowed pointers to each class's members, filled by remember_members once a type wins creation.
// Slots past a table's count stay null.
PyObject* g_members[kEnumClassCount][kMaxMembers] = {};

PyObject* enum_repr(PyObject* self) {
  auto* e = reinterpret_cast<EnumObject*>(self);
  const EnumTable& table = kEnumTables[e->cls];
  // InputFormat with value 6 gives "InputFormat.GIT_DIFF".
  return PyUnicode_FromFormat("%s.%s", table.name, table.members[e->value]);
}

// int() yields the declaration index, so int(Preset.BALANCED) is 1.
PyObject* enum_int(PyObject* self) { return PyLong_FromLong(reinterpret_cast<EnumObject*>(self)->value); }

// == and != between members of one class; everything else is left to the
// interpreter, so a member never equals a plain int and ordering raises.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  // Values are compared only after an exact type check. Status.COMPRESSED and Encoding.JSON both
  // have value 0, yet they get NotImplemented here, and the interpreter's identity fallback makes
  // == False.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
  const bool equal = reinterpret_cast<EnumObject*>(self)->value == reinterpret_cast<EnumObject*>(other)->value;
  return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
}

// No tp_hash: with rich comparison defined the interpreter makes members
// unhashable (__hash__ is None).
PyType_Slot kEnumSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(enum_repr)},
    {Py_nb_int, reinterpret_cast<void*>(enum_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare)},
    {Py_tp_dealloc, reinterpret_cast<void*>(plain_dealloc)},
    {0, nullptr},
};

// IMMUTABLETYPE blocks assigning class attributes, and DISALLOW_INSTANTIATION leaves tp_new unset.
// Without Py_TPFLAGS_BASETYPE the classes also cannot be subclassed.
constexpr unsigned kFixedFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Indexed like kEnumTables; all four specs share kEnumSlots and the EnumObject layout.
PyType_Spec kEnumSpecs[] = {
    {"builtins.InputFormat", sizeof(EnumObject), 0, kFixedFlags, kEnumSlots},
    {"builtins.Preset", sizeof(EnumObject), 0, kFixedFlags, kEnumSlots},
    {"builtins.Encoding", sizeof(EnumObject), 0, kFixedFlags, kEnumSlots},
    {"builtins.Status", sizeof(EnumObject), 0, kFixedFlags, kEnumSlots},
};

// Builds an enum-like type with its members as class attributes, in
// declaration order. Members are stored straight into the type's dict because
// the type is immutable.
PyObject* create_enum_type(int cls) {
  // PyRef drops the type on any early return, and with it every member already placed in its dict.
  PyRef type(new_heap_type(&kEnumSpecs[cls]));
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
  const EnumTable& table = kEnumTables[cls];
  for (int i = 0; i < table.count; ++i) {
    // Members are allocated directly because the class refuses instantiation from Python. tp_alloc
    // zero-fills, and the next lines set both fields.
    PyRef member(tp->tp_alloc(tp, 0));
    if (!member) return nullptr;
    auto* e = reinterpret_cast<EnumObject*>(member.get());
    e->cls = cls;
    e->value = i;
    // A failure here leaves an exception set and returns null. Members added so far go with the
    // type.
    if (PyDict_SetItemString(tp->tp_dict, table.members[i], member.get()) < 0) return nullptr;
  }
  // tp_dict was changed directly, so the type's attribute cache must be invalidated before the
  // type is used.
  PyType_Modified(tp);
  return type.release();
}

// Remembers the members of the enum type that won creation. The type's dict
// keeps them alive, and the type object is never freed.
void remember_members(int cls, PyTypeObject* type) {
  const EnumTable& table = kEnumTables[cls];
  for (int i = 0; i < table.count; ++i) {
    // Borrowed lookups under the same names create_enum_type stored them with, so row cls ends up
    // in declaration order.
    g_members[cls][i] = PyDict_GetItemString(type->tp_dict, table.members[i]);
  }
}

// ---- PruningPolicy -----------------------------------------------------------

struct PruningPolicyObject {
  // tp_alloc hands back zeroed memory with no C++ constructor run. The policy is built with
  // placement new in make_pruning_policy and destroyed by hand in pruning_dealloc.
  PyObject_HEAD zx::PruningPolicy policy;
};

PyObject* make_pruning_policy(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"keep_ratio", "preserve_paths", "retrieval_store", "retrieval_namespace", nullptr};
  PyObject* keep_ratio = Py_None;
  PyObject* preserve_paths = Py_None;
  PyObject* retrieval_store = Py_None;
  PyObject* retrieval_namespace = Py_None;
  // Every argument is optional and taken as an object, so None can mean "keep the default" for
  // each one.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO:PruningPolicy", const_cast<char**>(kwlist), &keep_ratio,
                                   &preserve_paths, &retrieval_store, &retrieval_namespace)) {
    return nullptr;
  }
  // The policy is built and checked in full before anything is allocated, so a bad argument leaves
  // no half-made Python object behind.
  zx::PruningPolicy policy;
  if (keep_ratio != Py_None) {
    double ratio = 0.0;
    if (!to_double(keep_ratio, "keep_ratio", ratio)) return nullptr;
    policy.keep_ratio = ratio;
  }
  if (preserve_paths != Py_None && !to_string_list(preserve_paths, "preserve_paths", policy.preserve_paths)) {
    return nullptr;
  }
  if (retrieval_store != Py_None) {
    std::string path;
    if (!to_path(retrieval_store, "retrieval_store", path)) return nullptr;
    policy.retrieval_store = std::move(path);
  }
  if (retrieval_namespace != Py_None) {
    std::string name;
    if (!to_utf8(retrieval_namespace, "retrieval_namespace", name)) return nullptr;
    policy.retrieval_namespace = std::move(name);
  }
  // Written so that NaN fails too.
  if (policy.keep_ratio && !(*policy.keep_ratio > 0.0 && *policy.keep_ratio <= 1.0)) {
    // A ratio of 0.5 or 1.0 passes; 0, a negative value, 1.5 or NaN lands here.
    raise(Exc::Config, "keep_ratio must be greater than 0 and at most 1");
    return nullptr;
  }
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // The policy is moved into the zeroed memory tp_alloc returned.
  new (&reinterpret_cast<PruningPolicyObject*>(self)->policy) zx::PruningPolicy(std::move(policy));
  return self;
}

PyObject* pruning_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return memory_guarded([&] { return make_pruning_policy(type, args, kwargs); });
}

void pruning_dealloc(PyObject* self) {
  // The explicit destructor has to run while the memory is still valid, before plain_dealloc frees
  // it.
  reinterpret_cast<PruningPolicyObject*>(self)->policy.~PruningPolicy();
  plain_dealloc(self);
}

PyObject* pruning_keep_ratio(PyObject* self, void*) {
  const auto& ratio = reinterpret_cast<PruningPolicyObject*>(self)->policy.keep_ratio;
  // None when the policy was made without keep_ratio.
  return ratio ? PyFloat_FromDouble(*ratio) : Py_NewRef(Py_None);
}

PyObject* pruning_preserve_paths(PyObject* self, void*) {
  const auto& paths = reinterpret_cast<PruningPolicyObject*>(self)->policy.preserve_paths;
  // A new list is built on each access, so mutating it leaves the policy unchanged.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(paths.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    PyObject* text = new_text(paths[i]);
    // On failure PyRef drops the partly filled list. PyList_New leaves unset slots null, which
    // list deallocation skips.
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
  }
  return list.release();
}

// Only keep_ratio and preserve_paths have attributes. The retrieval store and namespace are kept
// in the policy but cannot be read back from Python.
PyGetSetDef kPruningGetSet[] = {
    {"keep_ratio", pruning_keep_ratio, nullptr, nullptr, nullptr},
    {"preserve_paths", pruning_preserve_paths, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kPruningSlots[] = {
    {Py_tp_doc, const_cast<char*>("PruningPolicy(keep_ratio=None, preserve_paths=None, retrieval_store=None, "
                                  "retrieval_namespace=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(pruning_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pruning_dealloc)},
    {Py_tp_getset, kPruningGetSet},
    {0, nullptr},
};

// Leaves out DISALLOW_INSTANTIATION because this is the one class Python code constructs, through
// pruning_new.
PyType_Spec kPruningSpec = {"builtins.PruningPolicy", sizeof(PruningPolicyObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kPruningSlots};

// ---- EstimatorInfo -----------------------------------------------------------

// Holds only str, None and bool, so it cannot take part in a cycle.
struct EstimatorInfoObject {
  PyObject_HEAD PyObject* backend;
  PyObject* model;
  PyObject* is_exact;
};

// Py_XDECREF because new_estimator_info can fail after allocation, while later fields are still
// null.
void estimator_dealloc(PyObject* self) {
  auto* e = reinterpret_cast<EstimatorInfoObject*>(self);
  Py_XDECREF(e->backend);
  Py_XDECREF(e->model);
  Py_XDECREF(e->is_exact);
  plain_dealloc(self);
}

PyGetSetDef kEstimatorGetSet[] = {
    {"backend", get_object_field, nullptr, nullptr, ZXPY_FIELD(EstimatorInfoObject, backend)},
    {"model", get_object_field, nullptr, nullptr, ZXPY_FIELD(EstimatorInfoObject, model)},
    {"is_exact", get_object_field, nullptr, nullptr, ZXPY_FIELD(EstimatorInfoObject, is_exact)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kEstimatorSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(estimator_dealloc)},
    {Py_tp_getset, kEstimatorGetSet},
    {0, nullptr},
};

// Not GC-tracked, following the reasoning on the struct above.
PyType_Spec kEstimatorSpec = {"builtins.EstimatorInfo", sizeof(EstimatorInfoObject), 0, kFixedFlags, kEstimatorSlots};

// ---- CompressionReport -------------------------------------------------------

// Garbage-collected: `raw` is a plain dict the caller may fill with anything,
// this report included.
struct ReportObject {
  // Fields stay null until new_compression_report sets them; get_object_field reads a null field
  // as None.
  PyObject_HEAD PyObject* schema_version;
  PyObject* original_tokens;
  PyObject* compressed_tokens;
  PyObject* saved_tokens;
  PyObject* savings_ratio;
  PyObject* savings_pct;
  PyObject* estimator;
  PyObject* status;
  PyObject* preset;
  PyObject* format;
  PyObject* task_scope;
  PyObject* warnings;  // tuple of str; handed out as a new list
  PyObject* raw;
};

// clang-format off
#define ZXPY_REPORT_FIELDS(X)                                                                                   \
  X(schema_version) X(original_tokens) X(compressed_tokens) X(saved_tokens) X(savings_ratio) X(savings_pct) \
      X(estimator) X(status) X(preset) X(format) X(task_scope) X(warnings) X(raw)
// clang-format on

int report_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of heap types own a reference to their type, so traversal must report the type as
  // well.
  Py_VISIT(Py_TYPE(self));
  auto* r = reinterpret_cast<ReportObject*>(self);
#define ZXPY_VISIT(f) Py_VISIT(r->f);
  // Expands to one Py_VISIT per name in ZXPY_REPORT_FIELDS. A field added to the struct has to be
  // added to that macro, or it is neither traversed nor cleared.
  ZXPY_REPORT_FIELDS(ZXPY_VISIT)
#undef ZXPY_VISIT
  return 0;
}

int report_clear(PyObject* self) {
  auto* r = reinterpret_cast<ReportObject*>(self);
#define ZXPY_CLEAR(f) Py_CLEAR(r->f);
  // Py_CLEAR nulls each field before releasing it, so code run by a release never sees a dangling
  // pointer.
  ZXPY_REPORT_FIELDS(ZXPY_CLEAR)
#undef ZXPY_CLEAR
  return 0;
}

void gc_dealloc(PyObject* self, inquiry clear) {
  // Untracking comes first, so that a collection triggered while fields are being cleared cannot
  // visit the object.
  PyObject_GC_UnTrack(self);
  clear(self);
  plain_dealloc(self);
}

// Shares gc_dealloc with CompressionResult; only the clear function differs.
void report_dealloc(PyObject* self) { gc_dealloc(self, report_clear); }

// Copied item by item: PySequence_List keeps a reference to the tuple when
// it runs out of memory making the list (CPython 3.11 does), which leaks it.
PyObject* report_warnings(PyObject* self, void*) {
  PyObject* warnings = reinterpret_cast<ReportObject*>(self)->warnings;
  // A report whose warnings were never set yields an empty list.
  const Py_ssize_t n = warnings != nullptr ? PyTuple_GET_SIZE(warnings) : 0;
  PyObject* list = PyList_New(n);
  if (list == nullptr) return nullptr;
  // Py_NewRef because the tuple keeps its own references to the strings.
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, Py_NewRef(PyTuple_GET_ITEM(warnings, i)));
  return list;
}

// No setters are given, so every attribute is read-only.
PyGetSetDef kReportGetSet[] = {
    {"schema_version", get_object_field, nullptr, nullptr, ZXPY_FIELD(ReportObject, schema_version)},
    {"original_tokens", get_object_field, nullptr, nullptr, ZXPY_FIELD(ReportObject, original_tokens)},
    {"compressed_tokens", get_object_field, nullptr, nullptr, ZXPY_FIELD(ReportObject, compressed_tokens)},
    {"saved_tokens", get_object_field, nullptr, nullptr, ZXPY_FIELD(ReportObject, saved_tokens)},
    {"savings_ratio", get_object_field, nullptr, nullptr, ZXPY_FIELD(ReportObject, savings_ratio)},
    {"savings_pct", get_object_field, nullptr, nullptr, ZXPY_FIELD(ReportObject, savings_pct)},
    {"estimator", get_object_field, nullptr, nullptr, ZXPY_FIELD(ReportObject, estimator)},
    {"status", get_object_field, nullptr, nullptr, ZXPY_FIELD(ReportObject, status)},
    {"preset", get_object_field, nullptr, nullptr, ZXPY_FIELD(ReportObject, preset)},
    {"format", get_object_field, nullptr, nullptr, ZXPY_FIELD(ReportObject, format)},
    {"task_scope", get_object_field, nullptr, nullptr, ZXPY_FIELD(ReportObject, task_scope)},
    {"warnings", report_warnings, nullptr, nullptr, nullptr},
    {"raw", get_object_field, nullptr,
     "Full report, converted structurally into a plain Python dict.\n"
     "The attributes above are the subset promoted to first-class attributes;\n"
     "everything else (quality, budget, cache, retrieval, transforms and the rest)\n"
     "is available in this dict rather than modelled as further classes.",
     ZXPY_FIELD(ReportObject, raw)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyObject_GC_Del matches the GC-aware allocation that Py_TPFLAGS_HAVE_GC gives tp_alloc.
PyType_Slot kReportSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(report_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(report_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(report_clear)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_getset, kReportGetSet},
    {0, nullptr},
};

PyType_Spec kReportSpec = {"builtins.CompressionReport", sizeof(ReportObject), 0, kFixedFlags | Py_TPFLAGS_HAVE_GC,
                           kReportSlots};

// ---- CompressionResult -------------------------------------------------------

struct ResultObject {
  PyObject_HEAD PyObject* payload;  // bytes
  PyObject* report;                 // CompressionReport
};

int result_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  auto* r = reinterpret_cast<ResultObject*>(self);
  Py_VISIT(r->payload);
  Py_VISIT(r->report);
  return 0;
}

int result_clear(PyObject* self) {
  auto* r = reinterpret_cast<ResultObject*>(self);
  Py_CLEAR(r->payload);
  Py_CLEAR(r->report);
  return 0;
}

void result_dealloc(PyObject* self) { gc_dealloc(self, result_clear); }

// Strict UTF-8. The error names the first bad sequence in the core's words.
PyObject* result_text(PyObject* self, void*) {
  PyObject* payload = reinterpret_cast<ResultObject*>(self)->payload;
  // A result without payload reads as the empty string.
  if (payload == nullptr) return PyUnicode_FromStringAndSize("", 0);
  const std::string_view bytes(PyBytes_AS_STRING(payload), static_cast<std::size_t>(PyBytes_GET_SIZE(payload)));
  auto valid = zx::validate_utf8(bytes);
  if (!valid) {
    const zx::Utf8Error& error = valid.error();
    const std::size_t start = error.valid_up_to;
    // When error_len is absent, the bad range runs to the end of the bytes. For example,
    // valid_up_to 2 in 4 bytes gives the range 2 to 4.
    const std::size_t end = error.error_len ? start + *error.error_len : bytes.size();
    const std::string reason = error.to_string();
    PyRef exc(PyUnicodeDecodeError_Create("utf-8", bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                          static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(end),
                                          reason.c_str()));
    // The object is raised under its own type, UnicodeDecodeError, so callers can catch it as
    // that. If creating it failed, that failure's exception is what stays set.
    if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
  }
  // Validation has passed, so strict decoding fails only for want of memory.
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
}

PyObject* result_saved_pct(PyObject* self, PyObject*) {
  PyObject* report = reinterpret_cast<ResultObject*>(self)->report;
  PyObject* pct = report != nullptr ? reinterpret_cast<ReportObject*>(report)->savings_pct : nullptr;
  // Gives the report's savings_pct, or 0.0 when there is no report or the field is unset.
  return pct != nullptr ? Py_NewRef(pct) : PyFloat_FromDouble(0.0);
}

PyGetSetDef kResultGetSet[] = {
    {"payload", get_object_field, nullptr, nullptr, ZXPY_FIELD(ResultObject, payload)},
    {"report", get_object_field, nullptr, nullptr, ZXPY_FIELD(ResultObject, report)},
    {"text", result_text, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_NOARGS calls the function with a null second argument, which result_saved_pct ignores.
PyMethodDef kResultMethods[] = {
    {"saved_pct", result_saved_pct, METH_NOARGS, "saved_pct($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(result_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(result_clear)},
    {Py_tp_free, reinterpret_cast<void*>(PyObject_GC_Del)},
    {Py_tp_getset, kResultGetSet},
    {Py_tp_methods, kResultMethods},
    {0, nullptr},
};

PyType_Spec kResultSpec = {"builtins.CompressionResult", sizeof(ResultObject), 0, kFixedFlags | Py_TPFLAGS_HAVE_GC,
                           kResultSlots};

// ---- Type objects ------------------------------------------------------------

PyObject* create_type(Cls cls) {
  switch (cls) {
    case Cls::InputFormat:
    case Cls::Preset:
    case Cls::Encoding:
    // The cast relies on these four Cls values matching the order of kEnumTables and kEnumSpecs.
    case Cls::Status: return create_enum_type(static_cast<int>(cls));
    case Cls::PruningPolicy: return new_heap_type(&kPruningSpec);
    case Cls::EstimatorInfo: return new_heap_type(&kEstimatorSpec);
    case Cls::CompressionReport: return new_heap_type(&kReportSpec);
    case Cls::CompressionResult: return new_heap_type(&kResultSpec);
  }
  // Reached only for a value outside Cls.
  return nullptr;
}

PyTypeObject* class_type(Cls cls) {
  const int i = static_cast<int>(cls);
  // Fast path once a type exists; later calls return it without creating anything.
  if (g_types[i] != nullptr) return g_types[i];
  PyObject* created = create_type(cls);
  if (created == nullptr) return nullptr;
  if (g_types[i] != nullptr) {
    Py_DECREF(created);
    return g_types[i];
  }
  auto* type = reinterpret_cast<PyTypeObject*>(created);
  // Members are recorded only for the type that is kept, so g_members always point into a dict
  // that g_types keeps alive.
  if (i < kEnumClassCount) remember_members(i, type);
  g_types[i] = type;
  return type;
}

struct ModuleClass {
  Cls cls;
  const char* name;
};

// The order in which the module gains its classes.
constexpr ModuleClass kModuleClasses[] = {
    {Cls::Preset, "Preset"},
    {Cls::InputFormat, "InputFormat"},
    {Cls::Encoding, "Encoding"},
    {Cls::Status, "Status"},
    {Cls::PruningPolicy, "PruningPolicy"},
    {Cls::EstimatorInfo, "EstimatorInfo"},
    {Cls::CompressionReport, "CompressionReport"},
    {Cls::CompressionResult, "CompressionResult"},
};

// New object of a class that has no constructor of its own.
PyObject* alloc_instance(Cls cls) {
  PyTypeObject* type = class_type(cls);
  // tp_alloc zero-fills, so every PyObject* field starts null until the caller sets it.
  return type != nullptr ? type->tp_alloc(type, 0) : nullptr;
}

}  // namespace

PyObject* new_heap_type(PyType_Spec* spec) {
  PyObject* type = PyType_FromSpec(spec);
  if (type == nullptr && PyErr_Occurred() == nullptr) PyErr_NoMemory();
  return type;
}

bool add_classes(PyObject* module) {
  for (const ModuleClass& entry : kModuleClasses) {
    PyTypeObject* type = class_type(entry.cls);
    if (type == nullptr) return false;
    // PyModule_AddObjectRef takes its own reference, so g_types keeps the one from creation.
    if (PyModule_AddObjectRef(module, entry.name, reinterpret_cast<PyObject*>(type)) < 0) return false;
  }
  return true;
}

PyObject* enum_member(EnumClass cls, int value) {
  const int c = static_cast<int>(cls);
  // class_type makes sure the members exist before g_members is read.
  if (class_type(static_cast<Cls>(c)) == nullptr) return nullptr;
  if (value < 0 || value >= kEnumTables[c].count) {
    PyErr_Format(PyExc_SystemError, "no member %d in %s", value, kEnumTables[c].name);
    return nullptr;
  }
  // Borrowed: the type's dict holds the member.
  return g_members[c][value];
}

std::optional<int> enum_value(EnumClass cls, PyObject* obj) {
  PyTypeObject* type = g_types[static_cast<int>(cls)];
  // Exact type match; before the class exists no member can exist either, so nullopt is returned.
  if (type == nullptr || Py_TYPE(obj) != type) return std::nullopt;
  return reinterpret_cast<EnumObject*>(obj)->value;
}

const char* enum_class_name(EnumClass cls) { return kEnumTables[static_cast<int>(cls)].name; }

const zx::PruningPolicy* as_pruning_policy(PyObject* obj) {
  PyTypeObject* type = g_types[static_cast<int>(Cls::PruningPolicy)];
  // Any object that is not exactly a PruningPolicy instance, None included, yields nullptr.
  if (type == nullptr || Py_TYPE(obj) != type) return nullptr;
  return &reinterpret_cast<PruningPolicyObject*>(obj)->policy;
}

const char* pruning_policy_class_name() { return "PruningPolicy"; }

PyObject* new_estimator_info(const zx::EstimatorInfo& info) {
  PyRef self(alloc_instance(Cls::EstimatorInfo));
  if (!self) return nullptr;
  auto* e = reinterpret_cast<EstimatorInfoObject*>(self.get());
  // Each field is set as soon as it is made. On an early return PyRef drops self, and
  // estimator_dealloc releases whatever is already set.
  e->is_exact = Py_NewRef(info.is_exact ? Py_True : Py_False);
  e->model = info.model ? new_text(*info.model) : Py_NewRef(Py_None);
  if (e->model == nullptr) return nullptr;
  e->backend = new_text(info.backend);
  if (e->backend == nullptr) return nullptr;
  return self.release();
}

PyObject* new_compression_report(const zx::CompressionReport& report, PyObject* estimator, PyObject* raw) {
  // The member lookup also raises SystemError for a status value that has no member, before
  // anything is allocated.
  PyObject* status = enum_member(EnumClass::Status, static_cast<int>(report.status));
  if (status == nullptr) return nullptr;
  PyRef self(alloc_instance(Cls::CompressionReport));
  if (!self) return nullptr;
  auto* r = reinterpret_cast<ReportObject*>(self.get());
  r->estimator = Py_NewRef(estimator);
  r->status = Py_NewRef(status);
  r->raw = Py_NewRef(raw);
  // Each conversion is stored straight into its field, so on failure report_dealloc clears exactly
  // the fields set so far.
  if (!(r->schema_version = new_text(report.schema_version))) return nullptr;
  if (!(r->original_tokens = PyLong_FromUnsignedLongLong(report.original_tokens))) return nullptr;
  if (!(r->compressed_tokens = PyLong_FromUnsignedLongLong(report.compressed_tokens))) return nullptr;
  if (!(r->saved_tokens = PyLong_FromUnsignedLongLong(report.saved_tokens))) return nullptr;
  if (!(r->savings_ratio = PyFloat_FromDouble(report.savings_ratio))) return nullptr;
  if (!(r->savings_pct = PyFloat_FromDouble(report.savings_pct))) return nullptr;
  if (!(r->preset = new_text(report.preset))) return nullptr;
  if (!(r->format = new_text(report.format))) return nullptr;
  if (!(r->task_scope = new_text(report.task_scope))) return nullptr;
  // Warnings are stored as an immutable tuple of their messages; report_warnings copies them into
  // a fresh list on each access.
  PyRef warnings(PyTuple_New(static_cast<Py_ssize_t>(report.warnings.size())));
  if (!warnings) return nullptr;
  for (std::size_t i = 0; i < report.warnings.size(); ++i) {
    PyObject* message = new_text(report.warnings[i].message);
    if (message == nullptr) return nullptr;
    PyTuple_SET_ITEM(warnings.get(), static_cast<Py_ssize_t>(i), message);
  }
  r->warnings = warnings.release();
  return self.release();
}

PyObject* new_compression_result(std::string_view payload, PyObject* report) {
  // The payload bytes are copied into a new bytes object. PyRef drops it after the overload below
  // takes its own reference.
  PyRef bytes(PyBytes_FromStringAndSize(payload.data(), static_cast<Py_ssize_t>(payload.size())));
  if (!bytes) return nullptr;
  return new_compression_result(bytes.get(), report);
}

PyObject* new_compression_result(PyObject* payload_bytes, PyObject* report) {
  PyRef self(alloc_instance(Cls::CompressionResult));
  if (!self) return nullptr;
  auto* r = reinterpret_cast<ResultObject*>(self.get());
  // Both are new references; result_clear releases them.
  r->payload = Py_NewRef(payload_bytes);
  r->report = Py_NewRef(report);
  return self.release();
}

}  // namespace zxpy

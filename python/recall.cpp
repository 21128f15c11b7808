// zanthorix.recall and zanthorix.recall_tool: reading back what a cut tool
// result omitted, and the tool definition that lets a model ask for it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "py_ref.h"
#include "request.h"
#include "zanthorix/json.h"
#include "zanthorix/recall.h"
#include "zanthorix/token_estimator.h"

namespace zxpy {
namespace {

// A missing keyword argument (nullptr) and an explicit None both count as omitted, so either
// leaves the matching query field or setting at its default.
bool is_given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

// A pair of integers: a tuple or a list of two.
bool to_line_range(PyObject* obj, std::pair<std::uint64_t, std::uint64_t>& out) {
  // Only an actual tuple or list of exactly two items passes; another sequence, or a list of
  // three, raises this TypeError. The size call cannot fail for these two types.
  if (!(PyTuple_Check(obj) || PyList_Check(obj)) || PySequence_Size(obj) != 2) {
    raise_type_error(join_text({"lines must be a (start, end) pair of integers, not ", type_name(obj)}));
    note_parameter("lines");
    return false;
  }
  // Each item is a new reference held by a PyRef, so the early returns below drop it. Conversion
  // stops at the first bad item. For example, (10, 20) gives {10, 20}, and (10, -1) fails on the
  // second item, both reported as "lines".
  PyRef start(PySequence_GetItem(obj, 0));
  if (!start) return false;
  PyRef end(PySequence_GetItem(obj, 1));
  if (!end) return false;
  return to_u64(start.get(), "lines", out.first) && to_u64(end.get(), "lines", out.second);
}

PyObject* recall_body(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"id", "lines", "pattern", "retrieval_store", "namespace", nullptr};
  PyObject* id_arg = nullptr;
  PyObject* lines = nullptr;
  PyObject* pattern = nullptr;
  PyObject* store_arg = nullptr;
  PyObject* namespace_arg = nullptr;
  // id may be positional or keyword; everything after "$" is keyword-only.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:recall", const_cast<char**>(kwlist), &id_arg, &lines,
                                   &pattern, &store_arg, &namespace_arg))
    return nullptr;
  std::string id;
  if (!to_utf8(id_arg, "id", id)) return nullptr;
  zx::RecallQuery query;
  // lines and pattern are independent: neither, either or both may be set in the query, and the
  // core decides how they combine.
  if (is_given(lines)) {
    std::pair<std::uint64_t, std::uint64_t> range;
    if (!to_line_range(lines, range)) return nullptr;
    query.lines = range;
  }
  if (is_given(pattern)) {
    std::string text;
    if (!to_utf8(pattern, "pattern", text)) return nullptr;
    query.pattern = std::move(text);
  }
  std::optional<std::string> root;
  if (is_given(store_arg)) {
    std::string path;
    if (!to_path(store_arg, "retrieval_store", path)) return nullptr;
    root = std::move(path);
  }
  // Unlike retrieve, there is no marker to supply a namespace, so an omitted or None namespace
  // always means "default".
  std::string ns = "default";
  if (is_given(namespace_arg) && !to_utf8(namespace_arg, "namespace", ns)) return nullptr;

  // A store is opened on every call; without retrieval_store no root path is passed and the core
  // picks its own location.
  zx::Result<zx::RetrievalStore> store = zx::RetrievalStore::open("filesystem", "sha256", root);
  if (!store) {
    raise_core_error(store.error());
    return nullptr;
  }
  zx::Result<zx::RecallAnswer> answer = zx::recall(*store, id, ns, query, zx::shared_estimator());
  // This is checked before the core's result because an exception raised by a signal handler must
  // reach the caller as it is; raising the core error would replace it.
  if (PyErr_Occurred()) return nullptr;  // a signal handler raised while waiting for the lock
  if (!answer) {
    raise_core_error(answer.error());
    return nullptr;
  }
  // A lookup that ran but did not find the id carries its message in text, which becomes the
  // Retrieval error.
  if (answer->status != zx::LookupStatus::Found) {
    raise(Exc::Retrieval, answer->text);
    return nullptr;
  }
  // "replace" turns bytes that are not valid UTF-8 into U+FFFD instead of failing the call.
  return PyUnicode_DecodeUTF8(answer->text.data(), static_cast<Py_ssize_t>(answer->text.size()), "replace");
}

PyObject* recall_tool_body(PyObject* args, PyObject* kwargs) {
  static const char* kwlist[] = {"api", nullptr};
  PyObject* api_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:recall_tool", const_cast<char**>(kwlist), &api_arg))
    return nullptr;
  // With api omitted or None, the tool definition is built for "openai_chat".
  std::string name = "openai_chat";
  if (is_given(api_arg) && !to_utf8(api_arg, "api", name)) return nullptr;
  zx::Result<zx::RequestApi> api = zx::resolve_request_api(name);
  // An unknown api name is carried into the same Result as a failed build, so one branch raises
  // for both.
  zx::Result<std::string> tool =
      api ? zx::recall_tool_json(*api) : zx::Result<std::string>(std::unexpected(std::move(api.error())));
  if (!tool) {
    raise_core_error(tool.error());
    return nullptr;
  }
  // The core hands back JSON text; parsing it here and converting gives the caller Python dicts
  // and lists rather than a string.
  auto value = zx::json::parse(*tool);
  if (!value) {
    raise(Exc::Internal, "the recall tool definition does not parse");
    return nullptr;
  }
  return json_to_py(*value);
}

}  // namespace

// The entry points sit outside the anonymous namespace so that the module's method table in
// another file can name them.
PyObject* py_recall(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return memory_guarded([&] { return recall_body(args, kwargs); });
}

PyObject* py_recall_tool(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
  return memory_guarded([&] { return recall_tool_body(args, kwargs); });
}

}  // namespace zxpy

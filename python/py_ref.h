// PyRef: owns one strong reference to a Python object and drops it when it
// goes out of scope, so every early return releases what it holds.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace zxpy {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (nullptr is allowed: the holder is empty).
  explicit PyRef(PyObject* owned) : p_(owned) {}
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : p_(other.release()) {}
  PyRef& operator=(PyRef&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }

  void reset(PyObject* owned = nullptr) {
    PyObject* old = std::exchange(p_, owned);
    Py_XDECREF(old);
  }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace zxpy

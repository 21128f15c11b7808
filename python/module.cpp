// The zanthorix extension module: initialization.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

int zanthorix_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module expected");
    return -1;
  }
  return 0;
}

PyModuleDef_Slot zanthorix_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(zanthorix_exec)},
    {0, nullptr},
};

PyModuleDef zanthorix_def = {
    PyModuleDef_HEAD_INIT, "zanthorix", "", 0, nullptr, zanthorix_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_zanthorix(void) { return PyModuleDef_Init(&zanthorix_def); }

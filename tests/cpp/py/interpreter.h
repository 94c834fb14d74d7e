// An interpreter for the tests of the Python layer.
//
// The test program starts one interpreter and keeps it; the main thread
// plays the asyncio loop thread. Each test holds a PythonScope, as an entry
// from the interpreter would, and runs its Python snippets in a namespace
// of its own.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "py/binding/conversions.h"
#include "py/binding/py_ref.h"
#include "py/binding/python.h"
#include "py/binding/python_scope.h"

namespace quorl::py::testing {

class InterpreterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
    scope_.emplace();
    globals_ = PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
  }

  void TearDown() override {
    ASSERT_EQ(take_error(), "");
    globals_.reset();
    scope_.reset();
  }

  // Runs Python statements; fails the test when they raise.
  void run(const std::string& code) {
    PyRef result = call_builtin("exec", code);
    ASSERT_TRUE(result) << take_error() << "\nin:\n" << code;
  }

  // Evaluates an expression; empty with the exception still set when it
  // raises.
  PyRef eval(const std::string& expression) { return call_builtin("eval", expression); }

  // The value of an expression as its repr, or the exception it raised.
  std::string shown(const std::string& expression) {
    PyRef value = eval(expression);
    if (!value) return take_error();
    PyResult<std::string> text = repr_text(value.get());
    return text.ok() ? text.value() : take_error();
  }

  // Runs the test's snippets in a new module `name`, where get_type_hints
  // resolves the annotations of the classes they define, with the package's
  // Opaque, which the schema compiler takes, stood in for when the package
  // is not loaded.
  void run_in_schema_module(const char* name) {
    run(std::string("import sys, types\n"
                    "cases = types.ModuleType('") +
        name + "')\nsys.modules['" + name + "'] = cases\n");
    PyRef cases = eval("cases");
    globals_ = PyRef::borrow(PyModule_GetDict(cases.get()));
    PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
    run("import sys, types, dataclasses\n"
        "if 'quorl' not in sys.modules:\n"
        "    package = types.ModuleType('quorl')\n"
        "    class Opaque:\n"
        "        def __init__(self, encode, decode): self.encode, self.decode = encode, decode\n"
        "    package.Opaque = Opaque\n"
        "    sys.modules['quorl'] = package\n");
  }

  void bind(const char* name, PyRef object) {
    PyDict_SetItemString(globals_.get(), name, object.get());
  }

  // The pending exception as "TypeName: text", cleared; "" when none.
  static std::string take_error() {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) return "";
    PyRef owned = PyRef::steal(raised);
    std::string text = type_name(raised);
    PyResult<std::string> message = str_text(raised);
    if (message.ok() && !message.value().empty()) text += ": " + message.value();
    PyErr_Clear();
    return text;
  }

  PyRef globals_;

 private:
  PyRef call_builtin(const char* name, const std::string& code) {
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* function = PyDict_GetItemString(builtins, name);
    PyRef source = PyRef::steal(PyUnicode_FromString(code.c_str()));
    return PyRef::steal(
        PyObject_CallFunctionObjArgs(function, source.get(), globals_.get(), nullptr));
  }

  std::optional<PythonScope> scope_;
};

}  // namespace quorl::py::testing

// The binding layer: owned references, entries, argument binding and value
// conversions.
#include <stdexcept>
#include <thread>

#include "interpreter.h"
#include "py/binding/arguments.h"
#include "py/binding/deferred_release.h"
#include "py/binding/entry.h"

// The interpreter is never finalised, so what it holds at exit is not a leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython\n"; }

namespace quorl::py {
namespace {

using testing::InterpreterTest;

using BindingTest = InterpreterTest;

// Deleting the name `thing` leaves the PyRef as the only owner, so the weak reference `alive`
// shows exactly when that last reference is given up. The reset on the worker must not destroy the
// object there; that waits for release_deferred() on this thread.
TEST_F(BindingTest, ReferenceDroppedOffTheLoopThreadIsReleasedOnTheLoopThread) {
  run("class Thing: pass\nthing = Thing()\nimport weakref\nalive = weakref.ref(thing)");
  PyRef thing = eval("thing");
  run("del thing");
  // The reference is moved into the lambda, not copied, so the worker's reset drops the last one.
  // The lambda is mutable because reset() changes the captured PyRef.
  std::thread worker([owned = std::move(thing)]() mutable { owned.reset(); });
  worker.join();
  // The worker has been joined, so its reset has already run; the object still lives because the
  // release was only put off.
  EXPECT_EQ(shown("alive() is not None"), "True");
  release_deferred();
  EXPECT_EQ(shown("alive() is None"), "True");
}

// These two have the signature of a plain C function but throw, which must not pass through the
// interpreter's C frames. The test calls them directly through entry<>, with no function object in
// between.
PyResult<PyRef> throws_runtime_error(PyObject*, PyObject*) {
  throw std::runtime_error("the native side broke");
}
PyResult<PyRef> throws_bad_alloc(PyObject*, PyObject*) { throw std::bad_alloc(); }

// A caught exception becomes a null return with a Python error set. The text of a
// std::runtime_error is kept behind "internal error: ", while std::bad_alloc becomes a bare
// MemoryError.
TEST_F(BindingTest, EntryTurnsExceptionsIntoPythonErrors) {
  EXPECT_EQ(entry<&throws_runtime_error>(nullptr, nullptr), nullptr);
  EXPECT_EQ(take_error(), "RuntimeError: internal error: the native side broke");
  EXPECT_EQ(entry<&throws_bad_alloc>(nullptr, nullptr), nullptr);
  EXPECT_EQ(take_error(), "MemoryError");
}

// One parameter of each kind that matters: a row without kRequired is optional, and only the first
// two rows accept a positional argument. Hence f(1, 2, 3, third=3) is one positional argument too
// many, although four parameters exist.
constexpr Parameter kParameters[] = {
    {"first", kPositionalOnly, kRequired},
    {"second", kPositionalOrKeyword},
    {"third", kKeywordOnly, kRequired},
    {"fourth", kKeywordOnly},
};

// Returns the bound arguments as a tuple, None for an absent one, followed
// by the tuple of surplus arguments.
PyResult<PyRef> bound_tuple(const BoundArguments& bound) {
  // Slots 0 to 3 follow the order of kParameters, and slot 4 takes the surplus; a change to
  // kParameters needs the same change here.
  PyRef result = PyRef::steal(PyTuple_New(5));
  for (Py_ssize_t i = 0; i < 4; ++i) {
    PyObject* value = bound[static_cast<size_t>(i)];
    // PyTuple_SetItem takes over the reference it is given, so each item is borrowed into a PyRef
    // and then released to the tuple. An absent argument is a null pointer, which must be replaced
    // before it goes into a tuple that will be printed.
    PyTuple_SetItem(result.get(), i, PyRef::borrow(value ? value : Py_None).release());
  }
  PyRef extra = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(bound.extra_count())));
  for (size_t i = 0; i < bound.extra_count(); ++i) {
    PyTuple_SetItem(extra.get(), static_cast<Py_ssize_t>(i), PyRef::borrow(bound.extra(i)).release());
  }
  PyTuple_SetItem(result.get(), 4, extra.release());
  return result;
}

// kExtra decides what happens to positional arguments beyond the second: with false they are an
// error, with true extra(1, 2, 3, 4, third=5) leaves (3, 4) as the surplus.
template <bool kExtra>
PyResult<PyRef> vectorcall_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(Signature{"f", kParameters, kExtra}, args, nargs, kwnames, bound));
  return bound_tuple(bound);
}

// The same binding from an argument tuple and a keyword dict instead of a vectorcall array, so
// both overloads of bind_arguments are held to the same rules.
PyResult<PyRef> tuple_binding(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(Signature{"g", kParameters, kCollectsExtra}, args, kwargs, bound));
  return bound_tuple(bound);
}

// A function object keeps a pointer to its PyMethodDef, so the definitions have static storage and
// outlive the functions made from them.
PyMethodDef vectorcall_definition = {"f", method(entry<&vectorcall_binding<false>>),
                                     METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef collecting_definition = {"f", method(entry<&vectorcall_binding<true>>),
                                     METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef tuple_definition = {"g", method(entry<&tuple_binding>),
                                METH_VARARGS | METH_KEYWORDS, nullptr};

TEST_F(BindingTest, ArgumentsBindToParametersOrFailInTheInterpretersWords) {
  bind("f", PyRef::steal(PyCFunction_NewEx(&vectorcall_definition, nullptr, nullptr)));
  bind("extra", PyRef::steal(PyCFunction_NewEx(&collecting_definition, nullptr, nullptr)));
  bind("g", PyRef::steal(PyCFunction_NewEx(&tuple_definition, nullptr, nullptr)));
  struct Case {
    const char* call;
    const char* result;
  };
  // A positional-only name given as a keyword is unexpected, as in f(1, first=1, third=3), whereas
  // `second` given both ways is a duplicate.
  const Case cases[] = {
      {"f(1, third=3)", "(1, None, 3, None, ())"},
      {"f(1, 2, third=3, fourth=4)", "(1, 2, 3, 4, ())"},
      {"f(1, second=2, third=3)", "(1, 2, 3, None, ())"},
      {"f(1, 2, 3, third=3)", "TypeError: f() takes 2 positional arguments but 3 were given"},
      {"f(third=3)", "TypeError: f() missing required argument: 'first'"},
      {"f(1)", "TypeError: f() missing required keyword-only argument: 'third'"},
      {"f(1, first=1, third=3)", "TypeError: f() got an unexpected keyword argument 'first'"},
      {"f(1, 2, second=2, third=3)", "TypeError: f() got multiple values for argument 'second'"},
      {"f(1, third=3, fifth=5)", "TypeError: f() got an unexpected keyword argument 'fifth'"},
      {"extra(1, 2, 3, 4, third=5)", "(1, 2, 5, None, (3, 4))"},
      {"g(1, 2, 3, third=5)", "(1, 2, 5, None, (3,))"},
      {"g(1, **{'third': 3, 'fourth': 4})", "(1, None, 3, 4, ())"},
      {"g(1, second=2)", "TypeError: g() missing required keyword-only argument: 'third'"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.call), c.result) << c.call;
}

// The name passed to each reader appears in its error, so a caller can tell which argument was
// wrong. Values out of range fail and are never wrapped: 2**64 is one more than the largest u64,
// and 2**32 one more than the largest u32.
TEST_F(BindingTest, ConversionsNameTheArgument) {
  auto u64 = [this](const char* expression) -> std::string {
    PyRef value = eval(expression);
    PyResult<uint64_t> read = read_u64("threads", value.get());
    return read.ok() ? std::to_string(read.value()) : take_error();
  };
  EXPECT_EQ(u64("4"), "4");
  EXPECT_EQ(u64("2**64 - 1"), "18446744073709551615");
  EXPECT_EQ(u64("__import__('operator').index(7)"), "7");
  EXPECT_EQ(u64("-1"), "OverflowError: threads is -1, which is not an unsigned 64-bit integer");
  EXPECT_EQ(u64("2**64"),
            "OverflowError: threads is 18446744073709551616, which is not an unsigned 64-bit "
            "integer");
  // Types are checked strictly: a str of digits and a whole float are refused, not converted, and
  // below the int 1 is no bool.
  EXPECT_EQ(u64("'4'"), "TypeError: threads must be an int, not str");
  EXPECT_EQ(u64("4.0"), "TypeError: threads must be an int, not float");

  PyRef big = eval("2**32");
  ASSERT_FALSE(read_u32("join_walk", big.get()).ok());
  EXPECT_EQ(take_error(),
            "OverflowError: join_walk is 4294967296, which is not an unsigned 32-bit integer");

  PyRef one = eval("1");
  ASSERT_FALSE(read_bool("pinned", one.get()).ok());
  EXPECT_EQ(take_error(), "TypeError: pinned must be a bool, not int");
  EXPECT_TRUE(read_bool("pinned", Py_True).value());

  // The text comes back as UTF-8: the single character U+00E9 is the two bytes c3 a9.
  PyRef text = eval("'caf\\u00e9'");
  EXPECT_EQ(read_text("name", text.get()).value(), "caf\xc3\xa9");
  ASSERT_FALSE(read_text("name", Py_None).ok());
  EXPECT_EQ(take_error(), "TypeError: name must be a str, not NoneType");
}

}  // namespace
}  // namespace quorl::py

/*
 * Sorts the arguments of a Python call into one slot for each parameter of a signature, in storage
 * the caller provides. Both bind_arguments overloads, one for the vectorcall layout and one for a
 * tuple and a dict, drive an ArgumentBinder in the same order: positional arguments, surplus,
 * keywords, then the check for required ones. A null slot means that the argument was not given.
 * The slots hold borrowed pointers, so the call's own arguments must outlive the result.
 */
#include "py/binding/arguments.h"

#include <algorithm>
#include <cassert>

#include "py/binding/conversions.h"

namespace quorl::py {

class ArgumentBinder {
 public:
  ArgumentBinder(const Signature& signature, BoundArguments& bound)
      : signature_(signature), bound_(bound) {
    assert(signature.parameters.size() <= BoundArguments::kMaxParameters);
    // Only the slots the signature uses are cleared; those after them keep whatever they held. The
    // clearing matters because null is how bind_keyword and check_required recognise an unfilled
    // parameter.
    std::fill_n(bound_.values_.begin(), signature.parameters.size(), nullptr);
    bound_.extra_count_ = 0;
    bound_.extra_array_ = nullptr;
    bound_.extra_tuple_ = nullptr;
    bound_.extra_offset_ = 0;
  }

  // Binds `count` positional arguments, item(i) giving the i-th. Returns
  // how many were bound; the rest are the surplus.
  template <class Item>
  PyResult<size_t> bind_positional(size_t count, Item item) {
    const size_t accepted = positional_count();
    if (count > accepted && !signature_.collects_extra) {
      return raise_error(PyExc_TypeError, "{}() takes {} positional argument{} but {} {} given",
                         signature_.function, accepted, accepted == 1 ? "" : "s", count,
                         count == 1 ? "was" : "were");
    }
    // With two accepted and three given, a signature that collects extras binds two, counts one as
    // surplus and returns 2; any other has already raised. With one given, one is bound and the
    // second slot stays null for a keyword or check_required.
    size_t bound = std::min(count, accepted);
    for (size_t i = 0; i < bound; ++i) bound_.values_[i] = item(i);
    bound_.extra_count_ = count - bound;
    return bound;
  }

  // How many parameters a positional argument can fill.
  size_t positional_count() const {
    // Counting stops at the first keyword-only parameter, so a signature has to list those last.
    // The count then also serves as the index where they begin.
    size_t count = 0;
    for (const Parameter& parameter : signature_.parameters) {
      if (parameter.kind == kKeywordOnly) break;
      ++count;
    }
    return count;
  }

  bool keyword_only_optional() const {
    return std::none_of(signature_.parameters.begin(), signature_.parameters.end(),
                        [](const Parameter& parameter) {
                          return parameter.kind == kKeywordOnly && parameter.required;
                        });
  }

  void bind_in_order(PyObject* const* args, size_t count) {
    std::copy_n(args, count, bound_.values_.begin());
  }

  // The surplus is not copied: it stays in the caller's array, or in the tuple from an offset on.
  // At most one of the two forms is set, and extra_count_ tells how many arguments it holds.
  void keep_extra(PyObject* const* array) { bound_.extra_array_ = array; }
  void keep_extra(PyObject* tuple, size_t offset) {
    bound_.extra_tuple_ = tuple;
    bound_.extra_offset_ = static_cast<Py_ssize_t>(offset);
  }

  PyStatus bind_keyword(PyObject* name, PyObject* value) {
    if (!PyUnicode_Check(name)) {
      return raise_error(PyExc_TypeError, "{}() keywords must be strings", signature_.function);
    }
    for (size_t i = 0; i < signature_.parameters.size(); ++i) {
      const Parameter& parameter = signature_.parameters[i];
      if (PyUnicode_CompareWithASCIIString(name, parameter.name) != 0) continue;
      // A positional-only parameter can't be named, so its name ends the search and is reported as
      // an unexpected keyword.
      if (parameter.kind == kPositionalOnly) break;
      // A filled slot means that the parameter was already given, either by position or by an
      // earlier keyword.
      if (bound_.values_[i] != nullptr) {
        return raise_error(PyExc_TypeError, "{}() got multiple values for argument '{}'",
                           signature_.function, parameter.name);
      }
      bound_.values_[i] = value;
      return {};
    }
    return raise_error(PyExc_TypeError, "{}() got an unexpected keyword argument '{}'",
                       signature_.function, text_of(name));
  }

  PyStatus check_required() const {
    for (size_t i = 0; i < signature_.parameters.size(); ++i) {
      const Parameter& parameter = signature_.parameters[i];
      if (!parameter.required || bound_.values_[i] != nullptr) continue;
      return raise_error(PyExc_TypeError, "{}() missing required {}argument: '{}'",
                         signature_.function,
                         parameter.kind == kKeywordOnly ? "keyword-only " : "", parameter.name);
    }
    return {};
  }

 private:
  const Signature& signature_;
  BoundArguments& bound_;
};

PyStatus bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, BoundArguments& bound) {
  ArgumentBinder binder(signature, bound);
  // The count may carry the vectorcall offset flag in its top bit, which PyVectorcall_NARGS
  // removes; left in, it would read as a huge number of arguments.
  size_t positional = static_cast<size_t>(PyVectorcall_NARGS(static_cast<size_t>(nargs)));
  // The most common call, one positional argument for each parameter that
  // takes one and no keyword, with no keyword-only parameter required,
  // binds them in order.
  if (kwnames == nullptr && positional == binder.positional_count() &&
      binder.keyword_only_optional()) {
    // Nothing is left to check here. For two positional parameters and an optional keyword-only
    // one, a call with two arguments fills the first two slots, and the third stays null from the
    // constructor.
    binder.bind_in_order(args, positional);
    return {};
  }
  QUORL_ASSIGN_OR_RETURN(size_t taken,
                         binder.bind_positional(positional, [&](size_t i) { return args[i]; }));
  binder.keep_extra(args + taken);
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      // Keyword values follow the positional ones in the same array, so after three positional
      // arguments the first keyword's value is args[3]. The index starts from `positional` and not
      // `taken`, because the surplus lies in between.
      QUORL_TRY(binder.bind_keyword(PyTuple_GetItem(kwnames, i),
                                    args[positional + static_cast<size_t>(i)]));
    }
  }
  return binder.check_required();
}

PyStatus bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                        BoundArguments& bound) {
  ArgumentBinder binder(signature, bound);
  if (args != nullptr) {
    Py_ssize_t count = PyTuple_Size(args);
    // PyTuple_Size answers -1 with an exception set when `args` is not a tuple, and that exception
    // is passed on.
    if (count < 0) return raised();
    QUORL_ASSIGN_OR_RETURN(
        size_t taken, binder.bind_positional(static_cast<size_t>(count), [&](size_t i) {
          return PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
        }));
    binder.keep_extra(args, taken);
  }
  if (kwargs != nullptr) {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next hands out borrowed references and needs the dict's keys unchanged during the
    // walk, so binding must not modify `kwargs`.
    while (PyDict_Next(kwargs, &position, &name, &value)) {
      QUORL_TRY(binder.bind_keyword(name, value));
    }
  }
  return binder.check_required();
}

}  // namespace quorl::py

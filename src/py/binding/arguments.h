// Binding the arguments of a call to a native function's parameters.
//
// A Signature lists the parameters in order, each positional-only,
// positional-or-keyword or keyword-only, and says whether surplus positional
// arguments are collected (`*_extra`, `*raised`). bind_arguments matches a
// call (vectorcall form, or a tuple and a dict for constructors) against it
// and fills BoundArguments with borrowed references, valid for the call; an
// absent argument is NULL. Calls that do not fit the signature fail with
// TypeError in the interpreter's own words.
//
//   constexpr Parameter kRuntimeParameters[] = {{"threads", kKeywordOnly, kRequired}};
//   constexpr Signature kRuntimeSignature{"Runtime", kRuntimeParameters};
//   BoundArguments bound;
//   QUORL_TRY(bind_arguments(kRuntimeSignature, args, kwargs, bound));
//   PyObject* threads = bound[0];
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "py/binding/py_result.h"
#include "py/binding/python.h"

namespace quorl::py {

enum class ParameterKind { kPositionalOnly, kPositionalOrKeyword, kKeywordOnly };
inline constexpr ParameterKind kPositionalOnly = ParameterKind::kPositionalOnly;
inline constexpr ParameterKind kPositionalOrKeyword = ParameterKind::kPositionalOrKeyword;
inline constexpr ParameterKind kKeywordOnly = ParameterKind::kKeywordOnly;

inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

struct Parameter {
  const char* name;
  ParameterKind kind;
  bool required = kOptional;
};

inline constexpr bool kCollectsExtra = true;

struct Signature {
  const char* function;  // as calls name it in messages: "actor", "Runtime"
  std::span<const Parameter> parameters;
  bool collects_extra = false;  // surplus positional arguments are kept, not refused
};

class BoundArguments {
 public:
  static constexpr size_t kMaxParameters = 16;

  PyObject* operator[](size_t index) const { return values_[index]; }
  // The argument, or NULL when it is absent or None.
  PyObject* unless_none(size_t index) const {
    PyObject* value = values_[index];
    return value == Py_None ? nullptr : value;
  }
  // The surplus positional arguments, when the signature collects them.
  size_t extra_count() const { return extra_count_; }
  PyObject* extra(size_t index) const {
    return extra_tuple_ != nullptr ? PyTuple_GetItem(extra_tuple_, extra_offset_ + index)
                                   : extra_array_[index];
  }

 private:
  friend class ArgumentBinder;

  // Set by the binder for the signature's parameters only: the entries past
  // them are never read, and not clearing them keeps binding cheap.
  std::array<PyObject*, kMaxParameters> values_;
  size_t extra_count_ = 0;
  PyObject* const* extra_array_ = nullptr;  // vectorcall form
  PyObject* extra_tuple_ = nullptr;         // tuple form, from extra_offset_ on
  Py_ssize_t extra_offset_ = 0;
};

// A vectorcall (METH_FASTCALL | METH_KEYWORDS): `nargs` positional
// arguments, then one value for each name of `kwnames` (a tuple, or NULL).
PyStatus bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, BoundArguments& bound);

// A call through tp_new or tp_call: a tuple and a dict (or NULL).
PyStatus bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                        BoundArguments& bound);

}  // namespace quorl::py

/*
 * Moves single None, bool, int, float and str values between Python objects and msgpack. Both
 * writers turn the run-time class into a template argument, so a run of tuple items picks its
 * class once and then loops over one specialised test-and-write. A writer that declines a value
 * leaves no Python exception pending, so the caller can hand the same value to the general path.
 * Reading mirrors this: an empty PlainRead means that nothing was taken.
 */
#include "py/schema/plain_scalars.h"

namespace quorl::py {
namespace {

// Identity is enough: True and False are the only two bool objects, and bool cannot be subclassed.
bool is_bool(PyObject* value) { return value == Py_True || value == Py_False; }

// A null value still counts as read: the input is consumed and the constructor's exception is
// pending.
PlainRead made(PyObject* value) { return {true, value}; }

}  // namespace

namespace {

// One plain value of class `cls`, or false with nothing written.
template <MsgClass cls>
bool write_plain(PyObject* value, MsgWriter& out) {
  if constexpr (cls == MsgClass::Nil) {
    if (value != Py_None) return false;
    out.write_nil();
    return true;
  } else if constexpr (cls == MsgClass::Bool) {
    if (!is_bool(value)) return false;
    out.write_bool(value == Py_True);
    return true;
  } else if constexpr (cls == MsgClass::Int) {
    // The exact type test turns away int subclasses, and bool is one of them. True under an Int
    // row is therefore written as a bool, not as 1, and reads back as True.
    if (!Py_IS_TYPE(value, &PyLong_Type)) {
      if (!is_bool(value)) return false;
      out.write_bool(value == Py_True);
      return true;
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Overflow is reported through the flag without an exception, so nothing needs clearing. 2**63
    // is declined here although it would fit an unsigned 64-bit integer.
    if (overflow != 0) return false;
    out.write_i64(number);
    return true;
  } else if constexpr (cls == MsgClass::Float) {
    if (!Py_IS_TYPE(value, &PyFloat_Type)) return false;
    out.write_f64(PyFloat_AsDouble(value));
    return true;
  } else {
    static_assert(cls == MsgClass::Str);
    if (!Py_IS_TYPE(value, &PyUnicode_Type)) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) {
      // A lone surrogate: the general path raises the same error.
      PyErr_Clear();
      return false;
    }
    // The size counts UTF-8 bytes, not characters: "é" gives 2. The str object owns the buffer, so
    // the view holds while value is alive.
    out.write_str(std::string_view(text, static_cast<size_t>(size)));
    return true;
  }
}

template <MsgClass cls>
Py_ssize_t write_plain_run(PyObject* tuple, Py_ssize_t from, MsgWriter& out) {
  const Py_ssize_t size = PyTuple_Size(tuple);
  Py_ssize_t i = from;
  while (i < size && write_plain<cls>(PyTuple_GetItem(tuple, i), out)) ++i;
  // For (1, 2, "x") under Int from 0 this writes two items and returns 2. A start at or past the
  // end comes back unchanged.
  return i;
}

}  // namespace

bool write_plain_scalar(MsgClass cls, PyObject* value, MsgWriter& out) {
  switch (cls) {
    case MsgClass::Nil: return write_plain<MsgClass::Nil>(value, out);
    case MsgClass::Bool: return write_plain<MsgClass::Bool>(value, out);
    case MsgClass::Int: return write_plain<MsgClass::Int>(value, out);
    case MsgClass::Float: return write_plain<MsgClass::Float>(value, out);
    case MsgClass::Str: return write_plain<MsgClass::Str>(value, out);
    default: return false;
  }
}

Py_ssize_t write_plain_items(MsgClass cls, PyObject* tuple, Py_ssize_t from, MsgWriter& out) {
  switch (cls) {
    case MsgClass::Nil: return write_plain_run<MsgClass::Nil>(tuple, from, out);
    case MsgClass::Bool: return write_plain_run<MsgClass::Bool>(tuple, from, out);
    case MsgClass::Int: return write_plain_run<MsgClass::Int>(tuple, from, out);
    case MsgClass::Float: return write_plain_run<MsgClass::Float>(tuple, from, out);
    case MsgClass::Str: return write_plain_run<MsgClass::Str>(tuple, from, out);
    default: return from;
  }
}

PlainRead read_plain_scalar(MsgClass cls, MsgReader& reader) {
  switch (cls) {
    case MsgClass::Nil:
      if (!reader.try_read_marker(0xc0)) return {};
      return made(Py_NewRef(Py_None));
    case MsgClass::Bool:
    case MsgClass::Int: {
      if (reader.try_read_marker(0xc2)) return made(Py_NewRef(Py_False));
      if (reader.try_read_marker(0xc3)) return made(Py_NewRef(Py_True));
      MsgInt number;
      // The class is tested first, so that a Bool row never consumes an integer.
      if (cls != MsgClass::Int || !reader.try_read_int(number)) return {};
      // Values not marked signed need the unsigned constructor: 2**63 would otherwise turn
      // negative.
      return made(number.is_signed ? PyLong_FromLongLong(number.signed_value())
                                   : PyLong_FromUnsignedLongLong(number.value));
    }
    case MsgClass::Float: {
      double number = 0;
      if (!reader.try_read_f64(number)) return {};
      return made(PyFloat_FromDouble(number));
    }
    case MsgClass::Str: {
      std::string_view text;
      if (!reader.try_read_short_str(text)) return {};
      // Invalid UTF-8 makes this null with the decoding error set, which is reported as read.
      return made(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    default:
      return {};
  }
}

}  // namespace quorl::py

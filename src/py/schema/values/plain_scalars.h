// Plain scalars: the values of scalar rows in their most common forms,
// written and read without the general dispatch.
//
// Most fields hold None, a bool, an int, a float or a str of exactly that
// class, and most payloads hold them in their shortest forms. Writing and
// reading those calls no Python code and needs no refusal message, so the
// writer and the reader take them here, past the dispatch, the depth count
// and the results of the general path. Anything else (a subclass, an int
// beyond 64 bits, a long or non-ASCII text, a value that does not fit the
// row) is left untouched to the general path, which also makes every
// refusal.
#pragma once

#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"
#include "py/binding/python.h"

namespace quorl::py {

inline bool is_plain_bool(PyObject* value) { return value == Py_True || value == Py_False; }

// One plain value of class `cls`, or false with nothing written.
template <MsgClass cls>
inline bool write_plain(PyObject* value, MsgWriter& out) {
  if constexpr (cls == MsgClass::Nil) {
    if (value != Py_None) return false;
    out.write_nil();
    return true;
  } else if constexpr (cls == MsgClass::Bool) {
    if (!is_plain_bool(value)) return false;
    out.write_bool(value == Py_True);
    return true;
  } else if constexpr (cls == MsgClass::Int) {
    if (!Py_IS_TYPE(value, &PyLong_Type)) {
      if (!is_plain_bool(value)) return false;
      out.write_bool(value == Py_True);
      return true;
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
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
    out.write_str(std::string_view(text, static_cast<size_t>(size)));
    return true;
  }
}

// Writes `value` under a scalar row of class `cls` when it is a plain value
// for it; false, with nothing written, otherwise. Inline, for the loops
// that write many.
inline bool write_plain_scalar(MsgClass cls, PyObject* value, MsgWriter& out) {
  switch (cls) {
    case MsgClass::Nil: return write_plain<MsgClass::Nil>(value, out);
    case MsgClass::Bool: return write_plain<MsgClass::Bool>(value, out);
    case MsgClass::Int: return write_plain<MsgClass::Int>(value, out);
    case MsgClass::Float: return write_plain<MsgClass::Float>(value, out);
    case MsgClass::Str: return write_plain<MsgClass::Str>(value, out);
    default: return false;
  }
}

// Writes the items of `tuple`, an exact tuple, from index `from` on under a
// scalar row of class `cls` while they are plain values for it, in one loop;
// returns the index of the first item it left unwritten (the tuple's size
// when it wrote them all).
Py_ssize_t write_plain_items(MsgClass cls, PyObject* tuple, Py_ssize_t from, MsgWriter& out);

// What read_plain_scalar did: `read` with the new reference `value` (NULL
// when making it failed, the exception set), or nothing read.
struct PlainRead {
  bool read = false;
  PyObject* value = nullptr;
};

// Reads the next value under a scalar row of class `cls` when it is in a
// plain form for it.
PlainRead read_plain_scalar(MsgClass cls, MsgReader& reader);

}  // namespace quorl::py

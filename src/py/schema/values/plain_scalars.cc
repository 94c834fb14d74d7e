/*
 * Handles the short forms of scalars without the general path: write_plain_items writes a run of
 * tuple items, and read_plain_scalar tries one value at the reader. Both stop without a fault at
 * anything else, leaving it to the caller.
 */
#include "py/schema/values/plain_scalars.h"

namespace quorl::py {
namespace {

PlainRead made(PyObject* value) { return {true, value}; }

// The class is a template argument, so the switch in write_plain_items is taken once per run and
// not once per item.
template <MsgClass cls>
Py_ssize_t write_plain_run(PyObject* tuple, Py_ssize_t from, MsgWriter& out) {
  const Py_ssize_t size = PyTuple_Size(tuple);
  Py_ssize_t i = from;
  while (i < size && write_plain<cls>(PyTuple_GetItem(tuple, i), out)) ++i;
  return i;
}

}  // namespace

Py_ssize_t write_plain_items(MsgClass cls, PyObject* tuple, Py_ssize_t from, MsgWriter& out) {
  switch (cls) {
    case MsgClass::Nil: return write_plain_run<MsgClass::Nil>(tuple, from, out);
    case MsgClass::Bool: return write_plain_run<MsgClass::Bool>(tuple, from, out);
    case MsgClass::Int: return write_plain_run<MsgClass::Int>(tuple, from, out);
    case MsgClass::Float: return write_plain_run<MsgClass::Float>(tuple, from, out);
    case MsgClass::Str: return write_plain_run<MsgClass::Str>(tuple, from, out);
    // Returning `from` says that nothing was written, so bytes items go to the general path.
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
      // A bool row stops here, so an int under it is refused by the general path. An int row has
      // already taken both bool markers above, and so gives back True for a written True.
      if (cls != MsgClass::Int || !reader.try_read_int(number)) return {};
      return made(number.is_signed ? PyLong_FromLongLong(number.signed_value())
                                   : PyLong_FromUnsignedLongLong(number.value));
    }
    case MsgClass::Float: {
      double number = 0;
      // An int under a float row is not taken here; load_scalar converts it.
      if (!reader.try_read_f64(number)) return {};
      return made(PyFloat_FromDouble(number));
    }
    case MsgClass::Str: {
      std::string_view text;
      if (!reader.try_read_short_str(text)) return {};
      return made(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    default:
      return {};
  }
}

}  // namespace quorl::py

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

#include "core/msg_reader.h"
#include "core/msg_writer.h"
#include "py/binding/python.h"

namespace quorl::py {

// Writes `value` under a scalar row of class `cls` when it is a plain value
// for it; false, with nothing written, otherwise.
bool write_plain_scalar(MsgClass cls, PyObject* value, MsgWriter& out);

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

// Handed values: a message that stays inside one process reaches its body as
// the sender's own object, when its schema proves that writing it and
// reading the bytes back would give a value equal to it.
//
// The proof walks the value with the row it is sent under and accepts only
// what is immutable and read back as it was: None, bool, int of exactly
// those classes and within 64 bits, float, str that UTF-8 can carry and
// bytes, each of exactly its class (a float row's int is read back as a
// float, a subclass as its base class); tuples of exactly that class;
// frozen dataclasses of exactly the row's class (also as the one a union
// picks by name) whose instances the reader makes without calling the
// class, and whose fields are read plainly, without a descriptor. Anything
// else (a mutable container, a subclass, a value an encode hook writes, an
// enum, a date, a ref) is written and read back as usual, and so is a value
// that fails the row, which the writer then refuses with its usual message.
#pragma once

#include <optional>

#include "core/actor/schema_ir.h"
#include "py/binding/py_ref.h"
#include "py/schema/compile/compiled_schema.h"

namespace quorl::py {

// Whether reading back the bytes `value` is written as under `row` gives
// a value equal to `value` itself. Raises nothing.
bool reads_back_unchanged(const CompiledSchema& schema, NodeIndex row, PyObject* value);

// An ask's message as its body reads it is an instance of the same class
// with the same fields, its `reply_to` being the reply ref: when `row` is a
// dataclass (or a union that picks one) with a ref field `reply_to`, and the
// other fields are read back unchanged, the form says where that field is
// and the row of the answer's type; else there is none. Raises nothing.
struct HandedAskForm {
  NodeIndex row = 0;  // the dataclass row the message is written with
  size_t reply_index = 0;
  NodeIndex answer_row = 0;
};
std::optional<HandedAskForm> handed_ask_form(const CompiledSchema& schema, NodeIndex row,
                                             PyObject* value);

// That instance, with `reply` in its `reply_to`; empty, with nothing raised,
// when making it failed: the ask is then written and read back as usual.
PyRef handed_ask(const CompiledSchema& schema, const HandedAskForm& form, PyObject* value,
                 PyObject* reply);

}  // namespace quorl::py

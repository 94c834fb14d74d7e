// Letters handed over in this process: a message whose schema proves that
// its body would read back a value equal to it (handed_values.h) travels as
// the sender's object, with the Schema and row that proved it, and is
// written to bytes only where bytes are needed.
#pragma once

#include <memory>

#include "core/base/bytes.h"
#include "core/actor/schema_ir.h"
#include "py/activation/activation.h"
#include "node/wire/actors_message.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// The letter of a Deliver, its parts moved out: message, chain, number and
// sender.
Letter take_letter(command::Deliver& deliver);

// A letter carrying `value`, proved at `row` of `schema`.
Letter handed_letter(PyObject* value, PyObject* schema, NodeIndex row);

// The letter's bytes: those it carries, or those its value is written as
// now, which then replace the value.
PyResult<const Bytes*> letter_bytes(Letter& letter);

// What a body reading with `row` of `schema` receives: the handed value when
// it was proved with the same Schema and row, else the read of the bytes.
PyResult<PyRef> read_letter(Letter& letter, PyObject* schema, NodeIndex row,
                            const std::shared_ptr<SystemRecord>& system);

}  // namespace quorl::py

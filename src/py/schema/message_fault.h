// The refusal of a message sent to a key: a message of a type its actor
// type does not read is refused with the type's name and the types it
// reads, after the schema's own words:
// "str is not an alternative of the union: app:user reads Join | Leave".
#pragma once

#include <string_view>

#include "core/actor/schema_ir.h"
#include "py/binding/py_result.h"
#include "py/schema/compile/compiled_schema.h"
#include "py/schema/schema_fault.h"

namespace quorl::py {

// Raises `fault`, the failure to write `message` under `row` of `schema`,
// the messages of `actor`: with those words when `row` does not take the
// message's type at all, as it is otherwise (a field or an item of a
// message of the right type, a Python exception).
Failure<PyErrorSet> raise_message_fault(std::string_view actor, const CompiledSchema& schema,
                                        NodeIndex row, PyObject* message, SchemaFault fault);

// The bytes of `message` under `row`, refused as raise_message_fault says.
PyResult<Bytes> encode_message(std::string_view actor, const CompiledSchema& schema,
                               NodeIndex row, PyObject* message);

}  // namespace quorl::py

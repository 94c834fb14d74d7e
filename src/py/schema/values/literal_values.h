// Literal values as Python objects: the value a Literal row reads, and the
// literals as the refusals of the writer and the reader show them.
#pragma once

#include <string>

#include "core/actor/schema_ir.h"
#include "py/schema/schema_fault.h"

namespace quorl::py {

// The bool, int or str that `value` holds.
SchemaResult<PyRef> literal_object(const LiteralValue& value);

// The repr of the tuple of the literal values, in their declared order:
// ('a', 1, True).
SchemaResult<std::string> literals_text(const LiteralNode& literal);

}  // namespace quorl::py

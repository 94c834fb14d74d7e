// The words for a row of a compiled schema, as a Python programmer writes
// its type: Enter | Count, str, tuple[int, ...], Mapping[str, int].
//
// The annotation a schema was compiled from is not kept, so the words come
// from the row: a union lists its dataclass alternatives first, a dataclass
// is named by its class, and a row met again inside itself (a recursive
// alias) shows as "...".
#pragma once

#include <string>

#include "core/actor/schema_ir.h"
#include "py/schema/compile/compiled_schema.h"
#include "py/schema/schema_fault.h"

namespace quorl::py {

SchemaResult<std::string> row_words(const CompiledSchema& schema, NodeIndex row);

}  // namespace quorl::py

// The words for types in schema messages: an annotation as a Python
// programmer writes it (list[int], int | None, Holder[str]), and the form
// the schemas accept in place of a list, set, dict or Flag.
#pragma once

#include <optional>
#include <string>

#include "py/schema/schema_fault.h"
#include "py/schema/compile/typing_names.h"

namespace quorl::py {

SchemaResult<std::string> describe_type(const TypingNames& names, PyObject* annotation);

// The accepted form for `object` (an annotation's origin, or the annotation
// itself when it has none) with the annotation's arguments, or nothing.
SchemaResult<std::optional<std::string>> suggest_type(const TypingNames& names, PyObject* object,
                                                      PyObject* args);

}  // namespace quorl::py

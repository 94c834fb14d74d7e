// The exception types of the module.
//
// Each is made the first time it is needed and kept for the life of the
// process. The module adds the first nine at import; Fencing is made only
// when a write is first fenced, and never appears in the module.
#pragma once

#include <cstddef>
#include <string_view>

#include "py/binding/py_result.h"
#include "py/binding/python.h"

namespace quorl::py {

enum class ErrorType : size_t {
  kSchemaError,
  kNotStarted,
  kUnknownActor,
  kMailboxFull,
  kUnavailable,
  kRefused,
  kMessageTooLarge,
  kReentrancyError,
  kActorFailed,
  kFencing,
};

// The types the module adds at import, in the order it adds them.
inline constexpr ErrorType kModuleErrorTypes[] = {
    ErrorType::kSchemaError,     ErrorType::kNotStarted,      ErrorType::kUnknownActor,
    ErrorType::kMailboxFull,     ErrorType::kUnavailable,     ErrorType::kRefused,
    ErrorType::kMessageTooLarge, ErrorType::kReentrancyError, ErrorType::kActorFailed,
};

// The type, made now when it does not exist yet; borrowed.
PyResult<PyObject*> error_type(ErrorType type);

// The name the module shows it under: "SchemaError".
std::string_view error_type_name(ErrorType type);

// A new exception of the type, with `message` as its one argument.
PyResult<PyRef> new_error(ErrorType type, std::string_view message);

// Raises a new exception of the type with `message`.
Failure<PyErrorSet> raise_module_error(ErrorType type, std::string_view message);

}  // namespace quorl::py

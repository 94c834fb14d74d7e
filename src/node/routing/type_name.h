// Whether a type name from a peer may go to the loop, which imports it: only
// "module:qualname" with both sides dotted identifiers. The node checks the
// shape (ASCII letters, digits and underscores, or any character beyond
// ASCII, not starting with a digit); the loop checks the identifiers again
// before it imports anything.
#pragma once

#include <string_view>

namespace quorl {

bool is_type_name(std::string_view name);

}  // namespace quorl

// The rule that binds an actor type to a native collection by its name.
//
// A type binds to a collection when its module is exactly
// "quorl.collections" and its qualname is the collection's name followed by
// ".actor" ("counter.actor"), or the name, "_", a count of digits, "_" and a
// level ("counter_3_majority", the name of a configured collection). The
// count and level in the name are not read back: the type's own options
// count.
#pragma once

#include <optional>
#include <string_view>

namespace quorl {

// The name of the collection ("entry", "table", "queue", "counter",
// "barrier", "register", "semaphore", "table_segment" or "queue_segment")
// that the actor type named `type_name` ("module:qualname") runs, or none
// for a type whose body runs in Python. The view is of static text.
std::optional<std::string_view> bound_collection(std::string_view type_name);

}  // namespace quorl

// The native collections of the process: one shared instance of each, which
// the actor types of quorl.collections run in place of a Python body.
#pragma once

#include <memory>
#include <string_view>

#include "collections/collection.h"

namespace quorl::py {

// The collection an actor type named `type_name` ("module:qualname") is
// bound to, or null for a type whose body runs in Python.
std::shared_ptr<const CollectionBehavior> native_collection(std::string_view type_name);

}  // namespace quorl::py

// CollectionKind: the native collections whose bodies are built in, and the
// rule that binds an actor type to one by its name.
//
// A type binds to a collection when its module is exactly
// "quorl.collections" and its qualname is a base followed by ".actor"
// ("counter.actor"), or a base, "_", a count of digits, "_" and a level
// ("counter_3_majority", the name of a configured collection). The count and
// level in the name are not read back: the type's own options count.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorl {

enum class CollectionKind : uint8_t {
  kEntry,
  kTable,
  kQueue,
  kCounter,
  kBarrier,
  kRegister,
  kSemaphore,
  kTableSegment,
  kQueueSegment,
};

// The collection an actor type named `name` ("module:qualname") runs, or
// none for a type whose body runs in Python.
std::optional<CollectionKind> bound_collection(std::string_view name);

}  // namespace quorl

/*
 * Finds the native collection for an actor type: bound_collection turns the type's name into a
 * collection's, which the process-wide set looks up.
 */
#include "py/types/native_collections.h"

#include <cstdint>

#include "collections/collection_binding.h"
#include "collections/collection_set.h"
#include "net/runtime/clock.h"
#include "net/runtime/os_random.h"

namespace quorl::py {
namespace {

// Built on first use; C++ makes that initialization thread-safe.
const CollectionSet& collections() {
  static const CollectionSet set(CollectionSources{wall_clock_micros, fill_random});
  return set;
}

}  // namespace

std::shared_ptr<const CollectionBehavior> native_collection(std::string_view type_name) {
  const std::optional<std::string_view> name = bound_collection(type_name);
  if (!name) return nullptr;
  return collections().find(*name);
}

}  // namespace quorl::py

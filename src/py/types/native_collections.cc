#include "py/types/native_collections.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "collections/collection_binding.h"
#include "collections/collection_set.h"
#include "net/runtime/os_random.h"

namespace quorl::py {
namespace {

// Microseconds since 1970 from the wall clock, 0 before 1970.
int64_t wall_clock_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
}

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

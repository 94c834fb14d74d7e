// The native collections by the name that binds an actor type to one:
// "entry", "table", "queue", "counter", "barrier", "register", "semaphore",
// "table_segment" and "queue_segment". One set holds one shared instance of
// each; the actor types bound to a collection keep a reference to it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "collections/collection.h"

namespace quorl {

// What the collections take from outside the handlers, which stay pure.
struct CollectionSources {
  // Microseconds since 1970 UTC from the precise wall clock, 0 before 1970:
  // the generation of a fresh entry.
  std::function<int64_t()> wall_clock_micros;
  // Fills its bytes from a cryptographically secure source: the ids of the
  // semaphore's leases.
  std::function<void(std::span<uint8_t>)> secure_random;
};

class CollectionSet {
 public:
  explicit CollectionSet(const CollectionSources& sources);

  // The collection of that name; null for any other.
  std::shared_ptr<const CollectionBehavior> find(std::string_view name) const;

 private:
  std::array<std::pair<std::string_view, std::shared_ptr<const CollectionBehavior>>, 9>
      collections_;
};

}  // namespace quorl

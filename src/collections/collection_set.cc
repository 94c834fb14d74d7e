/*
 * Builds one behavior per collection and hands them out by name. The outside sources go only to
 * the two behaviors that need them, entry and semaphore.
 */
#include "collections/collection_set.h"

#include "collections/barrier.h"
#include "collections/counter.h"
#include "collections/entry.h"
#include "collections/queue.h"
#include "collections/queue_segment.h"
#include "collections/register.h"
#include "collections/semaphore.h"
#include "collections/table.h"
#include "collections/table_segment.h"

namespace quorl {

// The names must equal those bound_collection returns, or a bound type finds no behavior here. The
// array's size is fixed in the header and has to grow with a new row.
CollectionSet::CollectionSet(const CollectionSources& sources)
    : collections_{{
          {"entry", std::make_shared<EntryBehavior>(sources.wall_clock_micros)},
          {"table", std::make_shared<TableBehavior>()},
          {"queue", std::make_shared<QueueBehavior>()},
          {"counter", std::make_shared<CounterBehavior>()},
          {"barrier", std::make_shared<BarrierBehavior>()},
          {"register", std::make_shared<RegisterBehavior>()},
          {"semaphore", std::make_shared<SemaphoreBehavior>(sources.secure_random)},
          {"table_segment", std::make_shared<TableSegmentBehavior>()},
          {"queue_segment", std::make_shared<QueueSegmentBehavior>()},
      }} {}

// The caller gets a shared reference, so the behavior lives on even if the set is destroyed first.
std::shared_ptr<const CollectionBehavior> CollectionSet::find(std::string_view name) const {
  for (const auto& [collection_name, behavior] : collections_) {
    if (collection_name == name) return behavior;
  }
  return nullptr;
}

}  // namespace quorl

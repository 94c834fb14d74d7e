// The queue collection: the key that holds a queue's two forward-only
// positions, head and tail (pages "head" and "tail", 0 when absent). Its one
// operation, Advance, moves them forward to the positions it names (never
// back, the tail never below the head) and answers the pair. The queue's
// items live in its segments (queue_segment.h).
#pragma once

#include "collections/collection.h"

namespace quorl {

class QueueBehavior final : public CollectionBehavior {
 public:
  std::string_view name() const override { return "Queue"; }
  PageMap initial_pages() const override;
  std::optional<CollectionOutcome> handle(const PageMap& pages, const CollectionInput& input,
                                          double now) const override;
};

struct QueuePositions {
  int64_t head = 0;
  int64_t tail = 0;

  friend bool operator==(const QueuePositions&, const QueuePositions&) = default;
};

QueuePositions queue_positions(const PageMap& pages);
PageMap queue_pages(QueuePositions positions);

}  // namespace quorl

// The queue segment collection: one bounded run of a queue's items.
//
// A segment holds its items oldest first, how many of them at the front are
// already taken, and whether it is sealed (takes no more). It takes at most
// 1024 items and 65536 bytes of them, but for one item of any size in an
// empty segment. A segment with no pages at all asks its queue key for the
// tail before it serves Offer, Take or Peek: one whose position is behind the
// tail was filled, taken and dropped, and answers as sealed and empty instead
// of starting again.
#pragma once

#include <vector>

#include "collections/collection.h"

namespace quorl {

class QueueSegmentBehavior final : public CollectionBehavior {
 public:
  std::string_view name() const override { return "Segment"; }
  // None: a fresh segment has no pages.
  PageMap initial_pages() const override { return {}; }
  std::optional<CollectionOutcome> handle(const PageMap& pages, const CollectionInput& input,
                                          double now) const override;
  // A segment with no pages, or one that is sealed and has all its items
  // taken.
  bool holds_nothing_more(const PageMap& pages) const override;
};

inline constexpr size_t kSegmentItems = 1024;
inline constexpr size_t kSegmentBytes = 65536;

// The items view the pages (or the message) they were read from.
struct QueueSegment {
  std::vector<ByteView> items;
  int64_t taken = 0;
  bool sealed = false;
};

QueueSegment read_queue_segment(const PageMap& pages);
PageMap queue_segment_pages(const QueueSegment& segment);

}  // namespace quorl

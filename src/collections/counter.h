// The counter collection: one signed 64-bit integer under each key, in the
// page "." (0 when absent or unreadable). Add wraps at the ends of the range;
// Reset sets 0; Get reads. Every operation answers its "reply_to".
#pragma once

#include "collections/collection.h"

namespace quorl {

class CounterBehavior final : public CollectionBehavior {
 public:
  std::string_view name() const override { return "Counter"; }
  PageMap initial_pages() const override;
  std::optional<CollectionOutcome> handle(const PageMap& pages, const CollectionInput& input,
                                          double now) const override;
};

int64_t counter_value(const PageMap& pages);
PageMap counter_pages(int64_t value);

}  // namespace quorl

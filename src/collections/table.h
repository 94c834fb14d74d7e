// The table collection: the key that counts a table's segments (page
// "segments", 1 when absent or below 2).
//
// A table spreads its byte keys over table segments (table_segment.h) by
// linear hashing. Growing from n to n + 1 segments splits segment
// n - 2^L (2^L <= n < 2^(L+1)) into the new segment n under the modulus
// 2^(L+1). Grow serialises that growth: it names the count the asker saw, the
// segment to split and the new one; the table asks the segment to split and
// counts n + 1 once it has answered. It never grows past 2^32 segments.
#pragma once

#include "collections/collection.h"

namespace quorl {

class TableBehavior final : public CollectionBehavior {
 public:
  std::string_view name() const override { return "Table"; }
  PageMap initial_pages() const override;
  std::optional<CollectionOutcome> handle(const PageMap& pages, const CollectionInput& input,
                                          double now) const override;
};

int64_t table_segment_count(const PageMap& pages);
PageMap table_pages(int64_t segments);

}  // namespace quorl

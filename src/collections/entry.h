// The entry collection: one optional byte value under each key, with a signed
// 64-bit generation (pages "value" and "generation").
//
// A store into an empty key succeeds only when it names, as "listed", the
// generation the key takes next; Retire moves an empty key's generation
// forward, so that a store naming an older one fails; a store into a filled
// key overwrites it whatever it names. A fresh key's generation is the wall
// clock in microseconds, so a key that is emptied and made again does not
// reuse an old one.
#pragma once

#include <functional>

#include "collections/collection.h"

namespace quorl {

class EntryBehavior final : public CollectionBehavior {
 public:
  // `wall_clock_micros`: microseconds since 1970 UTC, 0 before 1970; read
  // each time the initial pages are made.
  explicit EntryBehavior(std::function<int64_t()> wall_clock_micros)
      : wall_clock_micros_(std::move(wall_clock_micros)) {}

  std::string_view name() const override { return "Entry"; }
  PageMap initial_pages() const override;
  std::optional<CollectionOutcome> handle(const PageMap& pages, const CollectionInput& input,
                                          double now) const override;
  // An empty key holds nothing more, whatever its generation.
  bool holds_nothing_more(const PageMap& pages) const override;

 private:
  std::function<int64_t()> wall_clock_micros_;
};

int64_t entry_generation(const PageMap& pages);
PageMap entry_pages(std::optional<ByteView> value, int64_t generation);

}  // namespace quorl
